// Platforms of stubs, and telling them from an executable's header.
#include "tools/stub_platform.h"

namespace {

constexpr uint16_t ELF_MACHINE_X86_64 = 62;
constexpr uint16_t ELF_MACHINE_AARCH64 = 183;
constexpr uint16_t PE_MACHINE_I386 = 0x014C;
constexpr uint16_t PE_MACHINE_AMD64 = 0x8664;

// The 32-bit Windows stub is the one to ship; the 64-bit one is the same code, for testing.
const stub_platform PLATFORMS[] = {
    {"linux-x86_64", "tarnfix-stub", false, ELF_MACHINE_X86_64},
    {"linux-aarch64", "tarnfix-stub", false, ELF_MACHINE_AARCH64},
    {"windows", "tarnfix-stub.exe", true, PE_MACHINE_I386},
    {"windows-x86_64", "tarnfix-stub.exe", true, PE_MACHINE_AMD64},
};
constexpr size_t PLATFORM_COUNT = sizeof PLATFORMS / sizeof PLATFORMS[0];

constexpr size_t ELF_CLASS = 4;      // 2 for 64-bit
constexpr size_t ELF_DATA = 5;       // 1 for little-endian
constexpr size_t ELF_MACHINE = 18;   // 2 bytes
constexpr size_t PE_OFFSET_AT = 60;  // 4 bytes: where the PE header starts

uint32_t little_endian(const uint8_t* at, size_t width)
{
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) value = value << 8 | at[i];
    return value;
}

const stub_platform* platform_of(bool windows, uint32_t machine)
{
    for (const stub_platform& platform : PLATFORMS)
        if (platform.windows == windows && platform.machine == machine) return &platform;
    return nullptr;
}

}  // namespace

const stub_platform* stub_platforms(size_t* count)
{
    *count = PLATFORM_COUNT;
    return PLATFORMS;
}

const stub_platform* find_stub_platform(const std::string& name)
{
    for (const stub_platform& platform : PLATFORMS)
        if (name == platform.name) return &platform;
    return nullptr;
}

const stub_platform* identify_stub_platform(const uint8_t* file, size_t size)
{
    // ELF: every platform built for is 64-bit and little-endian.
    if (size >= ELF_MACHINE + 2 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' &&
        file[3] == 'F') {
        if (file[ELF_CLASS] != 2 || file[ELF_DATA] != 1) return nullptr;
        return platform_of(false, little_endian(file + ELF_MACHINE, 2));
    }
    // PE: the DOS header points at the signature, which the machine field follows.
    if (size >= PE_OFFSET_AT + 4 && file[0] == 'M' && file[1] == 'Z') {
        uint32_t pe = little_endian(file + PE_OFFSET_AT, 4);
        if (pe > size || size - pe < 6) return nullptr;
        if (file[pe] != 'P' || file[pe + 1] != 'E' || file[pe + 2] != 0 || file[pe + 3] != 0)
            return nullptr;
        return platform_of(true, little_endian(file + pe + 4, 2));
    }
    return nullptr;
}
