// The executable model: every header field read through one bounds-checked reader, every part the
// headers name listed first and measured against the file at the end.
#include "tests/support/executable_model.h"

namespace tarnfix_model {

namespace {

// A little-endian field of width bytes at offset, or false when the file is too short for it.
bool field(const std::vector<uint8_t>& file, uint64_t offset, unsigned width, uint64_t* value)
{
    // Comparing the offset first keeps the subtraction from wrapping, so an offset near 2^64 is
    // refused instead of read.
    if (offset > file.size() || file.size() - offset < width) return false;
    *value = 0;
    for (unsigned i = 0; i < width; ++i) *value |= uint64_t{file[offset + i]} << (8 * i);
    return true;
}

// Accepts only 64-bit (class 2), little-endian (order 1) ELF files with the standard machine
// numbers for x86-64 (62) or AArch64 (183).
bool elf_claims(const std::vector<uint8_t>& file, executable_claims* claims)
{
    uint64_t file_class, byte_order, machine;
    if (!field(file, 4, 1, &file_class) || !field(file, 5, 1, &byte_order) ||
        !field(file, 18, 2, &machine) || file_class != 2 || byte_order != 1 ||
        (machine != 62 && machine != 183))
        return false;
    claims->stretches.push_back({0, 64});
    uint64_t phoff, phentsize, phnum, shoff, shentsize, shnum;
    if (!field(file, 32, 8, &phoff) || !field(file, 54, 2, &phentsize) ||
        !field(file, 56, 2, &phnum) || !field(file, 40, 8, &shoff) ||
        !field(file, 58, 2, &shentsize) || !field(file, 60, 2, &shnum))
        return true;  // the header's own stretch already lies outside
    // A program header table is required, and 56 is the entry size of 64-bit ELF.
    if (phnum == 0 || phentsize != 56) return false;
    claims->stretches.push_back({phoff, phnum * 56});
    for (uint64_t i = 0; i < phnum; ++i) {
        uint64_t offset, length;
        // Each program header's file offset is at +8 and its file size at +32. A table reaching
        // past the file has already been claimed, so returning true still fails the final check.
        if (!field(file, phoff + i * 56 + 8, 8, &offset) ||
            !field(file, phoff + i * 56 + 32, 8, &length))
            return true;
        claims->stretches.push_back({offset, length});
    }
    // A file without a section table is still whole; only a table that is present needs the right
    // entry size.
    if (shnum == 0) return true;
    if (shentsize != 64) return false;
    claims->stretches.push_back({shoff, shnum * 64});
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t type, offset, length;
        if (!field(file, shoff + i * 64 + 4, 4, &type) ||
            !field(file, shoff + i * 64 + 24, 8, &offset) ||
            !field(file, shoff + i * 64 + 32, 8, &length))
            return true;
        // Types 0 (SHT_NULL) and 8 (SHT_NOBITS) hold no bytes in the file, so their offsets are
        // not claimed.
        if (type != 0 && type != 8) claims->stretches.push_back({offset, length});
    }
    return true;
}

bool pe_claims(const std::vector<uint8_t>& file, executable_claims* claims)
{
    uint64_t pe, signature, machine;
    // The PE header's offset is at 60. "PE\0\0" read little-endian is 0x4550. The machines
    // accepted are i386 (0x014C) and x86-64 (0x8664).
    if (!field(file, 60, 4, &pe) || !field(file, pe, 4, &signature) || signature != 0x4550 ||
        !field(file, pe + 4, 2, &machine) || (machine != 0x014C && machine != 0x8664))
        return false;
    // The signature and the 20-byte COFF header that follows it.
    claims->stretches.push_back({pe, 24});
    uint64_t sections, optional_size, symbols, symbol_count;
    if (!field(file, pe + 6, 2, &sections) || !field(file, pe + 20, 2, &optional_size) ||
        !field(file, pe + 12, 4, &symbols) || !field(file, pe + 16, 4, &symbol_count))
        return true;
    // At least 64 bytes, so that the headers' size field at +60 lies inside the optional header.
    if (optional_size < 64) return false;
    const uint64_t optional = pe + 24;
    claims->stretches.push_back({optional, optional_size});
    uint64_t headers_size;
    if (!field(file, optional + 60, 4, &headers_size)) return true;
    claims->stretches.push_back({0, headers_size});
    if (sections == 0) return false;
    const uint64_t table = optional + optional_size;
    // The section table follows the optional header, 40 bytes per entry, with the raw size at +16
    // and the raw offset at +20.
    claims->stretches.push_back({table, sections * 40});
    for (uint64_t i = 0; i < sections; ++i) {
        uint64_t raw_size, raw_offset;
        if (!field(file, table + i * 40 + 16, 4, &raw_size) ||
            !field(file, table + i * 40 + 20, 4, &raw_offset))
            return true;
        claims->stretches.push_back({raw_offset, raw_size});
    }
    // The COFF symbol table is 18 bytes per symbol, followed by the string table's 4-byte length
    // field.
    if (symbols != 0) claims->stretches.push_back({symbols, symbol_count * 18 + 4});
    return true;
}

}  // namespace

executable_claims claims_of_executable(const std::vector<uint8_t>& file)
{
    executable_claims claims = {false, {}};
    const bool elf =
        file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F';
    // A file starting with the ELF magic is never also tried as PE.
    const bool pe = !elf && file.size() >= 2 && file[0] == 'M' && file[1] == 'Z';
    if (elf) claims.recognised = elf_claims(file, &claims);
    if (pe) claims.recognised = pe_claims(file, &claims);
    return claims;
}

bool model_whole_executable(const std::vector<uint8_t>& file)
{
    const executable_claims claims = claims_of_executable(file);
    if (!claims.recognised) return false;
    // Written as a subtraction so that a huge offset plus length cannot wrap around to pass.
    for (const claimed_stretch& stretch : claims.stretches)
        if (stretch.offset > file.size() || stretch.length > file.size() - stretch.offset)
            return false;
    return true;
}

}  // namespace tarnfix_model
