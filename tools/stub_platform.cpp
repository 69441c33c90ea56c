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

// Reads width bytes from the last down to the first, shifting each in below the ones before, so
// width must be at most 4; for the bytes 0x4C 0x01 with width 2 it gives 0x01, then 0x0100 | 0x4C
// = 0x014C.
uint32_t little_endian(const uint8_t* at, size_t width)
{
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) value = value << 8 | at[i];
    return value;
}

// The lower half is at at and the upper half at at + 4, so 64-bit offsets in ELF headers read
// whole.
uint64_t little_endian64(const uint8_t* at)
{
    return uint64_t{little_endian(at + 4, 4)} << 32 | little_endian(at, 4);
}

// 1 when count entries of entry_size bytes from offset lie inside a file of size bytes.
bool table_inside(uint64_t offset, uint64_t count, uint64_t entry_size, uint64_t size)
{
    // Dividing the room left by entry_size, rather than multiplying count by it, cannot overflow
    // with counts and offsets taken from the file; for offset 64, 3 entries of 56 and size 200 the
    // room holds 136 / 56 = 2 entries, so it fails.
    return offset <= size && count <= (size - offset) / entry_size;
}

bool range_inside(uint64_t offset, uint64_t length, uint64_t size)
{
    // offset is checked first, so size - offset cannot wrap; comparing length with the room left
    // avoids offset + length wrapping when both come from the file.
    return offset <= size && length <= size - offset;
}

// The 64-bit ELF header's fields and its tables' entries.
constexpr size_t ELF_HEADER_SIZE = 64;
constexpr size_t ELF_PROGRAM_HEADERS_AT = 32, ELF_SECTIONS_AT = 40;
constexpr size_t ELF_PROGRAM_HEADER_SIZE_AT = 54, ELF_PROGRAM_HEADER_COUNT_AT = 56;
constexpr size_t ELF_SECTION_SIZE_AT = 58, ELF_SECTION_COUNT_AT = 60;
constexpr uint64_t ELF_PROGRAM_HEADER_SIZE = 56, ELF_SECTION_HEADER_SIZE = 64;
constexpr size_t ELF_SEGMENT_OFFSET_AT = 8, ELF_SEGMENT_FILE_SIZE_AT = 32;
constexpr size_t ELF_SECTION_TYPE_AT = 4, ELF_SECTION_OFFSET_AT = 24, ELF_SECTION_LENGTH_AT = 32;
constexpr uint32_t ELF_SECTION_EMPTY = 0, ELF_SECTION_NO_BITS = 8;

// Expects a 64-bit little-endian image, as identify_stub_platform has already checked, and reads
// no header field before the size check on the next line.
const char* check_whole_elf(const uint8_t* file, size_t size)
{
    if (size < ELF_HEADER_SIZE) return "its ELF header is cut short";
    // The program header table is required and its entry size must be exactly 56; a count of zero
    // or any other size fails before the table is bounded.
    const uint64_t segments = little_endian64(file + ELF_PROGRAM_HEADERS_AT);
    const uint32_t segment_count = little_endian(file + ELF_PROGRAM_HEADER_COUNT_AT, 2);
    if (segment_count == 0 ||
        little_endian(file + ELF_PROGRAM_HEADER_SIZE_AT, 2) != ELF_PROGRAM_HEADER_SIZE)
        return "its ELF header names no program headers";
    if (!table_inside(segments, segment_count, ELF_PROGRAM_HEADER_SIZE, size))
        return "its program headers lie past its end";
    for (uint32_t i = 0; i < segment_count; ++i) {
        // table_inside above guarantees that every entry read here lies inside the file.
        const uint8_t* segment = file + segments + i * ELF_PROGRAM_HEADER_SIZE;
        if (!range_inside(little_endian64(segment + ELF_SEGMENT_OFFSET_AT),
                          little_endian64(segment + ELF_SEGMENT_FILE_SIZE_AT), size))
            return "a segment of its code or data lies past its end";
    }
    const uint64_t sections = little_endian64(file + ELF_SECTIONS_AT);
    const uint32_t section_count = little_endian(file + ELF_SECTION_COUNT_AT, 2);
    // Without section headers, their offset and entry size are never looked at, and the file
    // passes on its segments alone.
    if (section_count == 0) return nullptr;
    if (little_endian(file + ELF_SECTION_SIZE_AT, 2) != ELF_SECTION_HEADER_SIZE ||
        !table_inside(sections, section_count, ELF_SECTION_HEADER_SIZE, size))
        return "its section headers lie past its end";
    for (uint32_t i = 0; i < section_count; ++i) {
        const uint8_t* section = file + sections + i * ELF_SECTION_HEADER_SIZE;
        const uint32_t type = little_endian(section + ELF_SECTION_TYPE_AT, 4);
        // Entries of these two types place no bytes in the file, so their offset and length are
        // not bounded.
        if (type == ELF_SECTION_EMPTY || type == ELF_SECTION_NO_BITS) continue;
        if (!range_inside(little_endian64(section + ELF_SECTION_OFFSET_AT),
                          little_endian64(section + ELF_SECTION_LENGTH_AT), size))
            return "a section lies past its end";
    }
    return nullptr;
}

