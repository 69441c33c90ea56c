// The builder making patches from two files: tarnfix diff, and make --base --target, on real files.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/bps_model.h"
#include "tests/support/ips_model.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;

namespace {

bytes noise(size_t length, unsigned variant)
{
    std::mt19937 random(variant);
    bytes data(length);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    return data;
}

class Diff : public ::testing::Test {
protected:
    void SetUp() override
    {
        original = noise(100000, 1);
        modified = original;
        modified.insert(modified.begin() + 5000, original.begin() + 60000,
                        original.begin() + 70000);
        modified[80000] ^= 0xFF;
        write_file(at("game.bin"), original);
        write_file(at("modified.bin"), modified);
    }
    run_result tarnfix(const std::vector<std::string>& args)
    {
        return run_program(builder_path(), args);
    }
    std::string at(const std::string& name) const { return folder / name; }
    temporary_folder folder;
    bytes original, modified;
};

TEST_F(Diff, WritesAStandardBpsWithTheMetadataAsked)
{
    for (const std::string& metadata : {std::string(), std::string("<title>Hack</title>")}) {
        std::vector<std::string> args = {"diff", at("game.bin"), at("modified.bin"), "-o",
                                         at("hack.bps")};
        if (!metadata.empty()) args.insert(args.begin() + 1, {"--metadata", metadata});
        const run_result made = tarnfix(args);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(made.err, "");  // no progress where there is no terminal
        const bytes patch = read_file(at("hack.bps"));
        const tarnfix_model::bps_outcome outcome = tarnfix_model::apply_bps_model(patch, original);
        ASSERT_TRUE(outcome.valid);
        EXPECT_EQ(outcome.target, modified);
        EXPECT_LT(patch.size(), 200u);
        // "BPS1", the sizes 100000 and 110000 (3 bytes each), the metadata's size and itself.
        EXPECT_EQ(std::string(patch.begin() + 10, patch.begin() + 11 + long(metadata.size())),
                  std::string(1, char(0x80 | metadata.size())) + metadata);
    }
}

TEST_F(Diff, WritesIpsForAnIpsName)
{
    bytes changed = original;
    changed[10] ^= 1;
    changed.resize(90000);
    write_file(at("cut.bin"), changed);
    const run_result made = tarnfix({"diff", at("game.bin"), at("cut.bin"), "-o", at("cut.IPS")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const bytes patch = read_file(at("cut.IPS"));
    // One record, the end marker and the size the result is cut to.
    ASSERT_EQ(patch, bytes({'P', 'A', 'T', 'C', 'H', 0, 0, 10, 0, 1, changed[10], 'E', 'O', 'F',
                            0x01, 0x5F, 0x90}));
    EXPECT_EQ(tarnfix_model::apply_model(patch, original).result, 1);
}

// Each refusal names its reason and leaves nothing beside the files that were there.
TEST_F(Diff, RefusalsLeaveNoOutput)
{
    write_file(at("copy.bin"), original);
    write_file(at("large.bin"), bytes((16u << 20) + 1, 7));
    struct refusal {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<refusal> refusals = {
        {{"diff", at("game.bin"), at("copy.bin"), "-o", at("out.bps")},
         "tarnfix: " + at("copy.bin") + ": identical to " + at("game.bin") +
             ": there is nothing to patch\n"},
        {{"diff", at("game.bin"), at("missing.bin"), "-o", at("out.bps")},
         "tarnfix: " + at("missing.bin") +
             ": not found, not a regular file, or cannot be opened for reading\n"},
        {{"diff", at("game.bin"), folder.path(), "-o", at("out.bps")},
         "tarnfix: " + folder.path() +
             ": not found, not a regular file, or cannot be opened for reading\n"},
        {{"diff", at("game.bin"), at("large.bin"), "-o", at("out.ips")},
         "tarnfix: " + at("large.bin") +
             ": the result is larger than the 16 MiB an IPS patch can reach (a .bps name makes "
             "BPS)\n"},
        {{"make", "--base", at("game.bin"), "--target", at("copy.bin"), "-o", at("out")},
         "tarnfix: " + at("copy.bin") + ": identical to " + at("game.bin") +
             ": there is nothing to patch\n"},
        {{"make", "--base", at("game.bin"), "--target", at("missing.bin"), "-o", at("out")},
         "tarnfix: " + at("missing.bin") +
             ": not found, not a regular file, or cannot be opened for reading\n"},
    };
    const std::set<std::string> before = folder_entries(folder.path());
    for (const refusal& each : refusals) {
        const run_result refused = tarnfix(each.args);
        EXPECT_EQ(refused.exit_code, 1) << each.args[0];
        EXPECT_EQ(refused.err, each.reason);
        EXPECT_EQ(folder_entries(folder.path()), before);
    }
}

TEST_F(Diff, UsageErrors)
{
    const std::vector<std::vector<std::string>> wrong = {
        {"diff", at("game.bin"), "-o", at("out.bps")},
        {"diff", at("game.bin"), at("modified.bin")},
        {"diff", "--metadata", "x", at("game.bin"), at("modified.bin"), "-o", at("out.ips")},
        {"make", "--target", at("modified.bin"), "-o", at("out")},
        {"make", "--base", at("game.bin"), "--target", at("modified.bin"), "-o", at("out"),
         at("hack.bps")},
        {"make", "--metadata", "x", "-o", at("out"), at("hack.bps")},
    };
    for (const std::vector<std::string>& args : wrong) {
        const run_result refused = tarnfix(args);
        EXPECT_EQ(refused.exit_code, 2) << args[1] << " " << args[2];
        EXPECT_FALSE(file_present(at("out")));
        EXPECT_FALSE(file_present(at("out.bps")));
        EXPECT_FALSE(file_present(at("out.ips")));
    }
}

// One step from the two files to a self-patching file, which makes the modified file from the
// original and refuses any other.
TEST_F(Diff, MakeFromTheTwoFilesPatchesTheOriginal)
{
    const run_result made = tarnfix({"make", "--comment", "Hack 1.0", "--base", at("game.bin"),
                                     "--target", at("modified.bin"), "-o", at("hack")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.err, "");
    const run_result info = tarnfix({"info", at("hack")});
    EXPECT_NE(info.out.find("format: BPS\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("source: 100000 bytes, CRC32 " + hex32(reference_crc32(original))),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("metadata: none\n"), std::string::npos) << info.out;

    const run_result run = run_program(at("hack"), {at("game.bin")});
    EXPECT_NE(run.out.find("\rOK\r\n"), std::string::npos) << run.out;
    EXPECT_EQ(read_file(at("hack.bin")), modified);

    write_file(at("other.dat"), noise(100000, 2));
    const run_result refused = run_program(at("hack"), {at("other.dat")});
    EXPECT_NE(refused.out.find("ERROR : Not the file this patch is for"), std::string::npos)
        << refused.out;
    EXPECT_FALSE(file_present(at("hack.dat")));
}

}  // namespace
