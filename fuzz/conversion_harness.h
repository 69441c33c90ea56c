// What the converters' fuzzers share: a converter's run over a base held in memory, through the
// BPS encoder, as the builder runs it over the base's file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/platform.h"
#include "tests/support/bps_model.h"
#include "tools/bps_encoder.h"
#include "tools/patch_convert.h"

// A file of the fuzzer's own for the base, made once, rewritten for each run.
inline const std::string& fuzz_base_path(const char* format)
{
    static const std::string path = [format] {
        std::string name = std::string("/tmp/tarnfix-fuzz-") + format + "-XXXXXX";
        close(mkstemp(&name[0]));
        return name;
    }();
    return path;
}

// The converter's run over base: the BPS, or empty when it refused. A refusal must say why (nothing
// in the encoder stops a converter), and the target the encoder was given must be the one the
// converter reports, and target_size where the format fixes it.
inline tarnfix_model::bytes converted_by(patch_converter convert, const char* format,
                                         const tarnfix_model::bytes& patch,
                                         const tarnfix_model::bytes& base,
                                         uint64_t target_size = BPS_TARGET_SIZE_UNKNOWN)
{
    const std::string& path = fuzz_base_path(format);
    FILE* file = fopen(path.c_str(), "wb");
    fwrite(base.data(), 1, base.size(), file);
    fclose(file);
    intptr_t handle;
    if (!platform_open_for_reading(path.c_str(), &handle)) abort();
    bps_encoder encoder;
    bps_encoder_begin(&encoder, base.size(), target_size, "");
    conversion_outcome outcome = {0, 0, {}};
    const int ok = convert(patch.data(), patch.size(), {handle, base.size()},
                           bps_encoder_sink(&encoder), &outcome);
    platform_close_file(handle);
    if (!ok) {
        if (outcome.problem.empty()) abort();
        return tarnfix_model::bytes();
    }
    if (target_size != BPS_TARGET_SIZE_UNKNOWN && outcome.target_size != target_size) abort();
    if (!bps_encoder_finish(&encoder, tarnfix_model::model_crc32(base), outcome.target_crc))
        abort();
    if (encoder.target_size != outcome.target_size) abort();
    return encoder.patch;
}