// The PE header's fields, from the signature on, and a section table entry's.
constexpr size_t PE_SECTION_COUNT_AT = 6, PE_OPTIONAL_SIZE_AT = 20, PE_OPTIONAL_AT = 24;
constexpr size_t PE_SYMBOLS_AT = 12, PE_SYMBOL_COUNT_AT = 16;
constexpr size_t PE_HEADERS_SIZE_AT = 60;  // in the optional header, for PE32 and PE32+ alike
constexpr uint64_t PE_SECTION_SIZE = 40, PE_SYMBOL_SIZE = 18, PE_STRING_TABLE_LENGTH = 4;
constexpr size_t PE_RAW_SIZE_AT = 16, PE_RAW_OFFSET_AT = 20;

// Reads the offset at 60 unchecked, relying on check_whole_executable having identified a PE
// image, which needs at least 64 bytes; the range check then makes the 24 bytes from the signature
// readable.
const char* check_whole_pe(const uint8_t* file, size_t size)
{
    const uint32_t pe = little_endian(file + PE_OFFSET_AT, 4);
    if (!range_inside(pe, PE_OPTIONAL_AT, size)) return "its PE header is cut short";
    const uint8_t* header = file + pe;
    const uint32_t optional_size = little_endian(header + PE_OPTIONAL_SIZE_AT, 2);
    const uint64_t optional = uint64_t{pe} + PE_OPTIONAL_AT;
    // The optional header must reach the 4-byte headers-size field at 60; the range check keeps
    // every later read of it inside the file.
    if (optional_size < PE_HEADERS_SIZE_AT + 4 || !range_inside(optional, optional_size, size))
        return "its PE optional header is cut short";
    if (little_endian(file + optional + PE_HEADERS_SIZE_AT, 4) > size)
        return "its PE headers lie past its end";
    // The section table starts right after the optional header, whose size the COFF header gives.
    const uint64_t sections = optional + optional_size;
    const uint32_t section_count = little_endian(header + PE_SECTION_COUNT_AT, 2);
    if (section_count == 0 || !table_inside(sections, section_count, PE_SECTION_SIZE, size))
        return "its section table lies past its end";
    for (uint32_t i = 0; i < section_count; ++i) {
        const uint8_t* section = file + sections + i * PE_SECTION_SIZE;
        if (!range_inside(little_endian(section + PE_RAW_OFFSET_AT, 4),
                          little_endian(section + PE_RAW_SIZE_AT, 4), size))
            return "a section lies past its end";
    }
    // Symbols, where a build kept them, end the file with their string table.
    const uint32_t symbols = little_endian(header + PE_SYMBOLS_AT, 4);
    const uint32_t symbol_count = little_endian(header + PE_SYMBOL_COUNT_AT, 4);
    // PE_SYMBOL_SIZE is 64-bit, so the product cannot wrap; for 100 symbols the range is 1800
    // bytes plus the 4-byte length that opens the string table.
    if (symbols != 0 &&
        !range_inside(symbols, symbol_count * PE_SYMBOL_SIZE + PE_STRING_TABLE_LENGTH, size))
        return "its symbol table lies past its end";
    return nullptr;
}

// Matching on the windows flag as well keeps an ELF machine value from picking a PE row, and the
// reverse.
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

// The comparison is exact and case-sensitive; "web" is not in the table and is handled by the
// caller.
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
        // pe > size is tested first so size - pe cannot wrap; 6 bytes cover the 4-byte signature
        // and the 2-byte machine field.
        if (pe > size || size - pe < 6) return nullptr;
        if (file[pe] != 'P' || file[pe + 1] != 'E' || file[pe + 2] != 0 || file[pe + 3] != 0)
            return nullptr;
        return platform_of(true, little_endian(file + pe + 4, 2));
    }
    return nullptr;
}

const char* check_whole_executable(const uint8_t* file, size_t size)
{
    const stub_platform* platform = identify_stub_platform(file, size);
    if (!platform) return "not a program of a platform tarnfix makes files for";
    // Identification comes first, so each check runs only on a header of its own kind.
    return platform->windows ? check_whole_pe(file, size) : check_whole_elf(file, size);
}
