// Patches of the formats a stub does not apply, converted against the base into the BPS payload a
// self-patching file carries for them.
#pragma once

#include <string>

#include "engine/patch_format.h"
#include "engine/patch_image.h"
#include "tools/patch_convert.h"
#include "tools/self_patching_file.h"

// The converter for format; null for the formats a stub applies itself and for unknown ones.
patch_converter converter_for(patch_format format);

// Converts patch, of a format converter_for knows, against the base file at base_path into a BPS
// patch from the base to the result, with both CRC-32s, and the record of both (bodies too where
// the base has a copier header). Empty, or why it failed: the format, the record or window, and
// the position, as the converter says.
std::string convert_to_bps(const std::string& base_path, patch_format format, const bytes& patch,
                           bytes* bps, base_record* record);
