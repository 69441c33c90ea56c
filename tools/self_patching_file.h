// Stub files and self-patching files as the builder sees them: where a stub keeps its comment and
// expects its patch, and how a self-patching file is put together and taken apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/patch_image.h"

using bytes = std::vector<uint8_t>;

struct stub_layout {
    size_t anchor_position;  // file offset of the stub's image anchor
    uint32_t size_offset;    // where the patch size field goes
    uint32_t data_offset;    // where the patch goes
};

// Finds the one image anchor of a stub or self-patching file; returns null or the reason it failed.
[[nodiscard]] const char* find_stub_layout(const bytes& file, stub_layout* layout);

// The same search over a file read in pieces, so that no more of it is read than an anchor can lie
// in: each piece is searched for anchors that start in it and end by its end (the next piece
// starts sizeof(stub_image_anchor) - 1 bytes before this one's end), up to anchor_search_end.
struct anchor_search {
    int found = 0;
    stub_layout layout = {};  // the first anchor's
};
void search_anchors(const uint8_t* piece, size_t length, uint64_t start, anchor_search* search);

// Where no anchor that counts can start any more: the first one fixes the stub's end, and before
// one is found, an anchor ends no later than the largest size offset.
uint64_t anchor_search_end(const anchor_search& search);

// What the search found: null with *layout set, or the reason it found no single anchor.
[[nodiscard]] const char* anchor_search_result(const anchor_search& search, stub_layout* layout);

// Encodes comment for the slot, each '%' as "%%"; false when it does not fit with its terminator.
[[nodiscard]] bool encode_comment(const std::string& comment, std::string* encoded);

// True when text is well-formed UTF-8: no stray or missing continuation bytes, no overlong forms,
// no surrogates, nothing past U+10FFFF. A stub prints a comment's bytes as they are, so only a
// UTF-8 comment shows as written on every player's console.
bool is_utf8(const std::string& text);

// text as it can be shown on a terminal without acting on it: control bytes (C0, DEL, and C1 both
// as UTF-8 and as single bytes) as \xHH, so that an escape sequence cannot hide or rewrite lines;
// every other byte as it is.
std::string escape_control_bytes(const std::string& text);

// The comment as a stub prints it.
std::string decode_comment(const bytes& file, const stub_layout& layout);

// A self-patching file of the stub in stub_file (bare or self-patching itself) with the encoded
// comment and patch in place.
bytes build_self_patching_file(const bytes& stub_file, const stub_layout& layout,
                               const std::string& encoded_comment, const bytes& patch);

// Checks that a built file reads back as it was meant: the same anchor and offsets, and the patch
// given. Null, or why not (a stub whose zero padding completes a second anchor, for one).
[[nodiscard]] const char* check_built_file(const bytes& image, const stub_layout& layout,
                                           const bytes& patch);

// Where the patch a self-patching file of file_size bytes carries lies: from layout.data_offset,
// *size bytes, read from head, which holds the file's first bytes up to its data offset (or all of
// them in a shorter file). Null, or the reason there is none.
[[nodiscard]] const char* carried_patch_extent(uint64_t file_size, const bytes& head,
                                               const stub_layout& layout, uint32_t* size);

// The patch a self-patching file carries; returns null or the reason there is none.
[[nodiscard]] const char* carried_patch(const bytes& file, const stub_layout& layout, bytes* patch);
