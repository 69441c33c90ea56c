// CRC-32 on each of its paths against zlib's in the Windows build under Wine and the aarch64 one
// under qemu (tests/unit/crc32_check.cpp; the suite runs this build's own as crc32_check). Each
// must take the processor's own path there as well as the tables, so that both are checked.
#include <gtest/gtest.h>

#include "tests/e2e/stub_flavours.h"

using namespace tarnfix_test;

namespace {

void expect_every_path_checked(const run_result& run)
{
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("every CRC-32 is zlib's"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("processor's path: none"), std::string::npos)
        << "only the tables were checked: " << run.out;
}

TEST(Crc32Platforms, WindowsBuildUnderWine)
{
    std::string bin;
    std::string wine;
    if (!windows_programs(&bin, &wine)) GTEST_SKIP() << "no Windows build or no Wine";
    expect_every_path_checked(run_program(wine, {bin + "/tarnfix_crc32_check.exe"}));
}

TEST(Crc32Platforms, Aarch64BuildUnderQemu)
{
    std::string bin;
    std::string qemu;
    if (!aarch64_programs(&bin, &qemu)) GTEST_SKIP() << "no aarch64 build or no qemu-aarch64";
    const std::string program = bin + "/tarnfix_crc32_check";
    std::vector<std::string> words;
    expect_every_path_checked(run_program(under_qemu(program, {}, "", &words), words));
}

}  // namespace
