// Self-patching files that check their input and their output: an IPS patch with its base
// recorded, and BPS patches, run for real on real files on every flavour of stub.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/stub_flavours.h"
#include "tests/support/bps_model.h"
#include "tests/support/ips_model.h"
#include "tests/support/ppf_model.h"
#include "tests/support/ups_model.h"

using namespace tarnfix_test;

namespace {

const std::string BANNER = "Tarnfix Self-patching file v1.0\n\nChecked hack\n\n";
const std::string CLOSING = "\nPress any key to exit...\n";

bytes numbered(size_t length, unsigned salt)
{
    bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t((i * 31 + salt) ^ (i >> 7));
    return data;
}

bytes joined(const bytes& first, const bytes& second)
{
    bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    return both;
}

bytes tail_of(const bytes& data, size_t from)
{
    return bytes(data.begin() + long(from), data.end());
}

class CheckedRun : public ::testing::TestWithParam<stub_flavour> {
protected:
    const stub_flavour& flavour() const { return GetParam(); }
    std::string at(const std::string& name) const { return folder / name; }

    // Makes the self-patching file from patch, recording base when it is given.
    void make(const bytes& patch, const bytes* base, const std::vector<std::string>& more = {})
    {
        write_file(at("patch"), patch);
        std::vector<std::string> args = {
            "make",         "--stub", flavour().bare_stub,    "--comment",
            "Checked hack", "-o",     at(flavour().file_name)};
        args.insert(args.end(), more.begin(), more.end());
        if (base) {
            write_file(at("base"), *base);
            args.insert(args.begin() + 1, {"--base", at("base")});
        }
        args.push_back(at("patch"));
        run_result made = run_program(builder_path(), args);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        unlink(at("patch").c_str());
        unlink(at("base").c_str());
    }

