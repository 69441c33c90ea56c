// What a self-patching web page carries, read by a model written apart from the builder's reader
// (tools/web_page.cpp), so that the two can be checked against each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnfix_model {

using bytes = std::vector<uint8_t>;

struct web_page_model {
    bytes comment;  // the comment as the page's data holds it, encoded as a stub's slot
    bytes record;   // the base record; empty when none
    bytes payload;  // the carried area
};

// Reads the page's data element: the first one, its text up to the first "</script>" after it,
// which must be the one JSON object the builder writes, every field in its place, its base64
// padded, the record empty or 40 bytes, and the payload of the size and CRC-32 the data gives.
// False when any of that fails.
bool read_web_page_model(const std::string& page, web_page_model* contents);

}  // namespace tarnfix_model
