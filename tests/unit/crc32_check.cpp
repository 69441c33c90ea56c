// CRC-32 on each of its paths against zlib's, the independent model: the processor's own (where it
// has one), the tables alone, and what crc32_update chooses; and the joining of pieces. A program
// of its own rather than a GoogleTest suite, so that every build makes it, the Windows and aarch64
// ones included, and the suite runs it under Wine and qemu (tests/e2e/crc32_platforms_test.cpp).
// Prints the processor's path it took and each mismatch; exits 0 when there is none.
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "engine/checksum.h"
#include "platform/platform_crc32.h"

namespace {

std::vector<uint8_t> pseudo_random(size_t size)
{
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

// zlib's CRC-32 over any length, in pieces its 32-bit length type takes.
uint32_t model_crc(uint32_t crc, const uint8_t* at, size_t length)
{
    constexpr size_t STEP = size_t{1} << 30;
    for (; length > STEP; length -= STEP, at += STEP)
        crc = static_cast<uint32_t>(crc32(crc, at, static_cast<uInt>(STEP)));
    return static_cast<uint32_t>(crc32(crc, at, static_cast<uInt>(length)));
}

// The processor's path over a prefix, the tables over the rest, checked each on its own.
uint32_t processor_then_tables(uint32_t crc, const uint8_t* at, size_t length, int* failures)
{
    uint32_t moved = crc;
    const size_t taken = platform_crc32_prefix(&moved, at, length);
    if (taken > length || moved != model_crc(crc, at, taken)) {
        ++*failures;
        printf("processor's path: length %zu, took %zu, CRC-32 %08X, zlib's %08X\n", length, taken,
               moved, model_crc(crc, at, taken));
    }
    return crc32_portable(moved, at + taken, length - taken);
}

struct path {
    const char* name;
    uint32_t (*crc)(uint32_t crc, const uint8_t* at, size_t length, int* failures);
};

uint32_t chosen(uint32_t crc, const uint8_t* at, size_t length, int*)
{
    return crc32_update(crc, at, length);
}

uint32_t tables_alone(uint32_t crc, const uint8_t* at, size_t length, int*)
{
    return crc32_portable(crc, at, length);
}

const path PATHS[] = {
    {"crc32_update", chosen},
    {"crc32_portable", tables_alone},
    {"processor, then tables", processor_then_tables},
};

// Every length to 300 and a few long ones, at every start alignment 0..15, from a zero CRC and
// from one under way.
int check_lengths(const std::vector<uint8_t>& data)
{
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 300; ++length) lengths.push_back(length);
    for (size_t length : {1023, 1024, 4096 + 15, 65536 + 48, (1 << 20) + 7, (3 << 20) + 64})
        lengths.push_back(length);
    int failures = 0;
    for (const path& way : PATHS)
        for (size_t start = 0; start < 16; ++start)
            for (size_t length : lengths)
                for (uint32_t before : {0u, 0xCBF43926u}) {
                    const uint32_t expected = model_crc(before, data.data() + start, length);
                    const uint32_t got = way.crc(before, data.data() + start, length, &failures);
                    if (got == expected) continue;
                    if (++failures <= 20)
                        printf("%s: start %zu, length %zu, from %08X: %08X, zlib's %08X\n",
                               way.name, start, length, before, got, expected);
                }
    return failures;
}

// Pieces joined as zlib joins them, and the whole's CRC-32 from any split.
int check_joining(const std::vector<uint8_t>& data)
{
    int failures = 0;
    const uint32_t whole = model_crc(0, data.data(), 70000);
    for (size_t split : {0, 1, 15, 16, 17, 300, 4096, 65535, 69999, 70000}) {
        const uint32_t first = crc32_update(0, data.data(), split);
        const uint32_t second = crc32_update(0, data.data() + split, 70000 - split);
        if (crc32_joined(first, second, 70000 - split) != whole) {
            ++failures;
            printf("joined at %zu: %08X, the whole's %08X\n", split,
                   crc32_joined(first, second, 70000 - split), whole);
        }
    }
    // Lengths zlib's own joining takes everywhere (its length type is 32 bits on Windows)...
    const uint64_t lengths[] = {0, 1, 3, 8, 1000, uint64_t{1} << 30, 0x7FFFFFFF};
    for (uint64_t length : lengths)
        for (uint32_t first : {0u, 0xCBF43926u, 0xFFFFFFFFu}) {
            const uint32_t expected = static_cast<uint32_t>(
                crc32_combine(first, 0x1234ABCDu, static_cast<z_off_t>(length)));
            if (crc32_joined(first, 0x1234ABCDu, length) == expected) continue;
            ++failures;
            printf("joined over %llu bytes from %08X: %08X, zlib's %08X\n",
                   static_cast<unsigned long long>(length), first,
                   crc32_joined(first, 0x1234ABCDu, length), expected);
        }
    // ...and longer ones, built from those: moving past a+b bytes is moving past a, then b.
    const uint64_t parts[][2] = {{0x7FFFFFFF, 0x7FFFFFFF},
                                 {uint64_t{5} << 32, 12345},
                                 {uint64_t{1} << 40, (uint64_t{1} << 40) + 3}};
    for (const auto& part : parts) {
        const uint32_t stepwise = crc32_joined(crc32_joined(0xCBF43926u, 0, part[0]), 7, part[1]);
        if (crc32_joined(0xCBF43926u, 7, part[0] + part[1]) == stepwise) continue;
        ++failures;
        printf("joined over %llu + %llu bytes: differs from the two steps\n",
               static_cast<unsigned long long>(part[0]), static_cast<unsigned long long>(part[1]));
    }
    return failures;
}

}  // namespace

int main()
{
    const char* instructions = platform_crc32_instructions();
    printf("processor's path: %s\n", instructions ? instructions : "none");
    const std::vector<uint8_t> data = pseudo_random((3 << 20) + 64 + 16);
    const int failures = check_lengths(data) + check_joining(data);
    printf("%s\n", failures == 0 ? "every CRC-32 is zlib's" : "CRC-32 MISMATCHES");
    return failures == 0 ? 0 : 1;
}
