// Filling the web page template.
#include "tools/web_page.h"

#include <cstdio>
#include <cstring>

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

// The value of 6 bits a base64 digit stands for; -1 for any other byte.
int base64_digit(char digit)
{
    if (digit >= 'A' && digit <= 'Z') return digit - 'A';
    if (digit >= 'a' && digit <= 'z') return digit - 'a' + 26;
    if (digit >= '0' && digit <= '9') return digit - '0' + 52;
    if (digit == '+') return 62;
    if (digit == '/') return 63;
    return -1;
}

// Decodes base64 text, padded to whole groups of four as base64() writes it; false when it is not.
bool from_base64(const std::string& text, bytes* data)
{
    data->clear();
    if (text.size() % 4 != 0) return false;
    data->reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (padding == 1 && text[i + 2] == '=') return false;
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) {
            const int value = j >= 4 - padding ? 0 : base64_digit(text[i + j]);
            if (value < 0) return false;
            group = group << 6 | static_cast<uint32_t>(value);
        }
        data->push_back(static_cast<uint8_t>(group >> 16));
        if (padding < 2) data->push_back(static_cast<uint8_t>(group >> 8));
        if (padding < 1) data->push_back(static_cast<uint8_t>(group));
    }
    return true;
}

// The text of field name in the page's data: a quoted string's inside, or a number's digits.
// False when the field is missing or not one of those.
bool data_field(const std::string& data, const char* name, std::string* value)
{
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = data.find(key);
    if (at == std::string::npos) return false;
    size_t start = at + key.size();
    size_t end = start;
    if (start < data.size() && data[start] == '"') {
        end = data.find('"', ++start);
        if (end == std::string::npos) return false;
    } else {
        while (end < data.size() && data[end] >= '0' && data[end] <= '9') ++end;
        if (end == start) return false;
    }
    *value = data.substr(start, end - start);
    return true;
}

}  // namespace

bool starts_like_web_page(const bytes& start)
{
    static const char DOCTYPE[] = "<!DOCTYPE html";
    return start.size() >= sizeof DOCTYPE - 1 &&
           memcmp(start.data(), DOCTYPE, sizeof DOCTYPE - 1) == 0;
}

std::string read_web_page(const std::string& page, web_page_contents* contents)
{
    if (page.find(DATA_ELEMENT) != std::string::npos)
        return "a web page template, which carries no patch";
    const size_t at = page.find(DATA_START);
    if (at == std::string::npos) return "not a self-patching web page (no data element)";
    const size_t start = at + sizeof DATA_START - 1;
    const size_t end = page.find("</script>", start);
    if (end == std::string::npos) return "a damaged web page: its data has no end";
    const std::string data = page.substr(start, end - start);

    std::string comment, record, size_text, crc_text, payload;
    if (!data_field(data, "comment", &comment) || !data_field(data, "record", &record) ||
        !data_field(data, "payloadSize", &size_text) ||
        !data_field(data, "payloadCrc", &crc_text) || !data_field(data, "payload", &payload))
        return "a damaged web page: its data cannot be read";
    bytes comment_bytes;
    if (!from_base64(comment, &comment_bytes) || !from_base64(record, &contents->record) ||
        !from_base64(payload, &contents->area) || size_text.size() > 10)
        return "a damaged web page: its data cannot be read";
    if (!contents->record.empty() && contents->record.size() != BASE_RECORD_SIZE)
        return "a damaged web page: its base record has the wrong size";
    contents->encoded_comment.assign(comment_bytes.begin(), comment_bytes.end());

    char crc[9];
    snprintf(crc, sizeof crc, "%08X",
             crc32_update(0, contents->area.data(), contents->area.size()));
    if (std::to_string(contents->area.size()) != size_text || crc_text != crc)
        return std::string("a damaged web page: its patch fails its check (CRC32 ") + crc +
               ", needed " + crc_text + ")";
    return {};
}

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
