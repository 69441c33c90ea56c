// PPF 1.0, 2.0 and 3.0: records that replace bytes in place, never changing the file's size. A
// record may overwrite an earlier one, so the records are laid over each other first (a later one
// wins) and the target is then described front to back.
#include <cstring>
#include <map>

#include "engine/patch_format.h"
#include "engine/patch_image.h"
#include "tools/in_place_delta.h"
#include "tools/patch_convert.h"

namespace {

constexpr uint64_t PPF_HEADER_SIZE = 56;  // magic, encoding method, description
constexpr uint64_t PPF3_FLAGS_SIZE = 4;   // image type, block check, undo data, unused
constexpr uint64_t PPF_BLOCK_SIZE = 1024;
constexpr uint64_t PPF_BIN_BLOCK_OFFSET = 0x9320;
constexpr uint64_t PPF_GI_BLOCK_OFFSET = 0x80A0;
constexpr char DIZ_BEGIN[] = "@BEGIN_FILE_ID.DIZ";
constexpr char DIZ_END[] = "@END_FILE_ID.DIZ";
constexpr uint64_t DIZ_BEGIN_SIZE = sizeof DIZ_BEGIN - 1;
constexpr uint64_t DIZ_END_SIZE = sizeof DIZ_END - 1;

uint64_t read_le(const uint8_t* at, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

// Where the records end: at a file_id.diz block that closes the patch, else at its end.
uint64_t records_end(const uint8_t* patch, uint64_t size, uint64_t records_start)
{
    for (const int length_size : {2, 4}) {
        if (size < records_start + DIZ_BEGIN_SIZE + DIZ_END_SIZE + length_size) continue;
        const uint64_t end_marker = size - length_size - DIZ_END_SIZE;
        if (memcmp(patch + end_marker, DIZ_END, DIZ_END_SIZE) != 0) continue;
        const uint64_t text = read_le(patch + size - length_size, length_size);
        if (text > end_marker - records_start - DIZ_BEGIN_SIZE) continue;
        const uint64_t begin = end_marker - text - DIZ_BEGIN_SIZE;
        if (memcmp(patch + begin, DIZ_BEGIN, DIZ_BEGIN_SIZE) == 0) return begin;
    }
    return size;
}

// How a version lays out its header and records.
struct ppf_layout {
    uint64_t records_start;
    int offset_size;  // 4, or 8 in 3.0
    bool has_undo;
    bool checks_size;  // 2.0 records the size of the file it is for
    bool has_block;
    uint64_t block_offset;  // where the block check's bytes lie in the base
    uint64_t block_at;      // where they lie in the patch
};

int read_layout(patch_format format, const uint8_t* patch, uint64_t size, ppf_layout* layout,
                std::string* problem)
{
    const std::string name = patch_format_name(format);
    *layout = {PPF_HEADER_SIZE, 4, false, false, false, 0, 0};
    if (format == FORMAT_PPF2) {
        *layout = {PPF_HEADER_SIZE + 4 + PPF_BLOCK_SIZE,
                   4,
                   false,
                   true,
                   true,
                   PPF_BIN_BLOCK_OFFSET,
                   PPF_HEADER_SIZE + 4};
    } else if (format == FORMAT_PPF3) {
        if (size < PPF_HEADER_SIZE + PPF3_FLAGS_SIZE) {
            *problem = name + ": the header is cut off at byte " + std::to_string(size);
            return 0;
        }
        const uint8_t* flags = patch + PPF_HEADER_SIZE;
        if (flags[0] > 1 || flags[1] > 1 || flags[2] > 1) {
            *problem = name + ": the header's image type, block check or undo byte at byte " +
                       std::to_string(PPF_HEADER_SIZE) + " is not 0 or 1";
            return 0;
        }
        const uint64_t after_flags = PPF_HEADER_SIZE + PPF3_FLAGS_SIZE;
        *layout = {after_flags + (flags[1] ? PPF_BLOCK_SIZE : 0),
                   8,
                   flags[2] == 1,
                   false,
                   flags[1] == 1,
                   flags[0] == 1 ? PPF_GI_BLOCK_OFFSET : PPF_BIN_BLOCK_OFFSET,
                   after_flags};
    }
    if (size < layout->records_start) {
        *problem = name + ": the header is cut off at byte " + std::to_string(size);
        return 0;
    }
    return 1;
}

// The base checked against what 2.0 and 3.0 record of it: its size, and its bytes at the block.
int check_base(const std::string& name, const uint8_t* patch, const ppf_layout& layout,
               base_reader* reader, std::string* problem)
{
    const uint64_t base_size = reader->base.size;
    if (layout.checks_size) {
        const uint64_t wanted = read_le(patch + PPF_HEADER_SIZE, 4);
        if (wanted != base_size) {
            *problem = name + ": the patch is for a file of " + std::to_string(wanted) +
                       " bytes; the base has " + std::to_string(base_size);
            return 0;
        }
    }
    if (!layout.has_block) return 1;
    if (base_size < layout.block_offset + PPF_BLOCK_SIZE) {
        *problem = name + ": the base (" + std::to_string(base_size) +
                   " bytes) is too short for the block check at byte " +
                   std::to_string(layout.block_offset);
        return 0;
    }
    for (uint64_t i = 0; i < PPF_BLOCK_SIZE; ++i) {
        uint8_t byte;
        if (!read_base_byte(reader, layout.block_offset + i, &byte)) {
            *problem = "the base could not be read";
            return 0;
        }
        if (byte != patch[layout.block_at + i]) {
            *problem = name + ": the base fails the block check: its byte at " +
                       std::to_string(layout.block_offset + i) + " is not the patch's";
            return 0;
        }
    }
    return 1;
}

// The bytes records write, laid over each other: from each start, up to an end, the new bytes.
struct written_piece {
    uint64_t end;
    const uint8_t* bytes;
};
using written_map = std::map<uint64_t, written_piece>;

// Lays [from, from + length) of bytes over what earlier records wrote.
void lay_over(written_map* written, uint64_t from, uint64_t length, const uint8_t* bytes)
{
    const uint64_t end = from + length;
    auto it = written->lower_bound(from);
    if (it != written->begin()) {
        auto before = std::prev(it);
        if (before->second.end > from) {
            if (before->second.end > end)
                (*written)[end] = {before->second.end,
                                   before->second.bytes + (end - before->first)};
            before->second.end = from;
        }
    }
    it = written->lower_bound(from);
    while (it != written->end() && it->first < end) {
        if (it->second.end > end) {
            const written_piece rest = {it->second.end, it->second.bytes + (end - it->first)};
            written->erase(it);
            (*written)[end] = rest;
            break;
        }
        it = written->erase(it);
    }
    (*written)[from] = {end, bytes};
}

// Reads the records between layout.records_start and end into written; 0 with the reason when one
// is cut off or writes past the base.
int read_records(const std::string& name, const uint8_t* patch, uint64_t end,
                 const ppf_layout& layout, uint64_t base_size, written_map* written,
                 std::string* problem)
{
    uint64_t pos = layout.records_start;
    for (uint64_t record = 1; pos < end; ++record) {
        const std::string where =
            name + " record " + std::to_string(record) + " at byte " + std::to_string(pos);
        const uint64_t head = static_cast<uint64_t>(layout.offset_size) + 1;
        if (end - pos < head) {
            *problem = where + ": cut off in its offset or length";
            return 0;
        }
        const uint64_t offset = read_le(patch + pos, layout.offset_size);
        const uint64_t length = patch[pos + layout.offset_size];
        const uint64_t body = layout.has_undo ? 2 * length : length;
        if (end - pos - head < body) {
            *problem = where + ": cut off in its data";
            return 0;
        }
        if (offset > base_size || length > base_size - offset) {
            *problem = where + ": writes " + std::to_string(length) + " bytes at " +
                       std::to_string(offset) + ", past the base's end (" +
                       std::to_string(base_size) + " bytes)";
            return 0;
        }
        if (length != 0) lay_over(written, offset, length, patch + pos + head);
        pos += head + body;
    }
    return 1;
}

}  // namespace

int convert_ppf(const uint8_t* patch, uint64_t patch_size, const conversion_base& base,
                const delta_sink& sink, conversion_outcome* outcome)
{
    outcome->problem.clear();
    const patch_format format = identify_patch_format(patch, patch_size);
    if (format != FORMAT_PPF1 && format != FORMAT_PPF2 && format != FORMAT_PPF3) {
        outcome->problem = "PPF: not a PPF 1.0, 2.0 or 3.0 patch";
        return 0;
    }
    const std::string name = patch_format_name(format);
    ppf_layout layout;
    if (!read_layout(format, patch, patch_size, &layout, &outcome->problem)) return 0;
    base_reader reader;
    begin_base_reader(&reader, base);
    if (!check_base(name, patch, layout, &reader, &outcome->problem)) return 0;
    const uint64_t end =
        format == FORMAT_PPF1 ? patch_size : records_end(patch, patch_size, layout.records_start);
    written_map written;
    if (!read_records(name, patch, end, layout, base.size, &written, &outcome->problem)) return 0;

    in_place_target target;
    begin_in_place_target(&target, &reader, &sink);
    int described = 1;
    for (const auto& [from, piece] : written) {
        described = described && keep_base_bytes(&target, from - target.size) &&
                    put_new_bytes(&target, piece.bytes, piece.end - from);
    }
    described = described && keep_base_bytes(&target, base.size - target.size) &&
                finish_in_place_target(&target);
    if (!described) {
        outcome->problem = target.problem;
        return 0;
    }
    outcome->target_size = target.size;
    outcome->target_crc = target.crc;
    return 1;
}
