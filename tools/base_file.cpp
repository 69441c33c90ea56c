// Recording the base file: one pass over it, with the head the records write built by the same
// engine code as a stub's run.
#include "tools/base_file.h"

#include <algorithm>
#include <cstring>

#include "engine/checksum.h"
#include "engine/ips_format.h"
#include "engine/ips_head.h"
#include "tools/builder_files.h"

namespace {

// A CRC-32 of a whole file and of its body (all but its first COPIER_HEADER_SIZE bytes), fed in
// order.
struct file_crcs {
    uint64_t length = 0;
    uint32_t whole = 0;
    uint32_t body = 0;

    void add(const uint8_t* bytes, size_t count)
    {
        whole = crc32_update(whole, bytes, count);
        const uint64_t header_left = length < COPIER_HEADER_SIZE ? COPIER_HEADER_SIZE - length : 0;
        if (count > header_left)
            body =
                crc32_update(body, bytes + header_left, count - static_cast<size_t>(header_left));
        length += count;
    }
};

}  // namespace

std::string record_base_file(const std::string& path, const bytes& patch, base_record* record,
                             bool* unchanged)
{
    const patch_cursor whole = {patch.data(), static_cast<uint32_t>(patch.size()), 0};
    const ips_verdict verdict = judge_ips_patch(whole);
    if (!ips_patch_complete(verdict))
        return "the patch must be one a stub accepts to record a base";
    input_file file;
    if (std::string problem = file.open(path); !problem.empty()) return problem;

    // A patch that shrinks its file cuts the result to the size after its end marker.
    uint32_t cut_size = 0;
    const uint64_t cut = ips_truncation(whole, verdict, &cut_size) ? cut_size : UINT64_MAX;
    auto add_to_result = [cut](file_crcs* result, const uint8_t* from, size_t count) {
        const uint64_t room = cut - result->length;
        result->add(from, count < room ? count : static_cast<size_t>(room));
    };

    // The head the records write, from the base's first bytes (zeros past its end); the rest of
    // the result is the base's own.
    const uint32_t reach = cut < verdict.reach ? cut_size : verdict.reach;
    const uint64_t head_read = std::min<uint64_t>(reach, file.size());
    bytes head;
    if (std::string problem = file.read(0, static_cast<size_t>(head_read), &head); !problem.empty())
        return problem;
    file_crcs base;
    base.add(head.data(), head.size());
    const bytes base_head = head;
    head.resize(reach, 0);
    const patch_cursor records = {whole.data, whole.size, IPS_HEADER_SIZE};
    place_ips_records(records, 0, head.data(), 0, static_cast<uint32_t>(head.size()));
    file_crcs result;
    add_to_result(&result, head.data(), head.size());
    if (head_read < head.size()) head.resize(head_read);  // what follows is not the base's

    // The rest of the base, into both.
    constexpr uint64_t PIECE_SIZE = uint64_t{8} << 20;
    bytes piece;
    for (uint64_t at = head_read; at < file.size(); at += PIECE_SIZE) {
        const size_t length = static_cast<size_t>(std::min(PIECE_SIZE, file.size() - at));
        if (std::string problem = file.read(at, length, &piece); !problem.empty()) return problem;
        base.add(piece.data(), piece.size());
        add_to_result(&result, piece.data(), piece.size());
    }

    const bool has_header = has_copier_header(base.length) != 0;
    *record = {base.length,   base.whole,   has_header ? base.body : 0,
               result.length, result.whole, has_header ? result.body : 0};
    *unchanged = result.length == base.length && head == base_head;
    return std::string();
}

const char* place_base_record(bytes* image, const stub_layout& layout, const base_record* record)
{
    uint8_t stored[BASE_RECORD_SIZE] = {};
    const size_t at = layout.size_offset + PATCH_SIZE_FIELD_SIZE;
    if (layout.data_offset - at < BASE_RECORD_SIZE) {
        if (!record) return nullptr;
        return "this stub has no room for a base record (it was built before tarnfix recorded "
               "bases): make the file from a newer tarnfix-stub";
    }
    if (record) encode_base_record(*record, stored);
    memcpy(image->data() + at, stored, BASE_RECORD_SIZE);
    return nullptr;
}
