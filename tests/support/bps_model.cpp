// The BPS model: the format's semantics in the plainest form, a byte vector and an index.
#include "tests/support/bps_model.h"

#include <unordered_map>

namespace tarnfix_model {

// Reflected CRC-32 with polynomial 0xEDB88320, started at all ones and inverted at the end, as in
// zlib. The footer's three checksums and the applier's checks all go through it.
uint32_t model_crc32(const bytes& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        // `0u - (crc & 1)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Seven bits per byte, lowest first, with 0x80 marking the last byte. For example, 127 gives
// {0xFF}, while 128 gives {0x00, 0x80}: low 0, 1 left, take one off, then low 0 with the end mark.
void put_bps_number(bytes* out, uint64_t number)
{
    for (;;) {
        uint8_t low = number & 0x7F;
        number >>= 7;
        if (number == 0) {
            out->push_back(0x80 | low);
            return;
        }
        out->push_back(low);
        // Taking one off after each unmarked byte matches the decoder, which adds the next shift
        // after such a byte. This gives each value exactly one spelling.
        --number;
    }
}

namespace {

// The move is relative: the distance goes in the upper bits and the direction in the low bit. For
// example, going from 10 back to 4 gives 6 << 1 | 1 = 13. The position is not changed here;
// callers set it after the copy.
void put_move(bytes* out, uint64_t* position, uint64_t to)
{
    const bool backwards = to < *position;
    const uint64_t distance = backwards ? *position - to : to - *position;
    put_bps_number(out, distance << 1 | (backwards ? 1 : 0));
}

void put_le32(bytes* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

// Copies source bytes at the target's own current length, as the applier's action 0 does.
// `source.at` throws if the target has grown past the source. The length is stored minus one, so
// it must be at least one.
bps_writer& bps_writer::source_read(uint64_t length)
{
    put_bps_number(&actions, (length - 1) << 2 | 0);
    for (uint64_t i = 0; i < length; ++i) target.push_back(source.at(target.size()));
    return *this;
}

// The literal bytes follow the action number in the patch and are also appended to the modelled
// target.
bps_writer& bps_writer::target_read(const bytes& data)
{
    put_bps_number(&actions, (data.size() - 1) << 2 | 1);
    actions.insert(actions.end(), data.begin(), data.end());
    target.insert(target.end(), data.begin(), data.end());
    return *this;
}

// The move is measured from where the previous SourceCopy ended, and source_pos then moves to this
// copy's end. The applier keeps its own position the same way.
bps_writer& bps_writer::source_copy(uint64_t from, uint64_t length)
{
    put_bps_number(&actions, (length - 1) << 2 | 2);
    put_move(&actions, &source_pos, from);
    for (uint64_t i = 0; i < length; ++i) target.push_back(source.at(from + i));
    source_pos = from + length;
    return *this;
}

// Reads from the target as it grows, so a copy may overlap what it writes. With a 5-byte target,
// target_copy(4, 3) repeats the last byte three times.
bps_writer& bps_writer::target_copy(uint64_t from, uint64_t length)
{
    put_bps_number(&actions, (length - 1) << 2 | 3);
    put_move(&actions, &target_pos, from);
    for (uint64_t i = 0; i < length; ++i) target.push_back(target.at(from + i));
    target_pos = from + length;
    return *this;
}

// Writes "BPS1", the two sizes, the metadata's length and bytes, the actions, then the footer. The
// last CRC covers every byte before it, including the two CRCs just written. The sizes given are
// not checked against the actions.
bytes bps_writer::finish_with(uint64_t source_size, uint32_t source_crc, uint64_t target_size,
                              uint32_t target_crc, const std::string& metadata) const
{
    bytes patch = {'B', 'P', 'S', '1'};
    put_bps_number(&patch, source_size);
    put_bps_number(&patch, target_size);
    put_bps_number(&patch, metadata.size());
    patch.insert(patch.end(), metadata.begin(), metadata.end());
    patch.insert(patch.end(), actions.begin(), actions.end());
    put_le32(&patch, source_crc);
    put_le32(&patch, target_crc);
    put_le32(&patch, model_crc32(patch));
    return patch;
}

bytes bps_writer::finish(const std::string& metadata) const
{
    return finish_with(source.size(), model_crc32(source), target.size(), model_crc32(target),
                       metadata);
}

// Walks the target once, left to right, and at each position takes the first kind of match that
// works. Consecutive unmatched bytes are gathered into one TargetRead.
bytes bps_diff(const bytes& source, const bytes& target, const std::string& metadata)
{
    // Blocks of the source at every stride-th position, by their bytes; the stride grows with the
    // source so that the index stays within a few million entries.
    constexpr size_t BLOCK = 16;
    // For a 128 MiB source, 2^27/16 is more than 2^22, so the stride doubles to 32, and 2^27/32 is
    // no longer more. This keeps the index at 2^22 entries or fewer.
    size_t stride = BLOCK;
    while (source.size() / stride > (size_t{1} << 22)) stride *= 2;
    // A 64-bit FNV-1a hash of BLOCK bytes. A collision only costs a match, because every hit is
    // confirmed byte by byte with agree.
    auto key = [](const bytes& in, size_t at) {
        uint64_t hash = 1469598103934665603ull;
        for (size_t i = 0; i < BLOCK; ++i) hash = (hash ^ in[at + i]) * 1099511628211ull;
        return hash;
    };
    // emplace never replaces an existing key, so blocks with equal bytes keep their earliest
    // position.
    std::unordered_map<uint64_t, size_t> in_source;
    for (size_t at = 0; at + BLOCK <= source.size(); at += stride)
        in_source.emplace(key(source, at), at);
    std::unordered_map<uint64_t, size_t> in_target;

    bps_writer writer(source);
    bytes literal;
    auto flush = [&] {
        if (!literal.empty()) writer.target_read(literal);
        literal.clear();
    };
    // Counts equal bytes from i and j until a mismatch or either end. When both arguments are the
    // target, the run may reach past t, which matches TargetCopy reading what it writes.
    auto agree = [](const bytes& a, size_t i, const bytes& b, size_t j) {
        size_t n = 0;
        while (i + n < a.size() && j + n < b.size() && a[i + n] == b[j + n]) ++n;
        return n;
    };
    size_t t = 0;
    size_t indexed = 0;  // target blocks indexed so far, up to t
    while (t < target.size()) {
        // The same bytes in place, then a block found in the source or in what is written.
        size_t in_place = t < source.size() ? agree(source, t, target, t) : 0;
        size_t length = 0;
        int kind = -1;
        size_t from = 0;
        // A shorter run is also taken when it reaches the target's end exactly. For example, a
        // final 5 bytes that agree in place become SourceRead 5 instead of five literal bytes.
        if (in_place >= BLOCK || (in_place > 0 && t + in_place == target.size())) {
            kind = 0;
            length = in_place;
        } else if (t + BLOCK <= target.size()) {
            const uint64_t wanted = key(target, t);
            auto found = in_source.find(wanted);
            if (found != in_source.end() &&
                (length = agree(source, found->second, target, t)) >= BLOCK) {
                kind = 2;
                from = found->second;
            } else if ((found = in_target.find(wanted)) != in_target.end() &&
                       (length = agree(target, found->second, target, t)) >= BLOCK) {
                kind = 3;
                from = found->second;
            }
        }
        // Without a match, one byte becomes literal and the next position is tried.
        if (kind < 0) {
            literal.push_back(target[t++]);
        } else {
            flush();
            if (kind == 0) writer.source_read(length);
            if (kind == 2) writer.source_copy(from, length);
            if (kind == 3) writer.target_copy(from, length);
            t += length;
        }
        // Indexes at multiples of the stride the target blocks whose 16 bytes now all lie before
        // t.
        for (; indexed + BLOCK <= t; indexed += stride)
            in_target.emplace(key(target, indexed), indexed);
    }
    // Writes any literal bytes left after the last match.
    flush();
    return writer.finish(metadata);
}

bps_outcome apply_bps_model(const bytes& patch, const bytes& source, bool check_target)
{
    const bps_outcome invalid = {false, {}};
    // Sixteen bytes is the 4-byte magic plus the 12-byte footer of three CRCs.
    if (patch.size() < 16 || patch[0] != 'B' || patch[1] != 'P' || patch[2] != 'S' ||
        patch[3] != '1')
        return invalid;
    // end is where the footer starts. Numbers, metadata and actions must all stay before it.
    const size_t end = patch.size() - 12;
    size_t pos = 4;
    bool ok = true;
    // Reverses put_bps_number. Running into the footer or overflowing 64 bits clears ok and
    // returns 0, so callers must test ok.
    auto number = [&]() -> uint64_t {
        uint64_t value = 0, shift = 1;
        for (;;) {
            if (pos >= end) {
                ok = false;
                return 0;
            }
            const uint8_t x = patch[pos++];
            uint64_t step;
            if (__builtin_mul_overflow(uint64_t(x & 0x7F), shift, &step) ||
                __builtin_add_overflow(value, step, &value)) {
                ok = false;
                return 0;
            }
            if (x & 0x80) return value;
            if (__builtin_mul_overflow(shift, uint64_t(128), &shift) ||
                __builtin_add_overflow(value, shift, &value)) {
                ok = false;
                return 0;
            }
        }
    };
    auto le32 = [&](size_t at) {
        return uint32_t(patch[at]) | uint32_t(patch[at + 1]) << 8 | uint32_t(patch[at + 2]) << 16 |
               uint32_t(patch[at + 3]) << 24;
    };
    const uint64_t source_size = number();
    const uint64_t target_size = number();
    const uint64_t metadata_size = number();
    if (!ok || metadata_size > end - pos) return invalid;
    pos += metadata_size;
    // The source's size and its CRC, the footer's first word, are checked before any action runs.
    if (source_size != source.size() || le32(end) != model_crc32(source)) return invalid;

    bytes target;
    uint64_t source_pos = 0, target_pos = 0;
    while (pos < end) {
        const uint64_t n = number();
        if (!ok) return invalid;
        const uint64_t length = (n >> 2) + 1;
        // The header's target size caps the output: an action that would write past it makes the
        // patch invalid.
        if (length > target_size - target.size()) return invalid;
        switch (n & 3) {
        case 0:
            if (target.size() + length > source.size()) return invalid;
            for (uint64_t i = 0; i < length; ++i) target.push_back(source[target.size()]);
            break;
        case 1:
            if (length > end - pos) return invalid;
            target.insert(target.end(), patch.begin() + long(pos),
                          patch.begin() + long(pos + length));
            pos += length;
            break;
        default: {
            const uint64_t m = number();
            if (!ok) return invalid;
            // A reference, so that each SourceCopy or TargetCopy moves on from where the last one
            // of its kind ended.
            uint64_t& at = (n & 3) == 2 ? source_pos : target_pos;
            // A backward move past zero is refused, and so is a forward move that overflows.
            if (m & 1) {
                if ((m >> 1) > at) return invalid;
                at -= m >> 1;
            } else if (__builtin_add_overflow(at, m >> 1, &at)) {
                return invalid;
            }
            // Bounds are checked per byte, so a TargetCopy may read bytes this same action has
            // just appended.
            for (uint64_t i = 0; i < length; ++i) {
                if ((n & 3) == 2) {
                    if (at >= source.size()) return invalid;
                    target.push_back(source[size_t(at)]);
                } else {
                    if (at >= target.size()) return invalid;
                    target.push_back(target[size_t(at)]);
                }
                ++at;
            }
        }
        }
    }
    // The target check is skipped without check_target. The patch CRC covers everything but its
    // own last 4 bytes.
    if (target.size() != target_size || (check_target && le32(end + 4) != model_crc32(target)) ||
        le32(end + 8) != model_crc32(bytes(patch.begin(), patch.end() - 4)))
        return invalid;
    return {true, target};
}

}  // namespace tarnfix_model
