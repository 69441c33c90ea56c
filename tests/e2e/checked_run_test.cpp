// Self-patching files that check their input and their output: an IPS patch with its base
// recorded, and BPS patches, run for real on real files on every flavour of stub.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/stub_flavours.h"
#include "tests/support/bps_model.h"
#include "tests/support/ips_model.h"

using namespace tarnfix_test;

namespace {

const std::string BANNER = "Tarnfix Self-patching file v1.0\n\nChecked hack\n\n";
const std::string CLOSING = "\nPress any key to exit...\n";

bytes numbered(size_t length, unsigned seed)
{
    bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t((i * 31 + seed) ^ (i >> 7));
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
    void make(const bytes& patch, const bytes* base)
    {
        write_file(at("patch"), patch);
        std::vector<std::string> args = {
            "make",         "--stub", flavour().bare_stub,    "--comment",
            "Checked hack", "-o",     at(flavour().file_name)};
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

    run_on(BASE,
           size_line + "Checked : 2048 bytes, CRC32 " + hex32(reference_crc32(BASE)) + "\n\rOK\n");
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
               hex32(reference_crc32(BASE)) + "\n\rOK\n");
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
                     hex32(reference_crc32(BASE)) + "\n\rOK\n");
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
                       "\n\rOK\n");
    EXPECT_EQ(read_file(at("hack.sfc")), target);
    unlink(at("hack.sfc").c_str());

    // With a copier header the source lacks, the output keeps it.
    const bytes header = numbered(512, 7);
    run_on(joined(header, source),
           size_line +
               "Warning : The file has a 512-byte copier header; the patched copy keeps it\n"
               "Checked : 4096 bytes, CRC32 " +
               hex32(reference_crc32(source)) + "\n\rOK\n");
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
    run_on(source, size_line + checked_line + "\rOK\n");
    EXPECT_TRUE(read_file(at("hack.sfc")) == writer.target);
    unlink(at("hack.sfc").c_str());

    const bytes header = numbered(512, 8);
    run_on(joined(header, source),
           size_line +
               "Warning : The file has a 512-byte copier header; the patched copy keeps it\n" +
               checked_line + "\rOK\n");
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
                                   hex32(reference_crc32(source)) + "\n\rOK\n" + CLOSING;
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

std::string flavour_name(const ::testing::TestParamInfo<stub_flavour>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Stubs, CheckedRun, ::testing::ValuesIn(stub_flavours()), flavour_name);

}  // namespace
