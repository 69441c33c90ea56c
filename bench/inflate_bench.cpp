// The stub's inflate against zlib's on a ~4 MiB payload shaped like the T1 workload's patch (a
// million tiny actions), deflated at level 9 as the builder stores it; or on FILE's bytes. Prints
// output MB/s, best of REPEATS runs. Usage: inflate_bench [REPEATS] [FILE]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/inflate.h"

namespace {

using bytes = std::vector<uint8_t>;

void put_number(bytes* data, uint64_t number)  // BPS's variable-length number
{
    for (;;) {
        const auto low = static_cast<uint8_t>(number & 0x7F);
        number >>= 7;
        if (number == 0) {
            data->push_back(low | 0x80);
            return;
        }
        data->push_back(low);
        --number;
    }
}

// As the T1 workload's patch body: SourceCopy actions of 16 bytes, each from a place within
// 64 KiB of its own, so each a constant byte and a signed offset of up to 128 KiB.
bytes tiny_actions_payload()
{
    bytes data;
    uint32_t state = 1;
    for (int i = 0; i < 1000000; ++i) {
        state = state * 1103515245u + 12345u;
        put_number(&data, (16 - 1) << 2 | 2);
        const int64_t offset = static_cast<int64_t>(state >> 14) - (1 << 17);
        put_number(&data, static_cast<uint64_t>(offset < 0 ? -offset : offset) << 1 |
                              (offset < 0 ? 1 : 0));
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
