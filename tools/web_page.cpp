// Filling the web page template.
#include "tools/web_page.h"

#include <cstdio>

#include "engine/checksum.h"

namespace {

// The template's one data element; the builder puts the page's data in place of its "null".
constexpr char DATA_ELEMENT[] =
    "<script type=\"application/json\" id=\"tarnfix-data\">null</script>";
constexpr char DATA_START[] = "<script type=\"application/json\" id=\"tarnfix-data\">";

std::string base64(const uint8_t* data, size_t size)
{
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        const size_t left = size - i;
        const uint32_t group = uint32_t{data[i]} << 16 |
                               (left > 1 ? uint32_t{data[i + 1]} << 8 : 0) |
                               (left > 2 ? uint32_t{data[i + 2]} : 0);
        text += DIGITS[group >> 18];
        text += DIGITS[(group >> 12) & 63];
        text += left > 1 ? DIGITS[(group >> 6) & 63] : '=';
        text += left > 2 ? DIGITS[group & 63] : '=';
    }
    return text;
}

}  // namespace

const char* build_web_page(const std::string& page_template, const std::string& encoded_comment,
                           const bytes& patch, const base_record* record, std::string* page)
{
    const size_t at = page_template.find(DATA_ELEMENT);
    if (at == std::string::npos || page_template.find(DATA_ELEMENT, at + 1) != std::string::npos)
        return "not a web page template (no data element, or more than one)";

    uint8_t stored[BASE_RECORD_SIZE] = {};
    if (record) encode_base_record(*record, stored);
    char crc[9];
    snprintf(crc, sizeof crc, "%08X", crc32_update(0, patch.data(), patch.size()));

    // Only base64, digits and hexadecimal go into the element, so nothing in it can end it.
    const auto* comment = reinterpret_cast<const uint8_t*>(encoded_comment.data());
    const std::string data = "{\"comment\":\"" + base64(comment, encoded_comment.size()) +
                             "\",\"record\":\"" + base64(stored, record ? sizeof stored : 0) +
                             "\",\"payloadSize\":" + std::to_string(patch.size()) +
                             ",\"payloadCrc\":\"" + crc + "\",\"payload\":\"" +
                             base64(patch.data(), patch.size()) + "\"}";
    *page = page_template.substr(0, at) + DATA_START + data + "</script>" +
            page_template.substr(at + sizeof DATA_ELEMENT - 1);
    return nullptr;
}
