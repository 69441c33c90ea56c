// Telling a stub's platform from its executable header.
#include <gtest/gtest.h>

#include "tests/support/executable_model.h"
#include "tests/support/test_support.h"
#include "tools/stub_platform.h"

using namespace tarnfix_test;

namespace {

// The first bytes of a 64-bit ELF file: class, byte order and machine as given.
bytes elf(uint8_t elf_class, uint8_t byte_order, uint16_t machine)
{
    // Sets the ELF magic, the class at byte 4 (1 is 32-bit, 2 is 64-bit), the byte order at byte 5
    // (1 little, 2 big) and version 1 at byte 6. The machine goes at bytes 18–19, low byte first.
    bytes header(64, 0);
    header[0] = 0x7F, header[1] = 'E', header[2] = 'L', header[3] = 'F';
    header[4] = elf_class, header[5] = byte_order, header[6] = 1;
    header[18] = uint8_t(machine), header[19] = uint8_t(machine >> 8);
    // For a big-endian header the two machine bytes are swapped, so elf(2, 2, 183) stores 0x00
    // 0xB7.
    if (byte_order == 2) std::swap(header[18], header[19]);
    return header;
}

// A DOS header pointing at pe_at, where the PE signature and machine follow; size bytes in all.
bytes pe(uint32_t pe_at, uint16_t machine, size_t size)
{
    bytes file(size, 0);
    file[0] = 'M', file[1] = 'Z';
    // Offset 60 of the DOS header holds the little-endian position of the PE header.
    for (int i = 0; i < 4; ++i) file[60 + i] = uint8_t(pe_at >> 8 * i);
    const uint8_t signature[] = {'P', 'E', 0, 0, uint8_t(machine), uint8_t(machine >> 8)};
    // Signature bytes that fall past size are dropped. So pe(251, …, 256) keeps only five of the
    // six bytes and loses the machine's high byte, while pe(250, …, 256) just fits.
    for (size_t i = 0; i < sizeof signature && pe_at + i < size; ++i)
        file[pe_at + i] = signature[i];
    return file;
}

bytes cut(bytes file, size_t size)
{
    file.resize(size);
    return file;
}

struct header_case {
    const char* name;
    bytes file;
    const char* platform;  // null: none
};

TEST(StubPlatform, IsToldFromTheExecutableHeader)
{
    bytes no_signature = pe(128, 0x014C, 256);
    // Replaces the 'E' of "PE" at pe_at + 1.
    no_signature[129] = 'X';
    // In the offset near 4 GiB case, the loop in pe writes nothing past the 256 bytes, so only the
    // offset field points out of range.
    const header_case cases[] = {
        {"ELF x86-64", elf(2, 1, 62), "linux-x86_64"},
        {"ELF aarch64", elf(2, 1, 183), "linux-aarch64"},
        {"PE i386", pe(128, 0x014C, 256), "windows"},
        {"PE amd64", pe(128, 0x8664, 256), "windows-x86_64"},
        {"PE header in the last six bytes", pe(250, 0x014C, 256), "windows"},
        {"ELF i386", elf(1, 1, 3), nullptr},
        {"ELF 32-bit with an x86-64 machine", elf(1, 1, 62), nullptr},
        {"ELF big-endian aarch64", elf(2, 2, 183), nullptr},
        {"ELF RISC-V", elf(2, 1, 243), nullptr},
        {"ELF cut inside the machine", cut(elf(2, 1, 62), 19), nullptr},
        {"PE ARM64", pe(128, 0xAA64, 256), nullptr},
        {"PE without its signature", no_signature, nullptr},
        {"PE machine cut off", pe(251, 0x014C, 256), nullptr},
        {"PE header past the end", pe(4096, 0x014C, 256), nullptr},
        {"PE header offset near 4 GiB", pe(0xFFFFFFFE, 0x014C, 256), nullptr},
        {"DOS header cut short", cut(pe(128, 0x014C, 256), 63), nullptr},
        {"text", to_bytes("#!/bin/sh\necho not a program\n"), nullptr},
        {"empty", {}, nullptr},
    };
    for (const header_case& test : cases) {
        const stub_platform* platform = identify_stub_platform(test.file.data(), test.file.size());
        if (test.platform) {
            ASSERT_NE(platform, nullptr) << test.name;
            EXPECT_STREQ(platform->name, test.platform) << test.name;
        } else {
            EXPECT_EQ(platform, nullptr) << test.name << ": " << platform->name;
        }
    }
}

// Each platform's name finds it back, and its stub carries the name its builds give it.
TEST(StubPlatform, NamesFindThePlatforms)
{
    size_t count = 0;
    // Returns the table of platforms and its length through count; the names must come back in the
    // order listed below.
    const stub_platform* platforms = stub_platforms(&count);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        names.push_back(platforms[i].name);
        // Looking a platform up by its own name must return a pointer to that same table entry.
        EXPECT_EQ(find_stub_platform(platforms[i].name), &platforms[i]);
        EXPECT_STREQ(platforms[i].stub_name,
                     platforms[i].windows ? "tarnfix-stub.exe" : "tarnfix-stub");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"linux-x86_64", "linux-aarch64", "windows",
                                               "windows-x86_64"}));
    EXPECT_EQ(find_stub_platform("windows64"), nullptr);
    // Lookup matches the exact name only: case or wording that differs finds nothing.
    EXPECT_EQ(find_stub_platform("Linux-x86_64"), nullptr);
    EXPECT_EQ(find_stub_platform(""), nullptr);
}

// The built stub is a whole program; cut at any point it is not, by the check and by the model.
TEST(StubPlatform, AStubCutAnywhereIsNotWhole)
{
    // Reads the real stub build and expects both check_whole_executable and the model to accept it
    // whole.
    const bytes stub = read_file(stub_path());
    ASSERT_EQ(check_whole_executable(stub.data(), stub.size()), nullptr);
    EXPECT_TRUE(tarnfix_model::model_whole_executable(stub));
    // Steps by 61 while length + 64 < size, then by 1, so every cut near the end is tried. For a
    // 1000-byte file this goes 0, 61, …, 915, 976 and then each length from 977 to 999.
    for (size_t length = 0; length < stub.size(); length += length + 64 < stub.size() ? 61 : 1) {
        const bytes cut(stub.begin(), stub.begin() + long(length));
        EXPECT_NE(check_whole_executable(cut.data(), cut.size()), nullptr) << length;
        EXPECT_FALSE(tarnfix_model::model_whole_executable(cut)) << length;
    }
}

}  // namespace
