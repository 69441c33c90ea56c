// Fuzzes the PPF converter against the model. The input's first byte chooses the version and the
// 3.0 options, and whether a file_id.diz block closes the patch; the header is made with a right
// block check, and the rest of the input are the records. The converter's verdict must be the
// model's, and the BPS it makes must give the model's result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/platform.h"
#include "tests/support/bps_model.h"
#include "tests/support/ppf_model.h"
#include "fuzz/conversion_harness.h"

namespace {

using tarnfix_model::bytes;

// The converter's run over base through the BPS encoder: the BPS, or empty when it refused. PPF
// never changes the base's size.
bytes converted(const bytes& patch, const bytes& base)
{
    return converted_by(convert_ppf, "ppf", patch, base, base.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16) return -1;
    static const bytes base = [] {
        bytes made(0x9800);
        for (size_t i = 0; i < made.size(); ++i) made[i] = uint8_t(i * 11 + (i >> 9));
        return made;
    }();

    // The header a writer makes, then the input's records, and perhaps a file_id.diz block.
    tarnfix_model::ppf_options options;
    const uint8_t choice = data[0];
    options.version = 1 + choice % 3;
    options.gi_image = choice & 0x04;
    options.block_check = choice & 0x08;
    options.undo = choice & 0x10;
    if (choice & 0x20) options.diz = std::string(data[1] % 8, 'd');
    options.diz_length_size = choice & 0x40 ? 4 : 2;
    const tarnfix_model::bytes header = tarnfix_model::make_ppf_patch(base, {}, options);
    bytes patch(header.begin(), header.end());
    size_t diz_size = 0;
    if (!options.diz.empty()) {
        diz_size = 18 + options.diz.size() + 16 + size_t(options.diz_length_size);
        patch.resize(patch.size() - diz_size);
    }
    patch.insert(patch.end(), data + 2, data + size);
    if (diz_size) patch.insert(patch.end(), header.end() - long(diz_size), header.end());
    if ((choice & 0x80) && patch.size() > 56) patch[56] = data[1];  // a 2.0 size or 3.0 image type

    const tarnfix_model::ppf_outcome expected = tarnfix_model::apply_ppf_model(patch, base);
    const bytes bps = converted(patch, base);
    if (bps.empty() == expected.valid) abort();
    if (!expected.valid) return 0;
    const tarnfix_model::bps_outcome applied = tarnfix_model::apply_bps_model(bps, base);
    if (!applied.valid || applied.target != expected.output) abort();
    return 0;
}
