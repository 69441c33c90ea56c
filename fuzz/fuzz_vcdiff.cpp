// Fuzzes the VCDIFF converter against the model. The input is a patch over a fixed 4 KiB source
// (the corpus holds xdelta3's patches over it, of every compressor, with and without checksums, so
// that mutations reach the instructions and the compressed sections). Both must refuse it, or both
// accept it and the BPS patch the converter's operations make must give the model's target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "engine/checksum.h"
#include "platform/platform.h"
#include "tests/support/bps_model.h"
#include "tests/support/vcdiff_model.h"
#include "tools/bps_encoder.h"
#include "tools/patch_convert.h"

namespace {

using tarnfix_model::bytes;

// The source the corpus's patches were made from: bytes (i * 7 + 3) mod 256 with every 64th byte
// replaced by a word of text, so that both copies and literals occur.
bytes fuzz_source()
{
    bytes source(4096);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + 3);
    static const char word[] = "tarnfix ";
    for (size_t i = 0; i + 8 <= source.size(); i += 64)
        for (size_t k = 0; k < 8; ++k) source[i + k] = uint8_t(word[k]);
    return source;
}

// The sum of the target window sizes the windows' headers state, as far as they read: large
// claims cost both decoders time in proportion and prove nothing more than small ones.
uint64_t stated_target(const uint8_t* data, size_t size)
{
    size_t at = 5;
    auto number = [&](uint64_t* value) {
        *value = 0;
        while (at < size) {
            const uint8_t byte = data[at++];
            if (*value >> 50) return false;
            *value = *value << 7 | (byte & 0x7F);
            if (!(byte & 0x80)) return true;
        }
        return false;
    };
    if (size < 5) return 0;
    if (data[4] & 1) ++at;
    uint64_t skip, total = 0;
    if ((data[4] & 4) && (!number(&skip) || skip > size - at)) return 0;
    if (data[4] & 4) at += size_t(skip);
    while (at < size) {
        const uint8_t indicator = data[at++];
        uint64_t ignored, length, target;
        if ((indicator & 3) && (!number(&ignored) || !number(&ignored))) break;
        if (!number(&length)) break;
        const size_t start = at;
        if (!number(&target)) break;
        total += target;
        if (length > size - start) break;
        at = start + size_t(length);
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16 || stated_target(data, size) > (uint64_t{4} << 20)) return -1;
    static const bytes source = fuzz_source();
    static intptr_t base = -1;
    if (base < 0) {
        char name[] = "/tmp/tarnfix-fuzz-vcdiff-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, source.data(), source.size()) != ssize_t(source.size())) abort();
        close(fd);
        if (!platform_open_for_reading(name, &base)) abort();
        unlink(name);
    }

    const bytes patch(data, data + size);
    const tarnfix_model::vcdiff_outcome expected = tarnfix_model::apply_vcdiff_model(patch, source);
    bps_encoder encoder;
    bps_encoder_begin(&encoder, source.size(), BPS_TARGET_SIZE_UNKNOWN, "");
    conversion_outcome outcome;
    const int converted =
        convert_vcdiff(data, size, {base, source.size()}, bps_encoder_sink(&encoder), &outcome);
    if ((converted == 1) != expected.valid) abort();
    if (!converted) {
        if (outcome.problem.rfind("VCDIFF ", 0) != 0) abort();
        return 0;
    }
    if (outcome.target_size != expected.target.size() ||
        outcome.target_crc != tarnfix_model::model_crc32(expected.target))
        abort();
    if (!bps_encoder_finish(&encoder, tarnfix_model::model_crc32(source), outcome.target_crc))
        abort();
    const tarnfix_model::bps_outcome applied =
        tarnfix_model::apply_bps_model(encoder.patch, source);
    if (!applied.valid || applied.target != expected.target) abort();
    return 0;
}
