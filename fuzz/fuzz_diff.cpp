// Fuzzes the patch creators: a pair is made from the input, a BPS and (where the pair fits) an IPS
// patch are created from it, and the independent models must make the target from the source with
// each. The input's first two bytes choose where the source ends; the rest builds the target in
// steps that copy the source, copy what the target already holds, fill, or add new bytes, so that
// the matcher meets moves, repeats and edits, not only noise.
#include <cstdint>
#include <cstdlib>

#include "tests/support/bps_model.h"
#include "tests/support/ips_model.h"
#include "tools/bps_creator.h"
#include "tools/ips_creator.h"

namespace {

using tarnfix_model::bytes;

size_t number_at(const uint8_t* data, size_t size, size_t* at)
{
    size_t value = 0;
    for (int i = 0; i < 2 && *at < size; ++i) value = value << 8 | data[(*at)++];
    return value;
}

bytes target_from(const bytes& source, const uint8_t* data, size_t size)
{
    bytes target;
    size_t at = 0;
    // Larger targets only slow the models down; what the matcher meets fits in less.
    while (at < size && target.size() < (size_t{1} << 16)) {
        const uint8_t step = data[at++];
        const size_t length = 1 + (step >> 2) * (step >> 2);  // up to 3970 bytes
        switch (step & 3) {
        case 0: {  // new bytes
            for (size_t i = 0; i < length && at < size; ++i) target.push_back(data[at++]);
            break;
        }
        case 1: {  // a piece of the source
            const size_t from = number_at(data, size, &at);
            if (source.empty()) break;
            for (size_t i = 0; i < length; ++i)
                target.push_back(source[(from + i) % source.size()]);
            break;
        }
        case 2: {  // a piece of the target so far, which may overlap what it adds
            const size_t distance = 1 + number_at(data, size, &at);
            if (distance > target.size()) break;
            for (size_t i = 0; i < length; ++i) target.push_back(target[target.size() - distance]);
            break;
        }
        default:  // a fill
            if (at < size) target.insert(target.end(), length, data[at++]);
            break;
        }
    }
    return target;
}

void check_bps(const bytes& source, const bytes& target)
{
    bytes patch;
    if (create_bps_patch(source.data(), source.size(), target.data(), target.size(), "fuzz",
                         nullptr, &patch))
        abort();
    const tarnfix_model::bps_outcome outcome = tarnfix_model::apply_bps_model(patch, source);
    if (!outcome.valid || outcome.target != target) abort();
}

void check_ips(const bytes& source, const bytes& target)
{
    bytes patch;
    if (create_ips_patch(source.data(), source.size(), target.data(), target.size(), &patch))
        abort();
    tarnfix_model::model_outcome outcome = tarnfix_model::apply_model(patch, source);
    if (outcome.result != 1) abort();
    // What follows the end marker is the size to cut to, when the result is shorter.
    const size_t after = patch.size() - outcome.pos;
    if (after != (target.size() < source.size() ? 3u : 0u)) abort();
    if (after == 3) {
        const uint8_t* size = patch.data() + outcome.pos;
        outcome.output.resize(size_t(size[0]) << 16 | size_t(size[1]) << 8 | size[2]);
    }
    if (outcome.output != target) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    size_t source_size = (size_t(data[0]) << 8 | data[1]) % (size - 1);
    const bytes source(data + 2, data + 2 + source_size);
    const bytes target = target_from(source, data + 2 + source_size, size - 2 - source_size);
    check_bps(source, target);
    check_ips(source, target);
    return 0;
}
