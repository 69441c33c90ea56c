// Reading and writing self-patching images. Every offset read from a file is checked against the
// file's length before it is used.
#include "tools/self_patching_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// An anchor at position whose offsets could belong to a stub.
bool plausible_anchor(const bytes& file, size_t position, stub_layout* layout)
{
    const uint8_t* at = file.data() + position;
    if (memcmp(at, STUB_IMAGE_TAG_TEXT, STUB_IMAGE_TAG_SIZE) != 0) return false;
    const image_offsets offsets = {read_le32(at + offsetof(stub_image_anchor, size_offset)),
                                   read_le32(at + offsetof(stub_image_anchor, data_offset))};
    if (!plausible_offsets(offsets, position + sizeof(stub_image_anchor))) return false;
    *layout = {position, offsets.size_offset, offsets.data_offset};
    return true;
}

}  // namespace

const char* find_stub_layout(const bytes& file, stub_layout* layout)
{
    // The first anchor fixes where the stub ends; anchors after that lie in the patch and are data.
    int found = 0;
    stub_layout candidate;
    const size_t anchor_size = sizeof(stub_image_anchor);
    for (size_t position = 0; position + anchor_size <= file.size(); ++position) {
        if (file[position] != static_cast<uint8_t>(STUB_IMAGE_TAG_TEXT[0])) continue;
        if (!plausible_anchor(file, position, &candidate)) continue;
        if (found == 0)
            *layout = candidate;
        else if (position + anchor_size <= layout->size_offset)
            return "the comment slot is ambiguous: the stub holds more than one image anchor";
        found++;
    }
    if (found == 0) return "not a tarnfix stub or self-patching file (no image anchor)";
    return nullptr;
}

bool encode_comment(const std::string& comment, std::string* encoded)
{
    encoded->clear();
    for (char c : comment) {
        encoded->push_back(c);
        if (c == '%') encoded->push_back('%');
    }
    return encoded->size() + 1 <= COMMENT_SLOT_SIZE;
}

bool is_utf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // How many bytes follow the lead, and the range the second byte must lie in, so that no
        // overlong form, surrogate or code point past U+10FFFF gets through.
        size_t follow = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i - 1 < follow) return false;
        for (size_t k = 1; k <= follow; ++k) {
            const unsigned char byte = static_cast<unsigned char>(text[i + k]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
        }
        i += follow + 1;
    }
    return true;
}

std::string decode_comment(const bytes& file, const stub_layout& layout)
{
    // As the stub prints it: up to the terminator or the slot's end, "%%" as one '%'.
    const size_t slot = layout.anchor_position + offsetof(stub_image_anchor, comment_slot);
    std::string text;
    for (size_t i = 0; i < COMMENT_SLOT_SIZE && file[slot + i] != 0; ++i) {
        text.push_back(static_cast<char>(file[slot + i]));
        if (file[slot + i] == '%' && i + 1 < COMMENT_SLOT_SIZE && file[slot + i + 1] == '%') ++i;
    }
    return text;
}

bytes build_self_patching_file(const bytes& stub_file, const stub_layout& layout,
                               const std::string& encoded_comment, const bytes& patch)
{
    // The stub's own bytes, zero-padded up to the size field; a built file's old patch is dropped.
    bytes image(stub_file.begin(), stub_file.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(
                                                           stub_file.size(), layout.size_offset)));
    image.resize(layout.data_offset, 0);

    // The comment slot, zero-filled behind the text.
    uint8_t* slot =
        image.data() + layout.anchor_position + offsetof(stub_image_anchor, comment_slot);
    memset(slot, 0, COMMENT_SLOT_SIZE);
    memcpy(slot, encoded_comment.data(), encoded_comment.size());

    write_le32(image.data() + layout.size_offset, static_cast<uint32_t>(patch.size()));
    image.insert(image.end(), patch.begin(), patch.end());
    return image;
}

const char* carried_patch(const bytes& file, const stub_layout& layout, bytes* patch)
{
    if (file.size() <= layout.size_offset) return "a bare stub: it carries no patch";
    if (file.size() < layout.data_offset) return "damaged: cut off before its patch";
    uint32_t size = read_le32(file.data() + layout.size_offset);
    if (size > file.size() - layout.data_offset) return "damaged: shorter than its patch size says";
    patch->assign(file.begin() + layout.data_offset, file.begin() + layout.data_offset + size);
    return nullptr;
}

const char* check_built_file(const bytes& image, const stub_layout& layout, const bytes& patch)
{
    stub_layout found;
    if (find_stub_layout(image, &found) != nullptr ||
        found.anchor_position != layout.anchor_position ||
        found.size_offset != layout.size_offset || found.data_offset != layout.data_offset)
        return "the stub's image anchor does not read back unambiguously once the stub is padded";
    bytes carried;
    if (carried_patch(image, found, &carried) != nullptr || carried != patch)
        return "the built file does not read back its patch";
    return nullptr;
}