    // Runs on input (written as game.sfc) and checks the transcript; the input never changes.
    void run_on(const bytes& input, const std::string& lines)
    {
        write_file(at("game.sfc"), input);
        run_result result = run_stub(flavour(), folder.path(), {"game.sfc"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, crlf(BANNER + lines + CLOSING));
        EXPECT_EQ(read_file(at("game.sfc")), input);
    }

    // The line a checked run ends with once its output has its name.
    std::string output_line() const { return "Output : " + flavour().stem + ".sfc\n"; }

    // Nothing but the self-patching file and the input is left.
    void expect_nothing_written()
    {
        EXPECT_EQ(folder_entries(folder.path()),
                  (std::set<std::string>{flavour().file_name, "game.sfc"}));
    }

    temporary_folder folder;
};

std::string refused(const bytes& input, uint64_t needed_size, uint32_t needed_crc)
{
    return "ERROR : Not the file this patch is for\n"
           "        This file : " +
           std::to_string(input.size()) + " bytes, CRC32 " + hex32(reference_crc32(input)) +
           "\n"
           "        Needed    : " +
           std::to_string(needed_size) + " bytes, CRC32 " + hex32(needed_crc) + "\n";
}

// The IPS patch of these tests, over a 2048-byte base without a header.
const bytes BASE = numbered(2048, 1);
const bytes IPS_PATCH = ips_builder().data(16, {1, 2, 3}).run(2040, 16, 0xEE).end();

TEST_P(CheckedRun, IpsWithItsBaseRecordedPatchesOnlyThatFile)
{
    make(IPS_PATCH, &BASE);
    const bytes result = tarnfix_model::apply_model(IPS_PATCH, BASE).output;
    const std::string size_line = "IPS size - " + std::to_string(IPS_PATCH.size()) + " Bytes\n";

    run_on(BASE, size_line + "Checked : 2048 bytes, CRC32 " + hex32(reference_crc32(BASE)) +
                     "\n\rOK\n" + output_line());
    EXPECT_EQ(read_file(at("hack.sfc")), result);
    unlink(at("hack.sfc").c_str());

    // One byte different, one longer, one shorter: refused before anything is written.
    bytes different = BASE;
    different[1000] ^= 0x01;
    const bytes longer = joined(BASE, {0});
    const bytes shorter(BASE.begin(), BASE.end() - 1);
    for (const bytes& wrong : {different, longer, shorter}) {
        run_on(wrong, refused(wrong, BASE.size(), reference_crc32(BASE)));
        expect_nothing_written();
    }

    // The result itself, with or without a header in front.
    run_on(result, "ERROR : This file is already patched\n");
    expect_nothing_written();
    run_on(joined(numbered(512, 9), result), "ERROR : This file is already patched\n");
    expect_nothing_written();
}

// A base without a copier header given one: the output keeps it and the body is patched; a base
// with one given without it: the output has none either. Both are checked like any other.
TEST_P(CheckedRun, CopierHeadersAreKeptOrLeftOut)
{
    const bytes header = numbered(512, 5);
    make(IPS_PATCH, &BASE);
    const std::string size_line = "IPS size - " + std::to_string(IPS_PATCH.size()) + " Bytes\n";
    run_on(joined(header, BASE),
           size_line +
               "Warning : The file has a 512-byte copier header; the patched copy keeps it\n"
               "Checked : 2048 bytes, CRC32 " +
               hex32(reference_crc32(BASE)) + "\n\rOK\n" + output_line());
    EXPECT_EQ(read_file(at("hack.sfc")),
              joined(header, tarnfix_model::apply_model(IPS_PATCH, BASE).output));
    unlink(at("hack.sfc").c_str());

    // Records in the header's place land in it, and are left out without it.
    const bytes headed_base = joined(header, BASE);
    const bytes headed_patch =
        ips_builder()
            .data(500, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9})
            .data(600, {4})
            .end();
    make(headed_patch, &headed_base);
    const bytes headed_result = tarnfix_model::apply_model(headed_patch, headed_base).output;
    run_on(BASE, "IPS size - " + std::to_string(headed_patch.size()) +
                     " Bytes\n"
                     "Warning : The file has no copier header; the patched copy has none either\n"
                     "Checked : 2048 bytes, CRC32 " +
                     hex32(reference_crc32(BASE)) + "\n\rOK\n" + output_line());
    EXPECT_EQ(read_file(at("hack.sfc")), tail_of(headed_result, 512));
}

// A record whose result was altered (its own checksum made to fit) lets no output through; a
// record damaged any other way stops the run at once.
TEST_P(CheckedRun, ADamagedRecordNeverLetsAWrongOutputThrough)
{
    make(IPS_PATCH, &BASE);
    bytes file = read_file(at(flavour().file_name));
    // The record: its tag and the base's size, which the stub's own bytes never hold.
    const bytes tag = {'B', 'a', 's', 'e', 0x00, 0x08, 0, 0, 0, 0, 0, 0};
    const auto record = std::search(file.begin(), file.end(), tag.begin(), tag.end());
    ASSERT_NE(record, file.end());
    const size_t at_record = size_t(record - file.begin());
    const bytes original = file;

    file[at_record + 28] ^= 0x5A;  // the result's CRC-32
    const uint32_t altered = uint32_t(file[at_record + 28]) | uint32_t(file[at_record + 29]) << 8 |
                             uint32_t(file[at_record + 30]) << 16 |
                             uint32_t(file[at_record + 31]) << 24;
    const uint32_t sealed =
        reference_crc32(bytes(file.begin() + long(at_record), file.begin() + long(at_record) + 36));
    for (int i = 0; i < 4; ++i) file[at_record + 36 + i] = uint8_t(sealed >> (8 * i));
    write_file(at(flavour().file_name), file);
    chmod(at(flavour().file_name).c_str(), 0755);
    const bytes result = tarnfix_model::apply_model(IPS_PATCH, BASE).output;
    run_on(BASE, "IPS size - " + std::to_string(IPS_PATCH.size()) +
                     " Bytes\n"
                     "Checked : 2048 bytes, CRC32 " +
                     hex32(reference_crc32(BASE)) +
                     "\n"
                     "\rERROR : The patched copy failed its check (CRC32 " +
                     hex32(reference_crc32(result)) + ", needed " + hex32(altered) + ")\n");
    expect_nothing_written();

    bytes damaged = original;
    damaged[at_record + 6] ^= 0x01;  // the base's size, without resealing
    write_file(at(flavour().file_name), damaged);
    chmod(at(flavour().file_name).c_str(), 0755);
    run_on(BASE, "ERROR : The patch is damaged\n");
    expect_nothing_written();
}

// A checked run asks about an old output only once the input is known to be right: without a
// terminal the answer is no, and the old output stays.
TEST_P(CheckedRun, AsksAboutAnOldOutputOnlyForTheRightFile)
{
    make(IPS_PATCH, &BASE);
    write_text(at("hack.sfc"), "an old output");
    bytes wrong = BASE;
    wrong[0] ^= 1;
    run_on(wrong, refused(wrong, BASE.size(), reference_crc32(BASE)));
    const std::string output_name = flavour().stem + ".sfc";
    run_on(BASE, "Warning : " + output_name + " already exists. Overwrite?[y/n]\n");
    EXPECT_EQ(read_file(at("hack.sfc")), to_bytes("an old output"));
}

// The closing line names the output, under the name the author chose where there is one.
TEST_P(CheckedRun, NamesTheOutputItMade)
{
    make(IPS_PATCH, &BASE, {"--name", "Checked v1.2"});
    const std::string folder_part = flavour().stem.substr(0, flavour().stem.size() - 4);
    run_on(BASE, "IPS size - " + std::to_string(IPS_PATCH.size()) +
                     " Bytes\nChecked : 2048 bytes, " + "CRC32 " + hex32(reference_crc32(BASE)) +
                     "\n\rOK\nOutput : " + folder_part + "Checked v1.2.sfc\n");
    EXPECT_EQ(read_file(at("Checked v1.2.sfc")),
              tarnfix_model::apply_model(IPS_PATCH, BASE).output);
}

// A BPS patch: the source is checked, the target built front to back and checked.
TEST_P(CheckedRun, BpsPatchesItsSourceOnly)
{
    const bytes source = numbered(4096, 3);
    tarnfix_model::bps_writer writer(source);
    writer.source_read(1000).target_read(to_bytes("inserted")).source_copy(3000, 1096);
    writer.target_copy(5, 700).source_copy(100, 50);
    const bytes patch = writer.finish("<hack/>");
    const bytes& target = writer.target;
    make(patch, nullptr);
    const std::string size_line = "BPS size - " + std::to_string(patch.size()) + " Bytes\n";

    run_on(source, size_line + "Checked : 4096 bytes, CRC32 " + hex32(reference_crc32(source)) +
                       "\n\rOK\n" + output_line());
    EXPECT_EQ(read_file(at("hack.sfc")), target);
    unlink(at("hack.sfc").c_str());

    // With a copier header the source lacks, the output keeps it.
    const bytes header = numbered(512, 7);
    run_on(joined(header, source),
           size_line +
               "Warning : The file has a 512-byte copier header; the patched copy keeps it\n"
               "Checked : 4096 bytes, CRC32 " +
               hex32(reference_crc32(source)) + "\n\rOK\n" + output_line());
    EXPECT_EQ(read_file(at("hack.sfc")), joined(header, target));
    unlink(at("hack.sfc").c_str());

    bytes wrong = source;
    wrong[4095] ^= 0x80;
    run_on(wrong, refused(wrong, source.size(), reference_crc32(source)));
    expect_nothing_written();
    run_on(target, "ERROR : This file is already patched\n");
    expect_nothing_written();
}

// Long stretches of the source (SourceRead, SourceCopy) go out without the run checksumming them:
// their CRC-32s come from the check's pass over the input, with or without a copier header in
// front.
TEST_P(CheckedRun, BpsLongStretchesAreCheckedToo)
{
    const bytes source = numbered(1 << 20, 6);
    tarnfix_model::bps_writer writer(source);
    writer.source_read(300000).target_read(numbered(100, 2)).source_copy(300100, 100);
    writer.source_read(200000).target_copy(5, 1000).source_read(500000);
    writer.source_copy(20000, 30000).source_copy(10000, 12000).source_copy(50000, 5376);
    const bytes patch = writer.finish();
    ASSERT_EQ(writer.target.size(), source.size());
    make(patch, nullptr);
    const std::string size_line = "BPS size - " + std::to_string(patch.size()) + " Bytes\n";
    const std::string checked_line =
        "Checked : 1048576 bytes, CRC32 " + hex32(reference_crc32(source)) + "\n";
    run_on(source, size_line + checked_line + "\rOK\n" + output_line());
    EXPECT_TRUE(read_file(at("hack.sfc")) == writer.target);
    unlink(at("hack.sfc").c_str());

    const bytes header = numbered(512, 8);
    run_on(joined(header, source),
           size_line +
               "Warning : The file has a 512-byte copier header; the patched copy keeps it\n" +
               checked_line + "\rOK\n" + output_line());
    EXPECT_TRUE(read_file(at("hack.sfc")) == joined(header, writer.target));
}

// Long stretches of the source go from file to file where the kernel can, a hole of the input
// staying a hole of the output, and through the applier's ring where the kernel refuses; the
// output is the target either way, and a TargetCopy reads back what the kernel wrote.
TEST_P(CheckedRun, BpsLongStretchesGoFileToFileOrThroughTheRing)
{
    constexpr size_t MIB = 1 << 20;
    bytes source(4 * MIB, 0);
    const bytes front = numbered(MIB, 3);
    const bytes back = numbered(MIB, 5);
    std::copy(front.begin(), front.end(), source.begin());
    std::copy(back.begin(), back.end(), source.begin() + long(3 * MIB));
    tarnfix_model::bps_writer writer(source);
    writer.source_read(3 * MIB + MIB / 2).target_read(numbered(100, 7)).source_copy(100, 400000);
    writer.target_copy(3 * MIB - 5, 2000).source_copy(3 * MIB + 100, 300000);
    const bytes patch = writer.finish();
    make(patch, nullptr);

    // The input with its middle a hole, where the file system makes one.
    const int input = open(at("game.sfc").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(input, 0);
    ASSERT_EQ(pwrite(input, front.data(), front.size(), 0), ssize_t(front.size()));
    ASSERT_EQ(pwrite(input, back.data(), back.size(), off_t(3 * MIB)), ssize_t(back.size()));
    close(input);
    struct stat input_stat;
    ASSERT_EQ(stat(at("game.sfc").c_str(), &input_stat), 0);
    const std::string transcript = BANNER + "BPS size - " + std::to_string(patch.size()) +
                                   " Bytes\nChecked : 4194304 bytes, CRC32 " +
                                   hex32(reference_crc32(source)) + "\n\rOK\n" + output_line() +
                                   CLOSING;
    run_options plain;
    std::vector<run_options> ways = {plain};
    if (!flavour().wine && !flavour().qemu) {
        run_options refused;
        refused.environment = {std::string("LD_PRELOAD=") + TARNFIX_FAULT_PRELOAD,
                               "TARNFIX_FAULT_NO_COPY_RANGE=1"};
        ways.push_back(refused);
    }
    for (const run_options& way : ways) {
        run_result result = run_stub(flavour(), folder.path(), {"game.sfc"}, way);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, crlf(transcript));
        EXPECT_TRUE(read_file(at("hack.sfc")) == writer.target);
        struct stat output_stat;
        ASSERT_EQ(stat(at("hack.sfc").c_str(), &output_stat), 0);
        const bool sparse_input = uint64_t(input_stat.st_blocks) * 512 < 3 * MIB;
        if (way.environment.empty() && sparse_input && !flavour().wine) {
            EXPECT_LT(uint64_t(output_stat.st_blocks) * 512, 3 * MIB) << "the hole was written";
        }
        unlink(at("hack.sfc").c_str());
    }
}

// A BPS patch damaged since it was made is refused before anything is written.
TEST_P(CheckedRun, DamagedBpsPatchWritesNothing)
{
    const bytes source = numbered(1024, 4);
    tarnfix_model::bps_writer writer(source);
    writer.source_read(10).target_read(to_bytes("xyz"));
    make(writer.finish(), nullptr);
    bytes file = read_file(at(flavour().file_name));
    file[file.size() - 14] ^= 0x01;  // inside the target's CRC-32
    write_file(at(flavour().file_name), file);
    chmod(at(flavour().file_name).c_str(), 0755);
    run_on(source, "ERROR : The patch is damaged\n");
    expect_nothing_written();
}

// UPS and PPF patches are converted against their base into BPS, which the stub checks and
// applies as any BPS: the output is the models' result.
TEST_P(CheckedRun, ConvertedPatchesRunAsTheirBps)
{
    const bytes base = numbered(0x9800, 5);
    bytes changed = base;
    for (size_t i = 40; i < changed.size(); i += 1001) changed[i] ^= 0x3C;
    changed.resize(0x9900, 0x11);
    const std::vector<tarnfix_model::ppf_write> writes = {{100, {1, 2, 3}}, {0x97F0, {4, 5}}};
    tarnfix_model::ppf_options version1, version2, version3;
    version1.version = 1;
    version2.version = 2;
    version3.undo = true;
    version3.diz = "A hack\r\n";
    const struct {
        const char* what;
        bytes patch;
        bytes base;
    } cases[] = {
        {"UPS", tarnfix_model::make_ups_patch(base, changed), base},
        {"UPS, applied to its target", tarnfix_model::make_ups_patch(base, changed), changed},
        {"PPF 1.0", tarnfix_model::make_ppf_patch(base, writes, version1), base},
        {"PPF 2.0", tarnfix_model::make_ppf_patch(base, writes, version2), base},
        {"PPF 3.0", tarnfix_model::make_ppf_patch(base, writes, version3), base},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool ups = c.patch[0] == 'U';
        const bytes result = ups ? tarnfix_model::apply_ups_model(c.patch, c.base).output
                                 : tarnfix_model::apply_ppf_model(c.patch, c.base).output;
        ASSERT_FALSE(result.empty());
        make(c.patch, &c.base);
        ASSERT_EQ(run_program(builder_path(),
                              {"extract", at(flavour().file_name), "-o", at("payload.bps")})
                      .exit_code,
                  0);
        const bytes payload = read_file(at("payload.bps"));
        unlink(at("payload.bps").c_str());
        run_on(c.base, "BPS size - " + std::to_string(payload.size()) +
                           " Bytes\nChecked : " + std::to_string(c.base.size()) + " bytes, CRC32 " +
                           hex32(reference_crc32(c.base)) + "\n\rOK\n" + output_line());
        EXPECT_TRUE(read_file(at("hack.sfc")) == result);
        unlink(at("hack.sfc").c_str());
    }
}

// An xdelta patch, as xdelta3 makes it by default (LZMA sections), converted against its base: the
// stub's output is what xdelta3 itself makes, and the result or another file is refused as for
// any BPS.
TEST_P(CheckedRun, XdeltaPatchRunsAsItsBps)
{
    if (access("/usr/bin/xdelta3", X_OK) != 0)
        GTEST_SKIP() << "xdelta3 is not installed (scripts/test installs it)";
    const bytes base = numbered(0x9800, 7);
    bytes changed = base;
    for (size_t i = 33; i < changed.size(); i += 777) changed[i] ^= 0x5A;
    changed.insert(changed.begin() + 4000, base.begin() + 100, base.begin() + 2100);
    write_file(at("base.sfc"), base);
    write_file(at("changed.sfc"), changed);
    ASSERT_EQ(run_program("/usr/bin/xdelta3",
                          {"-e", "-f", "-s", at("base.sfc"), at("changed.sfc"), at("p.xdelta")})
                  .exit_code,
              0);
    ASSERT_EQ(run_program("/usr/bin/xdelta3",
                          {"-d", "-f", "-s", at("base.sfc"), at("p.xdelta"), at("decoded.sfc")})
                  .exit_code,
              0);
    const bytes decoded = read_file(at("decoded.sfc"));
    ASSERT_TRUE(decoded == changed);
    const bytes xdelta = read_file(at("p.xdelta"));
    for (const char* name : {"base.sfc", "changed.sfc", "p.xdelta", "decoded.sfc"})
        unlink(at(name).c_str());

    make(xdelta, &base);
    const std::string info = run_program(builder_path(), {"info", at(flavour().file_name)}).out;
    EXPECT_NE(info.find("converted from: VCDIFF\n"), std::string::npos) << info;
    ASSERT_EQ(
        run_program(builder_path(), {"extract", at(flavour().file_name), "-o", at("payload.bps")})
            .exit_code,
        0);
    const std::string size_line =
        "BPS size - " + std::to_string(read_file(at("payload.bps")).size()) + " Bytes\n";
    unlink(at("payload.bps").c_str());
    run_on(base, size_line + "Checked : " + std::to_string(base.size()) + " bytes, CRC32 " +
                     hex32(reference_crc32(base)) + "\n\rOK\n" + output_line());
    EXPECT_TRUE(read_file(at("hack.sfc")) == decoded);
    unlink(at("hack.sfc").c_str());
    run_on(changed, "ERROR : This file is already patched\n");
    const bytes other = numbered(0x9800, 9);
    run_on(other, refused(other, base.size(), reference_crc32(base)));
    expect_nothing_written();
}

// The three bytes after an IPS patch's end marker cut the result, checked or not, with or without
// a copier header the base lacks; records past the cut write nothing that stays.
TEST_P(CheckedRun, ShrinkingIpsCutsItsOutput)
{
    const bytes patch = ips_builder()
                            .data(16, {1, 2, 3})
                            .run(1500, 100, 0xEE)
                            .data(1990, {4, 5, 6, 7})
                            .data(2030, {8, 9})                      // past the cut
                            .raw({'E', 'O', 'F', 0x00, 0x07, 0xD0})  // 2000 bytes
                            .patch;
    bytes result = tarnfix_model::apply_model(patch, BASE).output;
    result.resize(2000);
    const std::string size_line = "IPS size - " + std::to_string(patch.size()) + " Bytes\n";

    make(patch, nullptr);
    run_on(BASE, size_line + "\rOK\n");
    EXPECT_TRUE(read_file(at("hack.sfc")) == result);
    unlink(at("hack.sfc").c_str());

    make(patch, &BASE);
    const std::string checked_line =
        "Checked : 2048 bytes, CRC32 " + hex32(reference_crc32(BASE)) + "\n";
    run_on(BASE, size_line + checked_line + "\rOK\n" + output_line());
    EXPECT_TRUE(read_file(at("hack.sfc")) == result);
    unlink(at("hack.sfc").c_str());
    const bytes header = numbered(512, 4);
    run_on(joined(header, BASE),
           size_line +
               "Warning : The file has a 512-byte copier header; the patched copy keeps it\n" +
               checked_line + "\rOK\n" + output_line());
    EXPECT_TRUE(read_file(at("hack.sfc")) == joined(header, result));
    unlink(at("hack.sfc").c_str());
    run_on(result, "ERROR : This file is already patched\n");
}

// A payload that deflate shrinks is carried deflated and inflated as the stub loads it; one
// damaged since is refused before anything is written.
TEST_P(CheckedRun, DeflatedPayloadIsInflatedOrRefused)
{
    const bytes block(3000, 0x5A);
    const bytes patch = ips_builder().data(100, block).data(4000, block).end();
    make(patch, nullptr);
    const std::string info = run_program(builder_path(), {"info", at(flavour().file_name)}).out;
    ASSERT_NE(info.find("deflated: "), std::string::npos) << info;
    bytes file = read_file(at(flavour().file_name));
    bytes result = tarnfix_model::apply_model(patch, BASE).output;
    run_on(BASE, "IPS size - " + std::to_string(patch.size()) + " Bytes\n\rOK\n");
    EXPECT_TRUE(read_file(at("hack.sfc")) == result);
    unlink(at("hack.sfc").c_str());

    file[file.size() - 10] ^= 0x01;  // inside the deflated stream
    write_file(at(flavour().file_name), file);
    chmod(at(flavour().file_name).c_str(), 0755);
    run_on(BASE, "ERROR : The patch is damaged\n");
    expect_nothing_written();
}

// A BPS patch whose target no disk holds: one byte, then copies of it. A right input is refused
// before a byte is written, a wrong one as any other wrong input.
TEST_P(CheckedRun, TargetTheDiskCannotHoldIsRefusedBeforeWriting)
{
    const bytes source = numbered(105, 11);
    for (const uint64_t target_size : {UINT64_MAX, uint64_t{1} << 62}) {
        SCOPED_TRACE(target_size);
        tarnfix_model::bps_writer writer(source);
        writer.target_read({0x42});
        constexpr uint64_t LONGEST_ACTION = uint64_t{1} << 62;
        for (uint64_t left = target_size - 1; left > 0;) {
            const uint64_t length = left < LONGEST_ACTION ? left : LONGEST_ACTION;
            tarnfix_model::put_bps_number(&writer.actions, (length - 1) << 2 | 3);
            tarnfix_model::put_bps_number(&writer.actions, 0);  // on from where the last ended
            left -= length;
        }
        const bytes patch =
            writer.finish_with(source.size(), reference_crc32(source), target_size, 0, "");
        make(patch, nullptr);
        run_on(source, "ERROR : Not enough disk space for " + flavour().stem + ".sfc (" +
                           std::to_string(target_size) + " bytes)\n");
        expect_nothing_written();
        bytes wrong = source;
        wrong[50] ^= 0x10;
        run_on(wrong, refused(wrong, source.size(), reference_crc32(source)));
        expect_nothing_written();
    }
}

// A write that fails while the output is built ends the run there: no question about an old
// output, no verdict, and the old output stays.
TEST_P(CheckedRun, FailedBuildEndsTheRunAtTheFailure)
{
    if (flavour().wine) GTEST_SKIP() << "Wine ignores the file-size limit of its Linux process";
    tarnfix_model::bps_writer writer(BASE);
    writer.source_read(BASE.size()).target_read(numbered(20000, 5));
    const bytes ips_far = ips_builder().data(16, {1}).data(20000, bytes(100, 7)).end();
    for (const bool bps : {false, true}) {
        SCOPED_TRACE(bps ? "BPS" : "IPS");
        make(bps ? writer.finish() : ips_far, bps ? nullptr : &BASE);
        write_text(at("hack.sfc"), "an old output");
        write_file(at("game.sfc"), BASE);
        run_options options;
        options.file_size_limit = 8192;
        const run_result result = run_stub(flavour(), folder.path(), {"game.sfc"}, options);
        EXPECT_EQ(result.out, crlf(BANNER + "\rERROR : Failed to write " + flavour().stem +
                                   ".sfc\n" + CLOSING));
        EXPECT_EQ(read_file(at("hack.sfc")), to_bytes("an old output"));
        EXPECT_EQ(folder_entries(folder.path()),
                  (std::set<std::string>{flavour().file_name, "game.sfc", "hack.sfc"}));
    }
}

// Checked runs one after another, a recorded base and then BPS, right and wrong files in turn:
// each ends as its whole transcript says, with exit status 0. A fault anywhere in the stub's
// process, its worker thread's end or the process's own included, would cut the transcript or
// the status. (Its standard error is not asked: under Wine it also carries the messages of Wine's
// own service processes, one of which once faulted beside a run.)
TEST_P(CheckedRun, RepeatedRunsEndCleanly)
{
    const bytes source = numbered(1 << 20, 12);
    tarnfix_model::bps_writer writer(source);
    writer.source_read(300000).target_read(numbered(100, 3)).source_copy(400000, 600000);
    const bytes ips_result = tarnfix_model::apply_model(IPS_PATCH, BASE).output;
    constexpr int REPEATS = 20;
    for (int i = 0; i < REPEATS; ++i) {
        const bool bps = i >= REPEATS / 2;
        const bool right = i % 2 == 0;
        const bytes patch = bps ? writer.finish() : IPS_PATCH;
        if (i == 0 || i == REPEATS / 2) make(patch, bps ? nullptr : &BASE);
        const bytes& base = bps ? source : BASE;
        bytes input = base;
        if (!right) input[input.size() / 2] ^= 0x04;
        SCOPED_TRACE(i);
        run_on(input, right ? std::string(bps ? "BPS" : "IPS") + " size - " +
                                  std::to_string(patch.size()) + " Bytes\nChecked : " +
                                  std::to_string(base.size()) + " bytes, CRC32 " +
                                  hex32(reference_crc32(base)) + "\n\rOK\n" + output_line()
                            : refused(input, base.size(), reference_crc32(base)));
        if (right) {
            EXPECT_TRUE(read_file(at("hack.sfc")) == (bps ? writer.target : ips_result));
        }
        unlink(at("hack.sfc").c_str());
        expect_nothing_written();
    }
}

std::string flavour_name(const ::testing::TestParamInfo<stub_flavour>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Stubs, CheckedRun, ::testing::ValuesIn(stub_flavours()), flavour_name);

// How another process changes the input while runs read it.
enum racer_kind { REWRITES_THROUGH_ONE_OPEN_FILE, REWRITES_OPENING_IT_EACH_TIME, SWAPS_THE_NAMES };

// Starts a process that changes folder's game.sfc until it is killed: one byte at position, made
// to differ and back again, or the names game.sfc and other.sfc exchanged.
pid_t start_racer(const std::string& folder, racer_kind kind, off_t position)
{
    const std::string input = folder + "/game.sfc";
    const std::string other = folder + "/other.sfc";
    const pid_t racer = fork();
    if (racer != 0) return racer;
    const int held = kind == REWRITES_THROUGH_ONE_OPEN_FILE ? open(input.c_str(), O_RDWR) : -1;
    for (;;) {
        if (kind == SWAPS_THE_NAMES) {
            renameat2(AT_FDCWD, input.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            continue;
        }
        const int fd = held >= 0 ? held : open(input.c_str(), O_RDWR);
        unsigned char byte = 0;
        if (pread(fd, &byte, 1, position) == 1) {
            byte ^= 0x01;
            if (pwrite(fd, &byte, 1, position) != 1) _exit(1);
        }
        if (fd != held) close(fd);
    }
}

// While another process rewrites a byte of the input or swaps its name with another file's,
// checked runs (a recorded base, and BPS) go on, 102 in all. Whatever the timing, each places
// either nothing or the right output: a run that read a file changed meanwhile refuses it.
TEST(CheckedRunRace, AnInputChangedDuringTheRunNeverGivesAWrongOutput)
{
    temporary_folder folder;
    const bytes base = numbered(4 << 20, 2);
    const bytes ips_patch = ips_builder().data(16, {1, 2, 3}).run(0x100000, 500, 0xEE).end();
    tarnfix_model::bps_writer writer(base);
    writer.source_read(1 << 20).target_read(numbered(64, 1));
    writer.source_copy((1 << 20) + 64, (3 << 20) - 64);
    write_file(folder / "base", base);
    write_file(folder / "patch.ips", ips_patch);
    write_file(folder / "patch.bps", writer.finish());
    for (const auto& made : std::vector<std::vector<std::string>>{
             {"make", "--base", folder / "base", "-o", folder / "ips", folder / "patch.ips"},
             {"make", "-o", folder / "bps", folder / "patch.bps"}})
        ASSERT_EQ(run_program(builder_path(), made).exit_code, 0);
    const bytes ips_result = tarnfix_model::apply_model(ips_patch, base).output;

    // The byte changed lies in what the IPS run copies as it is and in a BPS stretch of the source.
    constexpr off_t POSITION = 3 << 20;
    constexpr int RUNS_EACH = 17;
    int placed = 0;
    int seen_changed = 0;
    int refused = 0;
    for (const racer_kind kind :
         {REWRITES_THROUGH_ONE_OPEN_FILE, REWRITES_OPENING_IT_EACH_TIME, SWAPS_THE_NAMES}) {
        bytes other = base;
        other[POSITION] ^= 0x01;
        write_file(folder / "game.sfc", base);
        write_file(folder / "other.sfc", other);
        const pid_t racer = start_racer(folder.path(), kind, POSITION);
        ASSERT_GT(racer, 0);
        for (int run = 0; run < 2 * RUNS_EACH; ++run) {
            const bool bps = run % 2 == 1;
            const std::string name = bps ? "bps" : "ips";
            run_options options;
            options.cwd = folder.path();
            options.argv0 = "./" + name;
            const run_result result = run_program(folder / name, {"game.sfc"}, options);
            SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(run) + ": " + result.out);
            EXPECT_EQ(result.exit_code, 0);
            const std::string output = folder / (name + ".sfc");
            if (!file_present(output)) {
                ++refused;
                seen_changed += result.out.find("ERROR : The file changed") != std::string::npos;
                continue;
            }
            ++placed;
            EXPECT_TRUE(read_file(output) == (bps ? writer.target : ips_result));
            EXPECT_NE(result.out.find("\rOK\r\n"), std::string::npos);
            unlink(output.c_str());
        }
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
    }
    std::cout << "racing runs: " << placed << " placed the right output, " << refused
              << " refused (" << seen_changed << " as changed during the run)\n";
}

}  // namespace
