// The record of the file a patch is for: what a stub checks its input and its output against.
#pragma once

#include <string>

#include "engine/patch_image.h"
#include "tools/self_patching_file.h"

// Fills *record from the base file at path and the IPS patch, which must be complete: the base's
// size and CRC-32, and those of the result of applying the patch to it as a stub does (bodies too
// where the base has a copier header). *unchanged tells whether the result is the base itself.
// Reads the base once, in pieces, keeping in memory only the part the records write. Empty, or
// the reason it failed.
[[nodiscard]] std::string record_base_file(const std::string& path, const bytes& patch,
                                           base_record* record, bool* unchanged);

// Writes record into a self-patching image between its size field and its patch, or zero bytes
// there when record is null. Null, or why the stub leaves no room for it.
[[nodiscard]] const char* place_base_record(bytes* image, const stub_layout& layout,
                                            const base_record* record);
