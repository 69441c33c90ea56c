// The PPF model: records carried out one by one on a copy of the base.
#include "tests/support/ppf_model.h"

#include <cstring>

namespace tarnfix_model {

namespace {

// The markers around the file_id.diz text that PPF versions 2 and 3 may end with.
const std::string DIZ_OPEN = "@BEGIN_FILE_ID.DIZ";
const std::string DIZ_CLOSE = "@END_FILE_ID.DIZ";

void put_le(bytes* out, uint64_t value, int count)
{
    for (int i = 0; i < count; ++i) out->push_back(uint8_t(value >> (8 * i)));
}

// No bounds check here: callers keep at + count within data.
uint64_t le(const bytes& data, size_t at, int count)
{
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value |= uint64_t(data[at + i]) << (8 * i);
    return value;
}

// False for a negative offset or text running past the end, so callers may pass positions computed
// from untrusted lengths.
bool text_at(const bytes& data, int64_t at, const std::string& text)
{
    return at >= 0 && size_t(at) + text.size() <= data.size() &&
           memcmp(data.data() + at, text.data(), text.size()) == 0;
}

// Where the records stop: at a file_id.diz block closing the patch, tried with a 2-byte length
// first, then a 4-byte one.
size_t records_stop(const bytes& patch, size_t first_record)
{
    for (int length_size : {2, 4}) {
        // For "hi" with a 2-byte length, close_at is size - 2 - 16, and open_at is close_at - 2 -
        // 18.
        const int64_t close_at = int64_t(patch.size()) - length_size - int64_t(DIZ_CLOSE.size());
        if (close_at < int64_t(first_record) || !text_at(patch, close_at, DIZ_CLOSE)) continue;
        const int64_t text = int64_t(le(patch, patch.size() - length_size, length_size));
        const int64_t open_at = close_at - text - int64_t(DIZ_OPEN.size());
        if (open_at >= int64_t(first_record) && text_at(patch, open_at, DIZ_OPEN))
            return size_t(open_at);
    }
    // Without a closing block, the records run to the patch's end.
    return patch.size();
}

}  // namespace

bytes make_ppf_patch(const bytes& base, const std::vector<ppf_write>& writes,
                     const ppf_options& options)
{
    // Byte 3 becomes the version digit and byte 4 stays '0'. The version byte and the 50-byte
    // space-padded description bring the header to the 56 bytes the applier skips.
    bytes patch = {'P', 'P', 'F', '1', '0'};
    patch[4] = uint8_t('0' + 0);
    patch[3] = uint8_t('0' + options.version);
    patch.push_back(uint8_t(options.version - 1));
    const std::string description = "Tarnfix test patch";
    for (size_t i = 0; i < 50; ++i)
        patch.push_back(i < description.size() ? uint8_t(description[i]) : uint8_t(' '));
    // The 1024-byte check block is copied from the base at this offset, with zeros past the base's
    // end.
    const size_t block_from = options.gi_image ? 0x80A0 : 0x9320;
    auto put_block = [&] {
        for (size_t i = 0; i < 1024; ++i)
            patch.push_back(block_from + i < base.size() ? base[block_from + i] : 0);
    };
    if (options.version == 2) {
        // Version 2 stores the base's size and always carries the block.
        put_le(&patch, base.size(), 4);
        put_block();
    } else if (options.version == 3) {
        // Version 3 has four flag bytes; the fourth is always 0.
        patch.push_back(options.gi_image ? 1 : 0);
        patch.push_back(options.block_check ? 1 : 0);
        patch.push_back(options.undo ? 1 : 0);
        patch.push_back(0);
        if (options.block_check) put_block();
    }
    for (const ppf_write& write : writes) {
        // Each record is an offset (8 bytes in version 3, otherwise 4), a one-byte length and the
        // data.
        put_le(&patch, write.offset, options.version == 3 ? 8 : 4);
        patch.push_back(uint8_t(write.data.size()));
        patch.insert(patch.end(), write.data.begin(), write.data.end());
        // Undo data is the base's old bytes under the write, with zeros past its end.
        if (options.version == 3 && options.undo)
            for (size_t i = 0; i < write.data.size(); ++i)
                patch.push_back(write.offset + i < base.size() ? base[write.offset + i] : 0);
    }
    if (!options.diz.empty()) {
        patch.insert(patch.end(), DIZ_OPEN.begin(), DIZ_OPEN.end());
        patch.insert(patch.end(), options.diz.begin(), options.diz.end());
        patch.insert(patch.end(), DIZ_CLOSE.begin(), DIZ_CLOSE.end());
        put_le(&patch, options.diz.size(), options.diz_length_size);
    }
    return patch;
}

ppf_outcome apply_ppf_model(const bytes& patch, const bytes& base)
{
    const ppf_outcome invalid = {false, {}};
    // Requires "PPF", a digit from 1 to 3, then '0'.
    if (patch.size() < 6 || !text_at(patch, 0, "PPF") || patch[4] != '0' || patch[3] < '1' ||
        patch[3] > '3')
        return invalid;
    const int version = patch[3] - '0';
    size_t at = 56;
    int offset_size = 4;
    bool undo = false;
    if (version == 2) {
        // Version 2 requires the stored size to equal the base's size, and the block to match the
        // base at 0x9320.
        if (patch.size() < at + 4 + 1024 || le(patch, at, 4) != base.size()) return invalid;
        if (base.size() < 0x9320 + 1024 ||
            memcmp(base.data() + 0x9320, patch.data() + at + 4, 1024))
            return invalid;
        at += 4 + 1024;
    } else if (version == 3) {
        if (patch.size() < at + 4) return invalid;
        const uint8_t image = patch[at], block = patch[at + 1], has_undo = patch[at + 2];
        // Each flag must be 0 or 1.
        if (image > 1 || block > 1 || has_undo > 1) return invalid;
        at += 4;
        offset_size = 8;
        undo = has_undo == 1;
        if (block) {
            const size_t from = image ? 0x80A0 : 0x9320;
            if (patch.size() < at + 1024 || base.size() < from + 1024 ||
                memcmp(base.data() + from, patch.data() + at, 1024) != 0)
                return invalid;
            at += 1024;
        }
    } else if (patch.size() < at) {
        return invalid;
    }
    // Version 1 has no file_id.diz block, so its records run to the end.
    const size_t stop = version == 1 ? patch.size() : records_stop(patch, at);
    bytes output = base;
    while (at < stop) {
        if (stop - at < size_t(offset_size) + 1) return invalid;
        const uint64_t offset = le(patch, at, offset_size);
        const size_t length = patch[at + offset_size];
        at += offset_size + 1;
        // With undo, each record carries twice its length. The undo bytes are skipped without
        // being compared to the base.
        if (stop - at < (undo ? 2 * length : length)) return invalid;
        // Writes must lie inside the base, so the output is always the base's size.
        if (offset > base.size() || offset + length > base.size()) return invalid;
        for (size_t i = 0; i < length; ++i) output[size_t(offset) + i] = patch[at + i];
        at += undo ? 2 * length : length;
    }
    return {true, output};
}

}  // namespace tarnfix_model
