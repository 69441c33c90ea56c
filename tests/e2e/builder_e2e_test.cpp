// The builder as a patch author uses it: make, info and extract on real files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "tests/e2e/stub_flavours.h"
#include "tests/support/bps_model.h"
#include "tests/support/ips_model.h"
#include "tests/support/ppf_model.h"
#include "tests/support/ups_model.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;

namespace {

// Each test gets its own fixture object, so it has its own temporary_folder. Every input and
// output a test makes is named through at(), which keeps them inside that folder.
class Builder : public ::testing::Test {
protected:
    // Runs the freshly built builder from builder_path() with the given words. The run_result
    // holds the exit code and the captured standard output and standard error, which the tests
    // compare against exact text.
    run_result tarnfix(const std::vector<std::string>& args)
    {
        return run_program(builder_path(), args);
    }
    std::string at(const std::string& name) const { return folder / name; }
    temporary_folder folder;
};

TEST_F(Builder, MakeInfoExtractRoundTrip)
{
    // One data record of 3 bytes at 0x10. One run of 0x10 bytes of 0xFF at 0x2000, which writes
    // 0x2000..0x200F. One run at 5 whose count is 0, so it writes nothing. Info below therefore
    // counts 2 run records, but the highest offset written is 0x00200F.
    const bytes patch =
        ips_builder().data(0x10, {1, 2, 3}).run(0x2000, 0x10, 0xFF).run(5, 0, 1).end();
    write_file(at("hack.ips"), patch);
    // The comment carries spaces, parentheses and a percent sign, so the round trip also checks
    // that such text is stored and shown exactly as given.
    run_result made =
        tarnfix({"make", "--comment", "My hack v2 (50% faster)", "-o", at("hack"), at("hack.ips")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.err, "");

    struct stat made_stat;
    // The made file must be executable by its owner, since a self-patching file is run directly.
    ASSERT_EQ(stat(at("hack").c_str(), &made_stat), 0);
    EXPECT_NE(made_stat.st_mode & S_IXUSR, 0u);

    run_result info = tarnfix({"info", at("hack")});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    // TARNFIX_PLATFORM is a string literal macro pasted into the expected text. The whole info
    // output is compared, so any added, dropped or reordered line fails the test.
    EXPECT_EQ(info.out, "platform: " TARNFIX_PLATFORM
                        "\n"
                        "comment: My hack v2 (50% faster)\n"
                        "format: IPS\n"
                        "patch size: " +
                            std::to_string(patch.size()) +
                            " bytes\n"
                            "data records: 1\n"
                            "run records: 2\n"
                            "highest offset written: 0x00200F\n"
                            "complete: yes\n");

    // Extract must give back the author's patch byte for byte, not a rewritten one.
    run_result extracted = tarnfix({"extract", at("hack"), "-o", at("back.ips")});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_EQ(read_file(at("back.ips")), patch);
}

// --name puts the output's stem in front of the patch: info shows it, extract gives the patch
// alone, and making the file again without --name drops it. A stem some platform cannot name is
// refused before anything is written.
TEST_F(Builder, ChosenOutputNameIsCarriedShownAndChecked)
{
    const bytes patch = ips_builder().data(0x10, {1, 2, 3}).end();
    write_file(at("hack.ips"), patch);
    run_result made = tarnfix({"make", "--name", "MyHack v1.2", "-o", at("hack"), at("hack.ips")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    run_result info = tarnfix({"info", at("hack")});
    // With --name, the comment line is empty and an "output name:" line follows it, before the
    // format line.
    EXPECT_NE(info.out.find("comment: \noutput name: MyHack v1.2 + the input's extension\n"
                            "format: IPS\npatch size: " +
                            std::to_string(patch.size()) + " bytes\n"),
              std::string::npos)
        << info.out;
    ASSERT_EQ(tarnfix({"extract", at("hack"), "-o", at("back.ips")}).exit_code, 0);
    EXPECT_EQ(read_file(at("back.ips")), patch);

    // Feeding the named file back in as a stub and making again without --name must give the same
    // bytes as a fresh make. This shows the stored name is dropped, not carried over from the
    // stub.
    ASSERT_EQ(tarnfix({"make", "--stub", at("hack"), "-o", at("again"), at("hack.ips")}).exit_code,
              0);
    ASSERT_EQ(tarnfix({"make", "-o", at("plain"), at("hack.ips")}).exit_code, 0);
    EXPECT_EQ(read_file(at("again")), read_file(at("plain")));

    // Three stems are tried: one that climbs out of the folder, one reserved as a device name on
    // Windows, and one ending in a dot. Each must be refused and must leave no output file behind.
    for (const char* stem : {"../hack", "CON", "hack."}) {
        run_result refused = tarnfix({"make", "--name", stem, "-o", at("named"), at("hack.ips")});
        EXPECT_NE(refused.exit_code, 0) << stem;
        // rfind(prefix, 0) == 0 is a starts-with test: the message must begin with this text.
        EXPECT_EQ(refused.err.rfind("tarnfix: --name: the name ", 0), 0u) << refused.err;
        EXPECT_FALSE(file_present(at("named"))) << stem;
    }
}

// A self-patching file serves as a stub again: its comment and patch are replaced, nothing grows.
TEST_F(Builder, RemakeReplacesCommentAndPatch)
{
    // The first patch holds a 5000-byte record, so if the remade file kept anything of it, it
    // could not match a file made straight from the small patch.
    write_file(at("one.ips"), ips_builder().data(0, bytes(5000, 1)).end());
    write_file(at("two.ips"), ips_builder().data(0, {2}).end());
    ASSERT_EQ(tarnfix({"make", "--comment", "first", "-o", at("first"), at("one.ips")}).exit_code,
              0);
    ASSERT_EQ(tarnfix({"make", "--stub", at("first"), "-o", at("second"), at("two.ips")}).exit_code,
              0);
    ASSERT_EQ(tarnfix({"make", "-o", at("direct"), at("two.ips")}).exit_code, 0);
    EXPECT_EQ(read_file(at("second")), read_file(at("direct")));

    run_result info = tarnfix({"info", at("second")});
    EXPECT_NE(info.out.find("comment: \n"), std::string::npos) << info.out;
    // 14 bytes is the small patch whole: 5 for "PATCH", 3 offset and 2 size bytes, 1 data byte,
    // and 3 for "EOF". The remade file carries only the new patch.
    EXPECT_NE(info.out.find("patch size: 14 bytes\n"), std::string::npos) << info.out;
}

TEST_F(Builder, CommentMustFitItsSlot)
{
    write_file(at("hack.ips"), ips_builder().end());
    // 67 bytes is the largest comment accepted; the refusal message below names that slot size.
    EXPECT_EQ(tarnfix({"make", "--comment", std::string(67, 'c'), "-o", at("ok"), at("hack.ips")})
                  .exit_code,
              0);

    // 68 plain bytes are one too many. 34 percent signs are refused with the same message even
    // though they are only 34 bytes long, so each % takes at least two bytes of the slot (34 × 2 =
    // 68 > 67).
    for (const std::string& comment : {std::string(68, 'c'), std::string(34, '%')}) {
        run_result refused =
            tarnfix({"make", "--comment", comment, "-o", at("long"), at("hack.ips")});
        EXPECT_NE(refused.exit_code, 0);
        EXPECT_NE(refused.err.find("the slot holds 67 bytes and a terminator"), std::string::npos)
            << refused.err;
        // A refused comment must leave no output file behind.
        EXPECT_FALSE(file_present(at("long")));
    }
}

// A comment that is not UTF-8 is still written as given, with a warning; a UTF-8 one draws none.
TEST_F(Builder, WarnsAboutACommentThatIsNotUTF8)
{
    write_file(at("hack.ips"), ips_builder().end());
    // These bytes above 0x7F do not form UTF-8. The make still succeeds, and info shows the bytes
    // unchanged; only a warning is added.
    run_result latin1 =
        tarnfix({"make", "--comment", "Tradu\xE7\xE3o 1.0", "-o", at("latin1"), at("hack.ips")});
    EXPECT_EQ(latin1.exit_code, 0) << latin1.err;
    EXPECT_EQ(latin1.err,
              "tarnfix: --comment: warning: not UTF-8, so it may show as other characters on a "
              "player's console\n");
    EXPECT_NE(tarnfix({"info", at("latin1")}).out.find("comment: Tradu\xE7\xE3o 1.0\n"),
              std::string::npos);

    // The same word in its UTF-8 form must draw no warning at all, so err stays empty.
    run_result utf8 = tarnfix(
        {"make", "--comment", "Tradu\xC3\xA7\xC3\xA3o 1.0", "-o", at("utf8"), at("hack.ips")});
    EXPECT_EQ(utf8.exit_code, 0);
    EXPECT_EQ(utf8.err, "");
}

TEST_F(Builder, RefusesAPatchAStubWouldFailUnlessForced)
{
    // Each case pairs a broken IPS patch with the reason text the builder must give for refusing
    // it.
    struct refusal {
        bytes patch;
        const char* reason;
    };
    // Third case: the record at byte 5 (offset 0x000001) claims 9 data bytes, but only 1 follows
    // and no end marker comes after. The error points at the record's start.
    const refusal refusals[] = {
        {to_bytes("IPS?"), "a stub would refuse this patch: no \"PATCH\" header at byte 0"},
        {to_bytes("PATCH"), "a stub would refuse this patch: no end marker (\"EOF\") at byte 5"},
        {ips_builder().raw({0, 0, 1, 0, 9, 1}).patch, "cut off inside a record's data at byte 5"},
    };
    for (const refusal& test : refusals) {
        write_file(at("bad.ips"), test.patch);
        run_result refused = tarnfix({"make", "-o", at("bad"), at("bad.ips")});
        EXPECT_NE(refused.exit_code, 0);
        // Every refusal begins with the patch's path, so the author knows which input was at
        // fault.
        EXPECT_NE(refused.err.find("tarnfix: " + at("bad.ips") + ": "), std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find(test.reason), std::string::npos) << refused.err;
        EXPECT_FALSE(file_present(at("bad")));

        // --force writes the same patch anyway. Extract must still give it back unchanged, and
        // info must mark it "complete: no" with a reason.
        run_result forced = tarnfix({"make", "--force", "-o", at("bad"), at("bad.ips")});
        EXPECT_EQ(forced.exit_code, 0) << forced.err;
        run_result extracted = tarnfix({"extract", at("bad"), "-o", at("back.ips")});
        EXPECT_EQ(read_file(at("back.ips")), test.patch);
        run_result info = tarnfix({"info", at("bad")});
        EXPECT_EQ(info.exit_code, 0);
        EXPECT_NE(info.out.find("complete: no ("), std::string::npos) << info.out;
        // The forced output is removed so the next case's file_present check starts with no file
        // named bad.
        remove(at("bad").c_str());
    }
}

// Exactly three bytes after the end marker give the size a shrinking patch cuts its result to,
// which the file records; any other tail is only warned about.
TEST_F(Builder, WarnsOfBytesAfterTheEndMarkerOrRecordsTheCut)
{
    // A null warning marks the one case where the builder records a cut size instead of warning.
    struct tail_case {
        bytes tail;
        const char* warning;  // null: the cut is recorded
    };
    // Three tail bytes {0, 0, 0x40} read as a 24-bit big-endian size of 0x40 = 64, matching the
    // "cut to: 64 bytes" checked below. A 1-byte tail and a 4-byte tail are only warned about.
    const tail_case cases[] = {
        {{0, 0, 0x40}, nullptr},
        {{0x40}, ": warning: 1 bytes after the end marker are ignored\n"},
        {{0, 0, 0, 0x40}, ": warning: 4 bytes after the end marker are ignored\n"},
    };
    for (const tail_case& c : cases) {
        bytes patch = ips_builder().end();
        patch.insert(patch.end(), c.tail.begin(), c.tail.end());
        write_file(at("trunc.ips"), patch);
        run_result made = tarnfix({"make", "-o", at("hack"), at("trunc.ips")});
        EXPECT_EQ(made.exit_code, 0);
        // Warnings are prefixed with "tarnfix: " and the patch's path. With no warning, err must
        // be empty.
        EXPECT_EQ(made.err, c.warning ? "tarnfix: " + at("trunc.ips") + c.warning : "");
        const std::string info = tarnfix({"info", at("hack")}).out;
        // The "cut to" line must appear exactly when no warning was expected, and never otherwise.
        EXPECT_EQ(info.find("cut to: 64 bytes") != std::string::npos, c.warning == nullptr) << info;
    }
}

// Formats a stub does not apply are converted against the base, which must be given; info names
// the author's format and the BPS carried, extract writes that BPS.
TEST_F(Builder, ConvertsOtherFormatsAgainstTheBase)
{
    // The base is 3000 bytes that vary, so a CRC32 mismatch is easy to provoke. The result flips
    // byte 10 and shrinks to 2500 bytes, which exercises both a change and a truncation.
    bytes base(3000);
    for (size_t i = 0; i < base.size(); ++i) base[i] = uint8_t(i * 13 + (i >> 8));
    bytes result = base;
    result[10] ^= 0xFF;
    result.resize(2500);
    write_file(at("game.gba"), base);
    tarnfix_model::ppf_options version1;
    version1.version = 1;
    const struct {
        const char* name;
        bytes patch;
    } formats[] = {
        {"UPS", tarnfix_model::make_ups_patch(base, result)},
        {"PPF 1.0",
         tarnfix_model::make_ppf_patch(base, {{10, {uint8_t(base[10] ^ 0xFF)}}}, version1)},
        {"VCDIFF", {0xD6, 0xC3, 0xC4, 0}},
    };
    // Without --base, each format is refused with exit code 1 and a message naming it, and no
    // output is written.
    for (const auto& format : formats) {
        SCOPED_TRACE(format.name);
        write_file(at("hack.patch"), format.patch);
        run_result made = tarnfix({"make", "-o", at("hack"), at("hack.patch")});
        EXPECT_EQ(made.exit_code, 1);
        EXPECT_EQ(made.err, "tarnfix: " + at("hack.patch") + ": a " + format.name +
                                " patch is converted against the file it is for: give that file "
                                "with --base\n");
        EXPECT_FALSE(file_present(at("hack")));
    }

    // hack.patch still holds the last format from the loop, the four-byte VCDIFF entry. With a
    // base it now gets as far as parsing, which fails because the data ends inside the header.
    run_result made =
        tarnfix({"make", "--base", at("game.gba"), "-o", at("hack"), at("hack.patch")});
    EXPECT_EQ(made.exit_code, 1);
    EXPECT_EQ(made.err, "tarnfix: " + at("hack.patch") +
                            ": VCDIFF header at patch offset 0: it ends inside its header\n");

    // formats[0] is the UPS patch. Converting it against its real base must succeed without a
    // warning.
    write_file(at("hack.ups"), formats[0].patch);
    made = tarnfix({"make", "--base", at("game.gba"), "-o", at("hack"), at("hack.ups")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.err, "");
    ASSERT_EQ(tarnfix({"extract", at("hack"), "-o", at("back.bps")}).exit_code, 0);
    const bytes bps = read_file(at("back.bps"));
    // The extracted file is the BPS the builder converted to. Applying it with the model to the
    // base must rebuild the expected result exactly.
    const tarnfix_model::bps_outcome applied = tarnfix_model::apply_bps_model(bps, base);
    ASSERT_TRUE(applied.valid);
    EXPECT_TRUE(applied.target == result);
    const std::string base_line = "3000 bytes, CRC32 " + hex32(reference_crc32(base)) + "\n";
    const std::string result_line = "2500 bytes, CRC32 " + hex32(reference_crc32(result)) + "\n";
    const std::string info = tarnfix({"info", at("hack")}).out;
    const std::string expected_start =
        "converted from: UPS\nformat: BPS\npatch size: " + std::to_string(bps.size()) +
        " bytes\nsource: " + base_line + "target: " + result_line;
    // "source"/"target" describe the carried BPS, and "base"/"result" the recorded base. Both
    // pairs hold the same sizes and CRC32s here.
    EXPECT_NE(info.find(expected_start), std::string::npos) << info;
    EXPECT_NE(info.find("base: " + base_line + "result: " + result_line), std::string::npos)
        << info;

    // A base the patch is not for is refused with the reason.
    write_file(at("other.gba"), bytes(3000, 1));
    made = tarnfix({"make", "--base", at("other.gba"), "-o", at("hack2"), at("hack.ups")});
    EXPECT_EQ(made.exit_code, 1);
    EXPECT_NE(made.err.find(": UPS: the base (3000 bytes, CRC32 "), std::string::npos) << made.err;
    EXPECT_FALSE(file_present(at("hack2")));
}

// A payload that deflate shrinks is carried deflated: info gives both sizes, extract the patch.
TEST_F(Builder, DeflatesWhatShrinks)
{
    // 5000 equal bytes deflate well. 5013 is the IPS patch whole: 5 + 3 + 2 + 5000 + 3.
    const bytes patch = ips_builder().data(0, bytes(5000, 7)).end();
    write_file(at("big.ips"), patch);
    ASSERT_EQ(tarnfix({"make", "-o", at("hack"), at("big.ips")}).exit_code, 0);
    const std::string info = tarnfix({"info", at("hack")}).out;
    const size_t deflated = info.find("deflated: ");
    ASSERT_NE(deflated, std::string::npos) << info;
    // The search starts at "deflated: ", so the inflated size must appear on that same entry,
    // after the compressed byte count.
    EXPECT_NE(info.find(" bytes in the file, 5013 inflated\n", deflated), std::string::npos)
        << info;
    EXPECT_NE(info.find("patch size: 5013 bytes\n"), std::string::npos) << info;
    ASSERT_EQ(tarnfix({"extract", at("hack"), "-o", at("back.ips")}).exit_code, 0);
    EXPECT_TRUE(read_file(at("back.ips")) == patch);
}

TEST_F(Builder, InfoAndExtractRefuseOtherFiles)
{
    write_text(at("text"), "just some text\n");
    // The four inputs are a plain text file, a path that does not exist, a directory, and the bare
    // stub itself. Info and extract must refuse each, with a message starting with its path, and
    // write nothing.
    const std::vector<std::string> others = {at("text"), at("missing"), folder.path(), stub_path()};
    for (const std::string& other : others) {
        for (const auto& args : {std::vector<std::string>{"info", other},
                                 std::vector<std::string>{"extract", other, "-o", at("out.ips")}}) {
            run_result refused = tarnfix(args);
            EXPECT_NE(refused.exit_code, 0) << other;
            EXPECT_EQ(refused.err.rfind("tarnfix: " + other + ": ", 0), 0u) << refused.err;
            EXPECT_FALSE(file_present(at("out.ips")));
        }
    }
    run_result bare = tarnfix({"info", stub_path()});
    // A bare stub is recognised as one, and refused with its own reason rather than a generic one.
    EXPECT_EQ(bare.err, "tarnfix: " + stub_path() + ": a bare stub: it carries no patch\n");
}

// The output is replaced whole or not at all: a failed make keeps what was there.
TEST_F(Builder, FailedMakeKeepsTheOldOutput)
{
    write_file(at("good.ips"), ips_builder().end());
    write_text(at("hack"), "old contents");
    // good.ips is not a stub, so this make fails. The existing output must keep its old contents,
    // which shows the output is replaced only when the whole make succeeds.
    run_result failed =
        tarnfix({"make", "--stub", at("good.ips"), "-o", at("hack"), at("good.ips")});
    EXPECT_NE(failed.exit_code, 0);
    EXPECT_EQ(read_file(at("hack")), to_bytes("old contents"));
}

// --base records the clean file and what the patch makes of it; info shows both; making the file
// again replaces the record, or drops it without --base, leaving the file as one never given a
// base.
TEST_F(Builder, BaseIsRecordedReplacedAndDropped)
{
    bytes base(3000);
    // Byte i is i × 13 truncated to 8 bits, so the base's CRC32 differs from that of a constant
    // fill.
    for (size_t i = 0; i < base.size(); ++i) base[i] = uint8_t(i * 13);
    write_file(at("base.bin"), base);
    // The run at 3100 for 4 bytes reaches past the 3000-byte base, so the result grows to 3104
    // bytes, as the info line below expects.
    const bytes patch = ips_builder().data(10, {1, 2, 3}).run(3100, 4, 9).end();
    write_file(at("hack.ips"), patch);
    // The model's output supplies the result CRC32 that the builder must record.
    const bytes result = tarnfix_model::apply_model(patch, base).output;

    run_result made = tarnfix({"make", "--base", at("base.bin"), "-o", at("hack"), at("hack.ips")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.err, "");
    run_result info = tarnfix({"info", at("hack")});
    EXPECT_NE(
        info.out.find("complete: yes\nbase: 3000 bytes, CRC32 " + hex32(reference_crc32(base)) +
                      "\nresult: 3104 bytes, CRC32 " + hex32(reference_crc32(result)) + "\n"),
        std::string::npos)
        << info.out;
    run_result extracted = tarnfix({"extract", at("hack"), "-o", at("back.ips")});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_EQ(read_file(at("back.ips")), patch);

    // Again from the made file: another base replaces the record; none removes it.
    base[0] ^= 0xFF;
    write_file(at("other.bin"), base);
    ASSERT_EQ(tarnfix({"make", "--stub", at("hack"), "--base", at("other.bin"), "-o", at("again"),
                       at("hack.ips")})
                  .exit_code,
              0);
    EXPECT_NE(tarnfix({"info", at("again")})
                  .out.find("base: 3000 bytes, CRC32 " + hex32(reference_crc32(base))),
              std::string::npos);
    // Remaking from a file that carries a base, but without --base, must give the same bytes as a
    // make that never had one.
    ASSERT_EQ(tarnfix({"make", "--stub", at("again"), "-o", at("plain"), at("hack.ips")}).exit_code,
              0);
    ASSERT_EQ(tarnfix({"make", "-o", at("direct"), at("hack.ips")}).exit_code, 0);
    EXPECT_EQ(read_file(at("plain")), read_file(at("direct")));
    EXPECT_EQ(tarnfix({"info", at("plain")}).out.find("base:"), std::string::npos);
}

// A base with a copier header also records its body and the result's, for a copy without it.
TEST_F(Builder, BaseWithACopierHeaderRecordsTheBodies)
{
    // The base is 2560 bytes: a 512-byte header whose bytes count upward, then 2048 bytes of 0x33.
    // The patch writes at 600, which is inside the body.
    bytes base(512 + 2048, 0x33);
    for (size_t i = 0; i < 512; ++i) base[i] = uint8_t(i);
    write_file(at("base.smc"), base);
    const bytes patch = ips_builder().data(600, {7, 7}).end();
    write_file(at("hack.ips"), patch);
    const bytes result = tarnfix_model::apply_model(patch, base).output;
    ASSERT_EQ(
        tarnfix({"make", "--base", at("base.smc"), "-o", at("hack"), at("hack.ips")}).exit_code, 0);
    // The expected body CRC32s are taken from byte 512 on, for both the base and the model's
    // result.
    const bytes base_body(base.begin() + 512, base.end());
    const bytes result_body(result.begin() + 512, result.end());
    EXPECT_NE(tarnfix({"info", at("hack")})
                  .out.find("without the 512-byte copier header: base CRC32 " +
                            hex32(reference_crc32(base_body)) + ", result CRC32 " +
                            hex32(reference_crc32(result_body)) + "\n"),
              std::string::npos);
}

TEST_F(Builder, BaseNeedsACompletePatchAndWarnsWhenNothingChanges)
{
    write_file(at("base.bin"), bytes(100, 5));
    // Writing 5, 5 over a base that is all 5s changes nothing. Make still succeeds, but warns,
    // naming the base file.
    write_file(at("same.ips"), ips_builder().data(3, {5, 5}).end());
    run_result same = tarnfix({"make", "--base", at("base.bin"), "-o", at("hack"), at("same.ips")});
    EXPECT_EQ(same.exit_code, 0);
    EXPECT_EQ(same.err,
              "tarnfix: " + at("base.bin") + ": warning: the patch leaves this file unchanged\n");

    // .patch here is the record without an end marker, so the patch is incomplete. Even with
    // --force, recording a base is refused and nothing is written.
    write_file(at("cut.ips"), ips_builder().data(3, {1}).patch);
    run_result cut =
        tarnfix({"make", "--force", "--base", at("base.bin"), "-o", at("cut"), at("cut.ips")});
    EXPECT_NE(cut.exit_code, 0);
    EXPECT_NE(cut.err.find("the patch must be one a stub accepts to record a base"),
              std::string::npos);
    EXPECT_FALSE(file_present(at("cut")));
    // A base path that does not exist must fail the make, and leave no output.
    run_result missing =
        tarnfix({"make", "--base", at("nothing"), "-o", at("none"), at("same.ips")});
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_FALSE(file_present(at("none")));
}

// A BPS patch is taken as it is, checked whole: info shows what it records, extract gives it back.
TEST_F(Builder, MakesInfoAndExtractsBps)
{
    bytes source(5000);
    // Byte i is i × 7 truncated to 8 bits.
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7);
    tarnfix_model::bps_writer writer(source);
    // The target length is 1000 + 3 + 900 + 20 = 1923 bytes, matching the target line below. The
    // four calls give "actions: 4".
    writer.source_read(1000).target_read({1, 2, 3}).source_copy(4000, 900).target_copy(10, 20);
    const bytes patch = writer.finish("<title>Hack</title>");
    write_file(at("hack.bps"), patch);
    run_result made = tarnfix({"make", "--comment", "BPS hack", "-o", at("hack"), at("hack.bps")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.err, "");
    run_result info = tarnfix({"info", at("hack")});
    EXPECT_EQ(info.out, "platform: " TARNFIX_PLATFORM
                        "\n"
                        "comment: BPS hack\n"
                        "format: BPS\n"
                        "patch size: " +
                            std::to_string(patch.size()) +
                            " bytes\n"
                            "source: 5000 bytes, CRC32 " +
                            hex32(reference_crc32(source)) +
                            "\n"
                            "target: 1923 bytes, CRC32 " +
                            hex32(reference_crc32(writer.target)) +
                            "\n"
                            "patch CRC32: " +
                            hex32(reference_crc32(bytes(patch.begin(), patch.end() - 4))) +
                            "\n"
                            "metadata: <title>Hack</title>\n"
                            "actions: 4\n"
                            "complete: yes\n");
    ASSERT_EQ(tarnfix({"extract", at("hack"), "-o", at("back.bps")}).exit_code, 0);
    EXPECT_EQ(read_file(at("back.bps")), patch);

    // A damaged one is refused, --force or not; --base is not for BPS.
    bytes damaged = patch;
    // The flipped bit lands in the trailing checksum area, which the patch's own CRC32 covers. So
    // the error is reported at patch.size() - 4, where that CRC32 starts.
    damaged[damaged.size() - 10] ^= 1;
    write_file(at("damaged.bps"), damaged);
    for (const bool force : {false, true}) {
        std::vector<std::string> args = {"make", "-o", at("bad"), at("damaged.bps")};
        // --force is put right after "make", so the same refusal is checked with and without it.
        if (force) args.insert(args.begin() + 1, "--force");
        run_result refused = tarnfix(args);
        EXPECT_NE(refused.exit_code, 0);
        EXPECT_EQ(refused.err, "tarnfix: " + at("damaged.bps") +
                                   ": not a sound BPS patch: its CRC32 does not match its contents"
                                   " at byte " +
                                   std::to_string(patch.size() - 4) + "\n");
        EXPECT_FALSE(file_present(at("bad")));
    }
    write_file(at("source.bin"), source);
    // --base with a BPS patch must fail, and must not write the output.
    EXPECT_NE(
        tarnfix({"make", "--base", at("source.bin"), "-o", at("bad"), at("hack.bps")}).exit_code,
        0);
    EXPECT_FALSE(file_present(at("bad")));
}

TEST_F(Builder, HelpVersionAndUsage)
{
    run_result help = tarnfix({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // Only the make usage lines are checked, including the continuation line's exact indentation.
    EXPECT_NE(help.out.find("Usage: tarnfix make [--for PLATFORM|--stub STUB] [--comment TEXT] "
                            "[--base FILE] [--force]\n"
                            "                    -o OUTPUT PATCH\n"),
              std::string::npos);
    run_result version = tarnfix({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "tarnfix 1.0.0\n");
    // No arguments, a make without -o, and an unknown command each give a non-zero exit code.
    EXPECT_NE(tarnfix({}).exit_code, 0);
    EXPECT_NE(tarnfix({"make", at("x.ips")}).exit_code, 0);
    EXPECT_NE(tarnfix({"frobnicate"}).exit_code, 0);
}

// A builder of another platform, run here under its emulator.
struct foreign_builder {
    std::string label;
    // The program started first; the builder's own path is passed to it as arguments.
    std::string runner;                // Wine or qemu-aarch64
    std::vector<std::string> program;  // what follows the runner to start the builder
    std::string own_stub;              // the stub beside it
    // Decides whether info output is compared after crlf() conversion.
    bool crlf;                         // its standard output's line breaks are CR LF
};

// An entry is added only for each helper that returns true. The result can be empty, one build or
// both.
std::vector<foreign_builder> foreign_builders()
{
    std::vector<foreign_builder> builders;
    std::string folder;
    std::string runner;
    if (windows_programs(&folder, &runner))
        builders.push_back(
            {"Wine", runner, {folder + "/tarnfix.exe"}, folder + "/tarnfix-stub.exe", true});
    if (aarch64_programs(&folder, &runner))
        builders.push_back({"Aarch64", runner,
                            qemu_arguments(folder + "/tarnfix", folder + "/tarnfix"),
                            folder + "/tarnfix-stub", false});
    return builders;
}

// The builders of every platform make the same file from the same stub of any platform, and read
// what the others made; each one's own stub is the one beside it.
TEST_F(Builder, BuildersOfEveryPlatformServeStubsOfEvery)
{
    // The test is skipped when no foreign build can run here.
    const std::vector<foreign_builder> builders = foreign_builders();
    if (builders.empty()) GTEST_SKIP() << "no Windows build with Wine, no aarch64 build with qemu";
    const bytes patch = ips_builder().data(3, {1, 2}).end();
    write_file(at("p.ips"), patch);
    std::vector<std::string> stubs = {"linux-stub"};
    write_file(at("linux-stub"), read_file(stub_path()));
    for (const foreign_builder& builder : builders) {
        // The copy is named label + "-" + the stub's file name, for example
        // "Wine-tarnfix-stub.exe". This keeps the copies of the foreign stubs apart in one folder.
        const std::string copy =
            builder.label + "-" + builder.own_stub.substr(builder.own_stub.rfind('/') + 1);
        write_file(at(copy), read_file(builder.own_stub));
        stubs.push_back(copy);
    }
    // Foreign builders run inside the test folder and are given names relative to it, not host
    // paths.
    run_options in_folder;
    in_folder.cwd = folder.path();

    for (const foreign_builder& builder : builders) {
        auto run = [&](const std::vector<std::string>& args) {
            std::vector<std::string> words = builder.program;
            words.insert(words.end(), args.begin(), args.end());
            return run_program(builder.runner, words, in_folder);
        };
        for (const std::string& stub : stubs) {
            const std::string context = builder.label + " with " + stub;
            // For each stub, the native builder makes the reference file first, with the same
            // options.
            ASSERT_EQ(tarnfix({"make", "--stub", at(stub), "--comment", "both", "-o",
                               at("by-linux"), at("p.ips")})
                          .exit_code,
                      0);
            // The foreign builder makes the file from the same stub. Both outputs must be
            // byte-identical.
            run_result made =
                run({"make", "--stub", stub, "--comment", "both", "-o", "by-other", "p.ips"});
            ASSERT_EQ(made.exit_code, 0) << context << ": " << made.err;
            EXPECT_EQ(read_file(at("by-other")), read_file(at("by-linux"))) << context;

            const std::string native_info = tarnfix({"info", at("by-linux")}).out;
            EXPECT_NE(native_info.find("comment: both\n"), std::string::npos) << native_info;
            run_result info = run({"info", "by-linux"});
            EXPECT_EQ(info.exit_code, 0) << context << ": " << info.err;
            // A Windows build ends lines with CR LF, so its info is compared with the native text
            // converted by crlf().
            EXPECT_EQ(info.out, builder.crlf ? crlf(native_info) : native_info) << context;
            run_result extracted = run({"extract", "by-linux", "-o", "back.ips"});
            EXPECT_EQ(extracted.exit_code, 0) << context << ": " << extracted.err;
            EXPECT_EQ(read_file(at("back.ips")), patch) << context;
        }

        // Its own stub is the one beside it.
        run_result beside = run({"make", "-o", "default", "p.ips"});
        ASSERT_EQ(beside.exit_code, 0) << builder.label << ": " << beside.err;
        run_result info = tarnfix({"info", at("default")});
        EXPECT_EQ(info.exit_code, 0) << info.err;
        bytes own_stub = read_file(builder.own_stub);
        bytes made = read_file(at("default"));
        // Only the first 64 bytes are compared: a file made with no --stub must begin as the
        // builder's own stub does.
        EXPECT_TRUE(std::equal(own_stub.begin(), own_stub.begin() + 64, made.begin()))
            << builder.label;
    }
}

// info names the platform of a file made from each build's stub.
TEST_F(Builder, InfoNamesThePlatformOfEachBuildsStub)
{
    write_file(at("p.ips"), ips_builder().end());
    // Each entry pairs a platform name with that build's stub path. Only info's first line is
    // checked.
    for (const auto& stub : platform_stubs()) {
        ASSERT_EQ(tarnfix({"make", "--stub", stub.second, "-o", at("hack"), at("p.ips")}).exit_code,
                  0)
            << stub.second;
        run_result info = tarnfix({"info", at("hack")});
        EXPECT_EQ(info.out.substr(0, info.out.find('\n') + 1), "platform: " + stub.first + "\n")
            << stub.second;
    }
}

// A builder installed as PREFIX/bin/tarnfix: the builder alone, its stubs in
// PREFIX/lib/tarnfix/stubs/PLATFORM/ as given.
class InstalledBuilder : public Builder {
protected:
    std::string install(const std::string& prefix,
                        const std::vector<std::pair<std::string, std::string>>& stubs)
    {
        // mkdir's results are not checked. Each call is made before anything is written below it.
        mkdir(at(prefix).c_str(), 0755);
        mkdir(at(prefix + "/bin").c_str(), 0755);
        write_file(at(prefix + "/bin/tarnfix"), read_file(builder_path()));
        chmod(at(prefix + "/bin/tarnfix").c_str(), 0755);
        for (const char* part : {"/lib", "/lib/tarnfix", "/lib/tarnfix/stubs"})
            mkdir(at(prefix + part).c_str(), 0755);
        for (const auto& stub : stubs) {
            const std::string platform_folder = at(prefix + "/lib/tarnfix/stubs/" + stub.first);
            mkdir(platform_folder.c_str(), 0755);
            write_file(platform_folder + "/" + stub_name(stub.first), read_file(stub.second));
        }
        return at(prefix + "/bin/tarnfix");
    }
    static std::string stub_name(const std::string& platform)
    {
        // Platforms whose name starts with "windows" get the .exe stub name; all others get the
        // plain one.
        return platform.rfind("windows", 0) == 0 ? "tarnfix-stub.exe" : "tarnfix-stub";
    }
    // The builder's folder as it finds itself, with every link resolved.
    std::string real_bin(const std::string& prefix)
    {
        // realpath with a null buffer returns memory it allocated, which free releases. A failure
        // gives null, so the path is empty.
        char* real = realpath(at(prefix + "/bin").c_str(), nullptr);
        std::string path = real ? real : "";
        free(real);
        return path;
    }
};

TEST_F(InstalledBuilder, MakeForTakesTheInstalledStubOfThePlatform)
{
    const auto stubs = platform_stubs();
    const std::string builder = install("prefix", stubs);
    write_file(at("p.ips"), ips_builder().data(1, {2}).end());

    std::string listed;
    // The expected list follows this fixed platform order and names only platforms with an
    // installed stub. The builder's own platform is marked as the default.
    for (const char* platform : {"linux-x86_64", "linux-aarch64", "windows", "windows-x86_64"}) {
        for (const auto& stub : stubs) {
            if (stub.first != platform) continue;
            listed += std::string(listed.empty() ? "" : ", ") + platform +
                      (stub.first == TARNFIX_PLATFORM ? " (the default)" : "");
        }
    }
    run_result help = run_program(builder, {"--help"});
    EXPECT_NE(help.out.find("\nStubs found for: " + listed + "\n"), std::string::npos) << help.out;

    for (const auto& stub : stubs) {
        // make --for must pick the installed stub, giving the same bytes as naming that stub with
        // --stub.
        run_result made = run_program(
            builder, {"make", "--for", stub.first, "-o", at("for-" + stub.first), at("p.ips")});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        ASSERT_EQ(
            tarnfix({"make", "--stub", stub.second, "-o", at("direct"), at("p.ips")}).exit_code, 0);
        EXPECT_EQ(read_file(at("for-" + stub.first)), read_file(at("direct"))) << stub.first;
    }
    // Without --for, its own platform's.
    ASSERT_EQ(run_program(builder, {"make", "-o", at("default"), at("p.ips")}).exit_code, 0);
    // With no --for, make must use the stub installed for the builder's own platform.
    EXPECT_EQ(read_file(at("default")), read_file(at("for-" TARNFIX_PLATFORM)));
}

// A page made by --for web is read by info and extract as a stub is: the same lines but the
// platform's, the same patch out; a damaged page and a bare template are refused. The template
// installed here is the page's frame alone, so that no browser engine need be built.
TEST_F(InstalledBuilder, InfoAndExtractReadAWebPage)
{
    const std::string builder = install("prefix", {});
    mkdir(at("prefix/lib/tarnfix/stubs/web").c_str(), 0755);
    const std::string page_template = at("prefix/lib/tarnfix/stubs/web/tarnfix-page.html");
    // The template is a bare HTML frame with a JSON slot holding null. Info and extract read the
    // data from that slot.
    write_text(page_template,
               "<!DOCTYPE html>\n<html><body>\n"
               "<script type=\"application/json\" id=\"tarnfix-data\">null</script>\n"
               "</body></html>\n");
    write_file(at("base.bin"), bytes(3000, 0x5A));
    write_file(at("small.ips"), ips_builder().data(0x10, {1, 2, 3}).end());
    write_file(at("big.ips"), ips_builder().data(0, bytes(5000, 7)).end());

    struct made_as {
        const char* name;
        std::vector<std::string> options;
        const char* patch;
    };
    // The three cases cover a plain comment, a recorded base with a chosen name, and a deflated
    // payload.
    const made_as cases[] = {
        {"plain", {"--comment", "My hack (100%)"}, "small.ips"},
        {"based and named", {"--base", at("base.bin"), "--name", "My Hack"}, "small.ips"},
        {"deflated", {}, "big.ips"},
    };
    for (const made_as& test : cases) {
        std::vector<std::string> options = {"make"};
        options.insert(options.end(), test.options.begin(), test.options.end());
        // Page and stub are made with the same options. Only --for web versus --stub, and the
        // output name, differ.
        std::vector<std::string> page = options, stub = options;
        page.insert(page.end(), {"--for", "web", "-o", at("hack.html"), at(test.patch)});
        stub.insert(stub.end(), {"--stub", stub_path(), "-o", at("hack"), at(test.patch)});
        ASSERT_EQ(run_program(builder, page).exit_code, 0) << test.name;
        ASSERT_EQ(run_program(builder, stub).exit_code, 0) << test.name;

        const run_result page_info = run_program(builder, {"info", at("hack.html")});
        const std::string stub_info = run_program(builder, {"info", at("hack")}).out;
        EXPECT_EQ(page_info.exit_code, 0) << page_info.err;
        // The page's info must match the stub's line for line, except the first line. Everything
        // from the stub's first newline on is reused.
        EXPECT_EQ(page_info.out, "platform: web page" + stub_info.substr(stub_info.find('\n')))
            << test.name;
        ASSERT_EQ(
            run_program(builder, {"extract", at("hack.html"), "-o", at("page.ips")}).exit_code, 0)
            << test.name;
        ASSERT_EQ(run_program(builder, {"extract", at("hack"), "-o", at("stub.ips")}).exit_code, 0);
        EXPECT_EQ(read_file(at("page.ips")), read_file(at(test.patch))) << test.name;
        EXPECT_EQ(read_file(at("page.ips")), read_file(at("stub.ips"))) << test.name;
    }

    // One hexadecimal digit of the payload's CRC-32 changed, and the template itself.
    const bytes made = read_file(at("hack.html"));
    std::string damaged(made.begin(), made.end());
    // 14 is the length of "\"payloadCrc\":\"", so crc indexes the first hex digit of the stored
    // CRC32.
    const size_t crc = damaged.find("\"payloadCrc\":\"") + 14;
    // Swapping between '0' and '1' is certain to change the digit, whatever it held.
    damaged[crc] = damaged[crc] == '0' ? '1' : '0';
    write_text(at("damaged.html"), damaged);
    const std::pair<std::string, std::string> refusals[] = {
        {at("damaged.html"), "a damaged web page: its patch fails its check (CRC32 "},
        {page_template, "a web page template, which carries no patch\n"},
    };
    for (const auto& [path, reason] : refusals) {
        for (const auto& args : {std::vector<std::string>{"info", path},
                                 std::vector<std::string>{"extract", path, "-o", at("out.ips")}}) {
            const run_result refused = run_program(builder, args);
            EXPECT_EQ(refused.exit_code, 1) << path;
            // Both refusals exit with 1 and print only to err; out stays empty and no output file
            // appears.
            EXPECT_EQ(refused.err.rfind("tarnfix: " + path + ": " + reason, 0), 0u) << refused.err;
            EXPECT_EQ(refused.out, "");
            EXPECT_FALSE(file_present(at("out.ips")));
        }
    }
}

TEST_F(InstalledBuilder, MakeForSaysWhenNoFittingStubIsInstalled)
{
    // The native stub is installed under "windows". This yields a stub file that exists in the
    // right place but is not a Windows stub.
    const std::string builder = install("prefix", {{"windows", stub_path()}});
    // The expected messages use the builder's folder with links resolved, which real_bin gives.
    const std::string bin = real_bin("prefix");
    write_file(at("p.ips"), ips_builder().end());

    struct refusal {
        std::vector<std::string> options;
        int exit_code;
        std::string message;
    };
    const std::string own_installed =
        bin + "/../lib/tarnfix/stubs/" TARNFIX_PLATFORM "/" + stub_name(TARNFIX_PLATFORM);
    // Missing or wrong stubs exit with 1. An unknown platform, or --for given with --stub, is a
    // usage error and exits with 2.
    const refusal refusals[] = {
        {{"--for", "linux-aarch64"},
         1,
         "tarnfix: linux-aarch64: no stub installed: not at " + bin +
             "/../lib/tarnfix/stubs/linux-aarch64/tarnfix-stub (--stub names one)\n"},
        {{},
         1,
         "tarnfix: " TARNFIX_PLATFORM ": no stub installed: not at " + own_installed + " or " +
             bin + "/" + stub_name(TARNFIX_PLATFORM) + " (--stub names one)\n"},
        {{"--for", "windows"},
         1,
         "tarnfix: " + bin +
             "/../lib/tarnfix/stubs/windows/tarnfix-stub.exe: not a stub for "
             "windows\n"},
        {{"--for", "arm"},
         2,
         "tarnfix: unknown platform arm; --for takes linux-x86_64, "
         "linux-aarch64, windows, windows-x86_64\n"},
        {{"--for", "windows", "--stub", stub_path()},
         2,
         "tarnfix: make takes --for or --stub, not both\n"},
    };
    for (const refusal& test : refusals) {
        std::vector<std::string> args = {"make"};
        args.insert(args.end(), test.options.begin(), test.options.end());
        args.insert(args.end(), {"-o", at("hack"), at("p.ips")});
        run_result refused = run_program(builder, args);
        EXPECT_EQ(refused.exit_code, test.exit_code) << test.message;
        // err is cut at "Usage:", so a usage text printed after the message does not affect the
        // comparison.
        EXPECT_EQ(refused.err.substr(0, refused.err.find("Usage:")), test.message);
        EXPECT_FALSE(file_present(at("hack")));
    }
    // info does not take --for.
    EXPECT_NE(run_program(builder, {"info", "--for", "windows", stub_path()}).exit_code, 0);

    // A second prefix with no stubs at all: help must say none were found, and point to --stub.
    const std::string bare = install("bare", {});
    EXPECT_NE(
        run_program(bare, {"--help"}).out.find("\nStubs found for: none (--stub names one)\n"),
        std::string::npos);
}

}  // namespace
