// CRC-32's speed on each path: zlib's crc32_z, the tables alone (crc32_portable), and crc32_update
// (the processor's own instructions where it has them), over 16 MiB already in memory, best of
// REPEATS runs; and over a file read through in 256 KiB chunks, against reading it alone.
// Usage: crc_bench [REPEATS] [FILE]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "engine/checksum.h"
#include "platform/platform_crc32.h"

namespace {

using crc_function = uint32_t (*)(uint32_t crc, const uint8_t* at, size_t length);

struct way {
    const char* name;
    crc_function crc;
};

uint32_t zlib_crc(uint32_t crc, const uint8_t* at, size_t length)
{
    return static_cast<uint32_t>(crc32_z(crc, at, length));
}

uint32_t table_crc(uint32_t crc, const uint8_t* at, size_t length)
{
    return crc32_portable(crc, at, length);
}

uint32_t chosen_crc(uint32_t crc, const uint8_t* at, size_t length)
{
    return crc32_update(crc, at, length);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// MB/s over the buffer, best of repeats; *crc gets the CRC-32, to be compared across the ways.
double in_memory(const way& method, const std::vector<uint8_t>& buffer, int repeats, uint32_t* crc)
{
    double best = 0;
    for (int run = 0; run < repeats; ++run) {
        const auto start = std::chrono::steady_clock::now();
        *crc = method.crc(0, buffer.data(), buffer.size());
        const double rate = static_cast<double>(buffer.size()) / seconds_since(start) / 1e6;
        if (rate > best) best = rate;
    }
    return best;
}

// MB/s reading path through in chunks, each checksummed by method (none: read alone); best of
// repeats.
double through_file(const char* path, const way* method, int repeats, uint32_t* crc)
{
    std::vector<uint8_t> chunk(256 << 10);
    double best = 0;
    for (int run = 0; run < repeats; ++run) {
        const int fd = open(path, O_RDONLY);
        if (fd < 0) return 0;
        const auto start = std::chrono::steady_clock::now();
        uint64_t total = 0;
        uint32_t running = 0;
        for (ssize_t got; (got = read(fd, chunk.data(), chunk.size())) > 0;) {
            if (method) running = method->crc(running, chunk.data(), static_cast<size_t>(got));
            total += static_cast<uint64_t>(got);
        }
        const double rate = static_cast<double>(total) / seconds_since(start) / 1e6;
        close(fd);
        if (rate > best) best = rate;
        *crc = running;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? atoi(argv[1]) : 5;
    const char* file = argc > 2 ? argv[2] : nullptr;
    const char* instructions = platform_crc32_instructions();
    const way ways[] = {{"zlib crc32_z", zlib_crc},
                        {"tables (crc32_portable)", table_crc},
                        {instructions ? instructions : "crc32_update (tables)", chosen_crc}};
    std::vector<uint8_t> buffer(16 << 20);
    uint32_t x = 1;
    for (auto& b : buffer) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    printf("| path | 16 MiB in memory, MB/s |%s\n",
           file ? " the file read and checksummed, MB/s |" : "");
    printf("|---|---|%s\n", file ? "---|" : "");
    if (file) {
        uint32_t ignored = 0;
        printf("| read alone | | %.0f |\n", through_file(file, nullptr, repeats, &ignored));
    }
    for (const way& method : ways) {
        uint32_t crc = 0;
        const double memory = in_memory(method, buffer, repeats, &crc);
        printf("| %s | %.0f (%08X) |", method.name, memory, crc);
        if (file) {
            uint32_t file_crc = 0;
            const double rate = through_file(file, &method, repeats, &file_crc);
            printf(" %.0f (%08X) |", rate, file_crc);
        }
        printf("\n");
    }
    return 0;
}
