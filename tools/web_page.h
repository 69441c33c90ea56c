// Self-patching web pages: the page template (the engine compiled to WebAssembly, with the page's
// script and style) filled with a patch, the comment and the base record.
#pragma once

#include <string>

#include "engine/patch_image.h"
#include "tools/self_patching_file.h"

// The file name of the template among the installed stubs (lib/tarnfix/stubs/web/).
constexpr char WEB_TEMPLATE_NAME[] = "tarnfix-page.html";

// Writes into *page the template filled with the patch, the encoded comment (as a stub's slot
// holds it) and the base record when one is given, with the patch's size and CRC-32, by which the
// page refuses itself when damaged. Null, or why not (a template without its one data element).
[[nodiscard]] const char* build_web_page(const std::string& page_template,
                                         const std::string& encoded_comment, const bytes& patch,
                                         const base_record* record, std::string* page);

// What a page made by build_web_page carries, as tarnfix info and extract read it.
struct web_page_contents {
    std::string encoded_comment;  // as a stub's comment slot holds it ("%%" for '%')
    bytes record;                 // the base record's bytes; empty when none is recorded
    bytes area;                   // the carried area, envelope and all
};

// Whether a file that starts with these bytes is a page rather than a program.
bool starts_like_web_page(const bytes& start);

// Reads what page carries, checking the payload's size and CRC-32 as the page itself does. Empty,
// or why not: a template without a patch, or damaged data.
[[nodiscard]] std::string read_web_page(const std::string& page, web_page_contents* contents);
