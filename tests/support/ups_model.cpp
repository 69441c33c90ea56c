// The UPS model: the whole input and output in memory, positions in 128 bits so that no sum can
// wrap.
#include "tests/support/ups_model.h"

#include "tests/support/bps_model.h"

namespace tarnfix_model {

namespace {

// The GCC and Clang 128-bit unsigned type; __extension__ keeps pedantic builds from warning about
// it. A sum of two 64-bit values fits in it without wrapping.
__extension__ typedef unsigned __int128 wide;
// 2^64 − 1 held in 128 bits, the ceiling that every decoded number and every position is held to.
constexpr wide LARGEST = ~uint64_t{0};

void put_le32(bytes* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(value >> (8 * i)));
}

// Little-endian read of four bytes. The caller keeps at + 3 inside data, as apply_ups_model does:
// its footer is 12 bytes, in a patch of at least 16.
uint32_t le32(const bytes& data, size_t at)
{
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
           uint32_t(data[at + 3]) << 24;
}

// A number read as the format spells it, in 128 bits; false when cut off at end or past 64 bits.
bool read_number(const bytes& data, size_t end, size_t* at, uint64_t* value)
{
    wide sum = 0;
    wide place = 1;
    while (*at < end) {
        const uint8_t x = data[(*at)++];
        sum += wide(x & 0x7F) * place;
        // These checks keep sum at or below LARGEST. Since sum is never below place, place stays
        // under 2^64 and place << 7 cannot overflow 128 bits.
        if (sum > LARGEST) return false;
        if (x & 0x80) {
            *value = uint64_t(sum);
            return true;
        }
        // Each byte without the high bit adds one more place before the next byte, so every value
        // has only one spelling: 0x00 0x80 gives 0, then 128, then 128 + 0 = 128, while 0x80 alone
        // is 0.
        place <<= 7;
        sum += place;
        if (sum > LARGEST) return false;
    }
    // Reaching end before a byte with the high bit set means the number is cut off.
    return false;
}

}  // namespace

bytes make_ups_patch(const bytes& source, const bytes& target)
{
    bytes patch = {'U', 'P', 'S', '1'};
    put_bps_number(&patch, source.size());
    put_bps_number(&patch, target.size());
    const size_t longest = source.size() > target.size() ? source.size() : target.size();
    auto at = [](const bytes& data, size_t i) -> uint8_t { return i < data.size() ? data[i] : 0; };
    size_t last = 0;  // the position after the last hunk
    // Positions past the shorter file read as zero through at, so the hunks also carry the longer
    // file's tail.
    for (size_t i = 0; i < longest;) {
        if (at(source, i) == at(target, i)) {
            ++i;
            continue;
        }
        // A hunk is the count of equal bytes since last, then the XOR of each differing byte, then
        // a zero byte. That zero stands for position i, which is equal or past the end, so last is
        // one past it. Source {1,2,3} and target {1,5,3,4} give skip 1, byte 7, 0, then skip 0,
        // byte 4, 0.
        put_bps_number(&patch, i - last);
        while (i < longest && at(source, i) != at(target, i)) {
            patch.push_back(at(source, i) ^ at(target, i));
            ++i;
        }
        patch.push_back(0);
        last = ++i;
    }
    put_le32(&patch, model_crc32(source));
    put_le32(&patch, model_crc32(target));
    // The patch's own CRC covers every byte before it, including the two CRCs just written.
    put_le32(&patch, model_crc32(patch));
    return patch;
}

void reseal_ups_patch(bytes* patch, uint32_t source_crc, uint32_t target_crc)
{
    // The patch must already end in the 12-byte footer of three CRC-32s. Only that footer is
    // replaced; the sizes and the body stay as they are.
    patch->resize(patch->size() - 12);
    put_le32(patch, source_crc);
    put_le32(patch, target_crc);
    put_le32(patch, model_crc32(*patch));
}

ups_outcome apply_ups_model(const bytes& patch, const bytes& input, bool check_output)
{
    const ups_outcome invalid = {false, {}};
    // 16 bytes is the four-byte magic plus the 12-byte footer. A patch of exactly that size has no
    // sizes, so read_number fails on it.
    if (patch.size() < 16 || patch[0] != 'U' || patch[1] != 'P' || patch[2] != 'S' ||
        patch[3] != '1')
        return invalid;
    const size_t footer = patch.size() - 12;
    // The patch's CRC is checked before anything else is read, over every byte but its last four.
    if (model_crc32(bytes(patch.begin(), patch.end() - 4)) != le32(patch, footer + 8))
        return invalid;
    size_t at = 4;
    uint64_t source_size, target_size;
    if (!read_number(patch, footer, &at, &source_size) ||
        !read_number(patch, footer, &at, &target_size))
        return invalid;
    const uint32_t source_crc = le32(patch, footer);
    const uint32_t target_crc = le32(patch, footer + 4);
    const uint32_t input_crc = model_crc32(input);
    uint64_t output_size;
    uint32_t output_crc;
    // Input with the source's size and CRC is patched forward, and input with the target's is
    // patched backward; this works because every hunk is an XOR. When both match, forward is
    // taken.
    if (input.size() == source_size && input_crc == source_crc) {
        output_size = target_size;
        output_crc = target_crc;
    } else if (input.size() == target_size && input_crc == target_crc) {
        output_size = source_size;
        output_crc = source_crc;
    } else {
        return invalid;
    }
    // 2^26 bytes is 64 MiB.
    if (output_size > (uint64_t{1} << 26)) return invalid;  // more than a test can hold

    bytes output(size_t(output_size), 0);
    // The output starts as the input, cut or zero-padded to the output size, and the hunks XOR
    // into it.
    for (size_t i = 0; i < output.size() && i < input.size(); ++i) output[i] = input[i];
    wide position = 0;
    while (at < footer) {
        uint64_t skip;
        if (!read_number(patch, footer, &at, &skip)) return invalid;
        position += skip;
        if (position > LARGEST) return invalid;
        for (;;) {
            // A hunk must reach its zero byte before the footer. Keeping position below LARGEST
            // stops ++position from passing 2^64 − 1.
            if (at >= footer || position >= LARGEST) return invalid;
            const uint8_t change = patch[at++];
            if (position < output.size())
                output[size_t(position)] ^= change;  // past the input, on a zero byte
            ++position;
            if (change == 0) break;
        }
    }
    // Without check_output, a patch whose output fails its CRC still yields that output.
    if (check_output && model_crc32(output) != output_crc) return invalid;
    return {true, output};
}

}  // namespace tarnfix_model
