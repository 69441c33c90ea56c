// UPS: "UPS1", the source and target sizes, hunks of a skip count and XOR bytes ending in a zero,
// and a footer of three CRC-32s (source, target, the patch before them). The same patch turns the
// source into the target and the target into the source; the base decides which way it is read.
#include <cstdio>
#include <cstring>

#include "engine/checksum.h"
#include "engine/patch_image.h"
#include "tools/in_place_delta.h"
#include "tools/patch_convert.h"

namespace {

constexpr uint64_t UPS_MAGIC_SIZE = 4;
constexpr uint64_t UPS_FOOTER_SIZE = 12;

std::string hex(uint32_t value)
{
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string described_file(uint64_t size, uint32_t crc)
{
    return std::to_string(size) + " bytes, CRC32 " + hex(crc);
}

// A number in the format's spelling at *pos, which stays below end; 0 when it runs to end or does
// not fit 64 bits.
enum number_result { NUMBER_READ, NUMBER_CUT, NUMBER_TOO_LARGE };

number_result take_number(const uint8_t* patch, uint64_t end, uint64_t* pos, uint64_t* value)
{
    uint64_t sum = 0;
    uint64_t shift = 1;
    for (;;) {
        if (*pos >= end) return NUMBER_CUT;
        const uint8_t x = patch[(*pos)++];
        const uint64_t part = x & 0x7F;
        if (part != 0 && (shift > UINT64_MAX / part || part * shift > UINT64_MAX - sum))
            return NUMBER_TOO_LARGE;
        sum += part * shift;
        if (x & 0x80) break;
        if (shift > UINT64_MAX >> 7) return NUMBER_TOO_LARGE;
        shift <<= 7;
        if (shift > UINT64_MAX - sum) return NUMBER_TOO_LARGE;
        sum += shift;
    }
    *value = sum;
    return NUMBER_READ;
}

std::string number_problem(number_result result, const char* what, uint64_t at)
{
    return std::string("UPS: ") + what + " at byte " + std::to_string(at) +
           (result == NUMBER_CUT ? " runs into the footer" : " does not fit 64 bits");
}

// The base's CRC-32, read once.
int whole_base_crc(base_reader* reader, uint32_t* crc)
{
    *crc = 0;
    return add_base_crc(reader, 0, reader->base.size, crc);
}

// The hunks from pos to end, carried out on the base into target, which ends at output_size.
int apply_hunks(const uint8_t* patch, uint64_t pos, uint64_t end, uint64_t output_size,
                in_place_target* target, std::string* problem)
{
    base_reader* reader = target->reader;
    uint64_t position = 0;  // in the input and the output alike
    // Every position below the output's size up to at goes out: kept, unless given new.
    auto keep_up_to = [&](uint64_t at) {
        const uint64_t until = at < output_size ? at : output_size;
        return until <= target->size || keep_base_bytes(target, until - target->size);
    };
    for (uint64_t hunk = 1; pos < end; ++hunk) {
        const uint64_t hunk_at = pos;
        uint64_t skip = 0;
        const number_result read = take_number(patch, end, &pos, &skip);
        const std::string where =
            "hunk " + std::to_string(hunk) + " at byte " + std::to_string(hunk_at);
        if (read != NUMBER_READ) {
            *problem = "UPS: " + where +
                       (read == NUMBER_CUT ? ": its skip count runs into the footer"
                                           : ": its skip count does not fit 64 bits");
            return 0;
        }
        if (skip > UINT64_MAX - position) {
            *problem = "UPS: " + where + ": skips past 64-bit positions";
            return 0;
        }
        position += skip;
        if (!keep_up_to(position)) return 0;
        for (;;) {
            if (pos >= end) {
                *problem = "UPS: " + where + ": its XOR bytes run into the footer";
                return 0;
            }
            const uint8_t change = patch[pos++];
            if (position < output_size && change != 0) {
                uint8_t byte;
                if (!read_base_byte(reader, position, &byte)) {
                    *problem = "the base could not be read";
                    return 0;
                }
                byte ^= change;
                if (!put_new_bytes(target, &byte, 1)) return 0;
            }
            if (position == UINT64_MAX) {
                *problem = "UPS: " + where + ": runs past 64-bit positions";
                return 0;
            }
            ++position;
            if (change == 0) break;
        }
        if (!keep_up_to(position)) return 0;
    }
    return keep_up_to(output_size);
}

}  // namespace

int convert_ups(const uint8_t* patch, uint64_t patch_size, const conversion_base& base,
                const delta_sink& sink, conversion_outcome* outcome)
{
    outcome->problem.clear();
    if (patch_size < UPS_MAGIC_SIZE + 2 + UPS_FOOTER_SIZE) {
        outcome->problem =
            "UPS: " + std::to_string(patch_size) + " bytes are too few for a header and a footer";
        return 0;
    }
    if (memcmp(patch, "UPS1", UPS_MAGIC_SIZE) != 0) {
        outcome->problem = "UPS: the patch does not start with \"UPS1\"";
        return 0;
    }
    const uint64_t footer = patch_size - UPS_FOOTER_SIZE;
    const uint32_t source_crc = read_le32(patch + footer);
    const uint32_t target_crc = read_le32(patch + footer + 4);
    const uint32_t patch_crc = read_le32(patch + footer + 8);
    const uint32_t actual_patch_crc = crc32_update(0, patch, static_cast<size_t>(footer + 8));
    if (actual_patch_crc != patch_crc) {
        outcome->problem = "UPS: the patch is damaged: its CRC32 is " + hex(actual_patch_crc) +
                           ", its footer says " + hex(patch_crc);
        return 0;
    }
    uint64_t pos = UPS_MAGIC_SIZE;
    uint64_t source_size, target_size;
    number_result read = take_number(patch, footer, &pos, &source_size);
    if (read != NUMBER_READ) {
        outcome->problem = number_problem(read, "the source size", UPS_MAGIC_SIZE);
        return 0;
    }
    const uint64_t target_size_at = pos;
    read = take_number(patch, footer, &pos, &target_size);
    if (read != NUMBER_READ) {
        outcome->problem = number_problem(read, "the target size", target_size_at);
        return 0;
    }

    // The base is the source (the target comes out) or the target (the source comes out).
    base_reader reader;
    begin_base_reader(&reader, base);
    uint32_t base_crc;
    if (!whole_base_crc(&reader, &base_crc)) {
        outcome->problem = "the base could not be read";
        return 0;
    }
    uint64_t output_size;
    uint32_t wanted_crc;
    if (base.size == source_size && base_crc == source_crc) {
        output_size = target_size;
        wanted_crc = target_crc;
    } else if (base.size == target_size && base_crc == target_crc) {
        output_size = source_size;
        wanted_crc = source_crc;
    } else {
        outcome->problem = "UPS: the base (" + described_file(base.size, base_crc) +
                           ") is neither the patch's source (" +
                           described_file(source_size, source_crc) + ") nor its target (" +
                           described_file(target_size, target_crc) + ")";
        return 0;
    }

    in_place_target target;
    begin_in_place_target(&target, &reader, &sink);
    if (!apply_hunks(patch, pos, footer, output_size, &target, &outcome->problem) ||
        !finish_in_place_target(&target)) {
        if (outcome->problem.empty()) outcome->problem = target.problem;
        return 0;
    }
    if (target.crc != wanted_crc) {
        outcome->problem =
            "UPS: the result's CRC32 is " + hex(target.crc) + ", the patch's " + hex(wanted_crc);
        return 0;
    }
    outcome->target_size = target.size;
    outcome->target_crc = target.crc;
    return 1;
}
