// The stub's inflate against zlib's on a ~4 MiB payload shaped like a patch of a million tiny
// actions (a varint, then a byte or a few, as a BPS of scattered edits is), deflated at level 9;
// or on FILE's bytes. Prints output MB/s, best of REPEATS runs.
// Usage: inflate_bench [REPEATS] [FILE]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/inflate.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes tiny_actions_payload()
{
    bytes data;
    uint32_t state = 1;
    const auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 16; };
    for (int i = 0; i < 1000000; ++i) {
        uint32_t gap = next() % 600;
        do {
            data.push_back(static_cast<uint8_t>(gap & 0x7F) | (gap < 0x80 ? 0x80 : 0));
            gap >>= 7;
        } while (gap != 0);
        const uint32_t count = 1 + next() % 3;
        for (uint32_t k = 0; k < count; ++k) data.push_back(static_cast<uint8_t>(next() % 16));
    }
    return data;
}

bytes read_file(const char* path)
{
    bytes data;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return data;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        data.insert(data.end(), chunk, chunk + got);
    std::fclose(file);
    return data;
}

template <typename Run>
double best_seconds(int repeats, Run run)
{
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) {
            std::fprintf(stderr, "inflate_bench: a run failed\n");
            std::exit(1);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
    const bytes data = argc > 2 ? read_file(argv[2]) : tiny_actions_payload();
    uLongf packed_size = compressBound(static_cast<uLong>(data.size()));
    bytes packed(packed_size);
    if (compress2(packed.data(), &packed_size, data.data(), static_cast<uLong>(data.size()), 9) !=
        Z_OK)
        return 1;
    packed.resize(packed_size);
    bytes out(data.size());
    const double mib = static_cast<double>(data.size()) / 1e6;
    std::printf("payload: %zu bytes, deflated to %zu\n", data.size(), packed.size());
    const double ours = best_seconds(repeats, [&] {
        return inflate_zlib(packed.data(), packed.size(), out.data(), out.size()) == 1 &&
               out == data;
    });
    std::printf("inflate_zlib: %8.1f MB/s\n", mib / ours);
    const double theirs = best_seconds(repeats, [&] {
        uLongf size = static_cast<uLongf>(out.size());
        return uncompress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size())) ==
                   Z_OK &&
               out == data;
    });
    std::printf("zlib:         %8.1f MB/s\n", mib / theirs);
    return 0;
}
