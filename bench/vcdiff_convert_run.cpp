// The builder's VCDIFF conversion on its own, for the benchmark: reads BASE and PATCH, converts the
// patch into BPS as the builder does (the base's CRC-32 included) and writes it to OUTPUT. Prints
// the target's size and CRC-32, or the problem (exit status 1). Usage: vcdiff_convert_run BASE
// PATCH OUTPUT
#include <cstdio>
#include <vector>

#include "engine/checksum.h"
#include "platform/platform.h"
#include "tools/bps_encoder.h"
#include "tools/patch_convert.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: vcdiff_convert_run BASE PATCH OUTPUT\n");
        return 2;
    }
    intptr_t base_handle, patch_handle;
    uint64_t base_size, patch_size;
    if (!platform_open_for_reading(argv[1], &base_handle) ||
        !platform_file_size(base_handle, &base_size) ||
        !platform_open_for_reading(argv[2], &patch_handle) ||
        !platform_file_size(patch_handle, &patch_size)) {
        fprintf(stderr, "vcdiff_convert_run: cannot open the base or the patch\n");
        return 2;
    }
    std::vector<uint8_t> patch(patch_size);
    size_t got = 0;
    if (!platform_read_at(patch_handle, 0, patch.data(), patch.size(), &got) || got != patch_size)
        return 2;
    bps_encoder encoder;
    bps_encoder_begin(&encoder, base_size, BPS_TARGET_SIZE_UNKNOWN, "");
    conversion_outcome outcome;
    if (!convert_vcdiff(patch.data(), patch.size(), {base_handle, base_size},
                        bps_encoder_sink(&encoder), &outcome)) {
        fprintf(stderr, "vcdiff_convert_run: %s\n", outcome.problem.c_str());
        return 1;
    }
    // The base's CRC-32, which the BPS patch carries, read as the builder reads it: in pieces.
    uint32_t base_crc = 0;
    std::vector<uint8_t> piece(1 << 20);
    for (uint64_t at = 0; at < base_size; at += got) {
        if (!platform_read_at(base_handle, at, piece.data(), piece.size(), &got) || got == 0)
            return 2;
        base_crc = crc32_update(base_crc, piece.data(), got);
    }
    if (!bps_encoder_finish(&encoder, base_crc, outcome.target_crc)) return 1;
    FILE* out = fopen(argv[3], "wb");
    if (!out ||
        fwrite(encoder.patch.data(), 1, encoder.patch.size(), out) != encoder.patch.size() ||
        fclose(out) != 0)
        return 2;
    printf("%llu %08X\n", static_cast<unsigned long long>(outcome.target_size), outcome.target_crc);
    return 0;
}
