// Reading and writing self-patching images. Every offset read from a file is checked against the
// file's length before it is used.
#include "tools/self_patching_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// An anchor at at, which lies at position in its file, whose offsets could belong to a stub.
bool plausible_anchor(const uint8_t* at, uint64_t position, stub_layout* layout)
{
    if (memcmp(at, STUB_IMAGE_TAG_TEXT, STUB_IMAGE_TAG_SIZE) != 0) return false;
    const image_offsets offsets = {read_le32(at + offsetof(stub_image_anchor, size_offset)),
                                   read_le32(at + offsetof(stub_image_anchor, data_offset))};
    if (!plausible_offsets(offsets, position + sizeof(stub_image_anchor))) return false;
    *layout = {static_cast<size_t>(position), offsets.size_offset, offsets.data_offset};
    return true;
}

}  // namespace

void search_anchors(const uint8_t* piece, size_t length, uint64_t start, anchor_search* search)
{
    // The first anchor fixes where the stub ends; anchors after that lie in the patch and are data.
    const size_t anchor_size = sizeof(stub_image_anchor);
    stub_layout candidate;
    if (length < anchor_size) return;
    const size_t last = length - anchor_size;  // the last place an anchor can start in the piece
    for (size_t i = 0; i <= last; ++i) {
        // Straight to the next byte that could start a tag: most of a file holds none.
        const void* next = memchr(piece + i, STUB_IMAGE_TAG_TEXT[0], last + 1 - i);
        if (!next) return;
        i = static_cast<size_t>(static_cast<const uint8_t*>(next) - piece);
        if (start + i >= anchor_search_end(*search)) return;
        if (!plausible_anchor(piece + i, start + i, &candidate)) continue;
        if (search->found == 0) search->layout = candidate;
        search->found++;
    }
}

uint64_t anchor_search_end(const anchor_search& search)
{
    // An anchor ends before the size field, which lies no further than LARGEST_SIZE_OFFSET.
    const uint64_t end = search.found ? search.layout.size_offset : LARGEST_SIZE_OFFSET;
    return end + 1 - sizeof(stub_image_anchor);
}

const char* anchor_search_result(const anchor_search& search, stub_layout* layout)
{
    if (search.found == 0) return "not a tarnfix stub or self-patching file (no image anchor)";
    if (search.found > 1)
        return "the comment slot is ambiguous: the stub holds more than one image anchor";
    *layout = search.layout;
    return nullptr;
}

const char* find_stub_layout(const bytes& file, stub_layout* layout)
{
    anchor_search search;
    search_anchors(file.data(), file.size(), 0, &search);
    return anchor_search_result(search, layout);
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

namespace {

// The length of the well-formed UTF-8 sequence at text[i]: no stray or missing continuation bytes,
// no overlong forms, no surrogates, nothing past U+10FFFF; 0 when there is none.
size_t utf8_sequence_length(const std::string& text, size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // How many bytes follow the lead, and the range the second byte must lie in.
    size_t follow = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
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
        return 0;
    }
    if (text.size() - i - 1 < follow) return 0;
    for (size_t k = 1; k <= follow; ++k) {
        const unsigned char byte = static_cast<unsigned char>(text[i + k]);
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return 0;
    }
    return follow + 1;
}

void append_escaped(std::string* shown, unsigned char byte)
{
    static const char digits[] = "0123456789abcdef";
    *shown += "\\x";
    shown->push_back(digits[byte >> 4]);
    shown->push_back(digits[byte & 15]);
}

}  // namespace

bool is_utf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string escape_control_bytes(const std::string& text)
{
    // A terminal acts on C0 controls and DEL, and on C1 controls both as UTF-8 (U+0080 to U+009F)
    // and as single bytes 0x80 to 0x9F; every other byte is shown as it is, so that text in any
    // encoding still reads as written.
    std::string shown;
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        const size_t length = utf8_sequence_length(text, i);
        const bool c1_as_utf8 =
            length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (c1_as_utf8) {
            append_escaped(&shown, byte);
            append_escaped(&shown, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else if (length == 0 || length == 1) {
            if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte < 0xA0))
                append_escaped(&shown, byte);
            else
                shown.push_back(static_cast<char>(byte));
            ++i;
        } else {
            shown.append(text, i, length);
            i += length;
        }
    }
    return shown;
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

const char* carried_patch_extent(uint64_t file_size, const bytes& head, const stub_layout& layout,
                                 uint32_t* size)
{
    if (file_size <= layout.size_offset) return "a bare stub: it carries no patch";
    if (file_size < layout.data_offset || head.size() < layout.data_offset)
        return "damaged: cut off before its patch";
    *size = read_le32(head.data() + layout.size_offset);
    if (*size > file_size - layout.data_offset) return "damaged: shorter than its patch size says";
    return nullptr;
}

const char* carried_patch(const bytes& file, const stub_layout& layout, bytes* patch)
{
    uint32_t size = 0;
    if (const char* problem = carried_patch_extent(file.size(), file, layout, &size))
        return problem;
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
    // Compared where it lies, so that a large patch is not held a third time.
    uint32_t size = 0;
    if (carried_patch_extent(image.size(), image, found, &size) != nullptr ||
        size != patch.size() ||
        !std::equal(patch.begin(), patch.end(), image.begin() + found.data_offset))
        return "the built file does not read back its patch";
    return nullptr;
}
