// Filling the web page template.
#include "tools/web_page.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "engine/checksum.h"

namespace {

// The template's one data element; the builder puts the page's data in place of its "null".
constexpr char DATA_ELEMENT[] =
    "<script type=\"application/json\" id=\"tarnfix-data\">null</script>";
// DATA_START is DATA_ELEMENT without its "null</script>" tail, so it also appears at the start of
// every unfilled template's element; sizeof minus 1 is its length without the terminating zero.
constexpr char DATA_START[] = "<script type=\"application/json\" id=\"tarnfix-data\">";

// Turns every three bytes into four digits. A last group of one byte gives two digits and "==",
// and one of two bytes gives three digits and "=". For example, 4 bytes reserve (4+2)/3*4 = 8
// characters, and empty input gives "".
std::string base64(const uint8_t* data, size_t size)
{
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        const size_t left = size - i;
        // The bytes missing from a short last group count as zero, so the top digits still come
        // only from the bytes that are present.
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
    // Text whose length is not a multiple of four is refused, and empty text decodes to no bytes.
    if (text.size() % 4 != 0) return false;
    data->reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is counted only in the last group; an '=' anywhere else reaches base64_digit and
        // fails there.
        const size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        // A single '=' must be the fourth character, so a group like "ab=c" is refused.
        if (padding == 1 && text[i + 2] == '=') return false;
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) {
            // Padded places count as zero. For example, "QQ==" has padding 2 and each 'Q' is 16,
            // so group >> 16 is 65, giving the one byte 65.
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

// Takes text at *at in data, moving past it; false when data does not hold it there.
bool take(const std::string& data, size_t* at, const char* text)
{
    const size_t length = strlen(text);
    // compare clips the span at the end of data, so text that runs past the end fails to match
    // instead of being read beyond it.
    if (data.compare(*at, length, text) != 0) return false;
    *at += length;
    return true;
}

// Takes the characters of data from *at that are among allowed, at least one where a value must
// not be empty.
std::string take_run(const std::string& data, size_t* at, const char* allowed)
{
    // find_first_not_of gives npos when every remaining character is allowed, and min turns that
    // into data.size(). The run may be empty.
    const size_t end = std::min(data.find_first_not_of(allowed, *at), data.size());
    const std::string run = data.substr(*at, end - *at);
    *at = end;
    return run;
}

// '=' is included so that padded base64 is taken whole; from_base64 later checks where each '='
// stands.
constexpr char BASE64_DIGITS[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// The fields of the data element, in the one form build_web_page writes; false for any other.
bool read_data(const std::string& data, std::string* comment, std::string* record,
               std::string* size_text, std::string* crc_text, std::string* payload)
{
    size_t at = 0;
    if (!take(data, &at, "{\"comment\":\"")) return false;
    *comment = take_run(data, &at, BASE64_DIGITS);
    if (!take(data, &at, "\",\"record\":\"")) return false;
    *record = take_run(data, &at, BASE64_DIGITS);
    if (!take(data, &at, "\",\"payloadSize\":")) return false;
    *size_text = take_run(data, &at, "0123456789");
    if (!take(data, &at, ",\"payloadCrc\":\"")) return false;
    *crc_text = take_run(data, &at, "0123456789ABCDEF");
    if (!take(data, &at, "\",\"payload\":\"")) return false;
    *payload = take_run(data, &at, BASE64_DIGITS);
    // Nothing may follow the closing brace. The size needs at least one digit, and the CRC needs
    // exactly eight uppercase hexadecimal digits.
    return take(data, &at, "\"}") && at == data.size() && !size_text->empty() &&
           crc_text->size() == 8;
}

}  // namespace

bool starts_like_web_page(const bytes& start)
{
    static const char DOCTYPE[] = "<!DOCTYPE html";
    // The match is exact and case-sensitive, so a lowercase "<!doctype html" is not taken for a
    // page.
    return start.size() >= sizeof DOCTYPE - 1 &&
           memcmp(start.data(), DOCTYPE, sizeof DOCTYPE - 1) == 0;
}

std::string read_web_page(const std::string& page, web_page_contents* contents)
{
    // This is checked first because an unfilled template also contains DATA_START; otherwise its
    // "null" would be reported as damaged data.
    if (page.find(DATA_ELEMENT) != std::string::npos)
        return "a web page template, which carries no patch";
    const size_t at = page.find(DATA_START);
    if (at == std::string::npos) return "not a self-patching web page (no data element)";
    const size_t start = at + sizeof DATA_START - 1;
    // The first "</script>" after the opening tag ends the data, since build_web_page puts nothing
    // into the element that could contain one.
    const size_t end = page.find("</script>", start);
    if (end == std::string::npos) return "a damaged web page: its data has no end";
    const std::string data = page.substr(start, end - start);

    std::string comment, record, size_text, crc_text, payload;
    if (!read_data(data, &comment, &record, &size_text, &crc_text, &payload))
        return "a damaged web page: its data cannot be read";
    bytes comment_bytes;
    if (!from_base64(comment, &comment_bytes) || !from_base64(record, &contents->record) ||
        !from_base64(payload, &contents->area))
        return "a damaged web page: its data cannot be read";
    // An empty record stands for none, which is what build_web_page writes when given no record;
    // any other length must be exactly BASE_RECORD_SIZE.
    if (!contents->record.empty() && contents->record.size() != BASE_RECORD_SIZE)
        return "a damaged web page: its base record has the wrong size";
    contents->encoded_comment.assign(comment_bytes.begin(), comment_bytes.end());

    char crc[9];
    // "%08X" writes the CRC-32 exactly as build_web_page did; for example, 0x1A2B becomes
    // "00001A2B".
    snprintf(crc, sizeof crc, "%08X",
             crc32_update(0, contents->area.data(), contents->area.size()));
    // The size is compared as text, so a stored size with a leading zero, such as "012", fails
    // even when its value matches.
    if (std::to_string(contents->area.size()) != size_text || crc_text != crc)
        return std::string("a damaged web page: its patch fails its check (CRC32 ") + crc +
               ", needed " + crc_text + ")";
    return {};
}

const char* build_web_page(const std::string& page_template, const std::string& encoded_comment,
                           const bytes& patch, const base_record* record, std::string* page)
{
    const size_t at = page_template.find(DATA_ELEMENT);
    // The second search starts after the first match, so the template must hold exactly one data
    // element.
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
