/*
 * Reads a page's tarnfix-data script element and checks it field by field. The element's text is
 * split at five fixed separators into comment, record, size, CRC and payload; the separators are
 * found in turn, and the first must open the text. Each part's characters are checked, and the
 * three base64 parts are decoded by decode. The payload's length and its crc32_of must then equal
 * the size and hex CRC given. Any failure returns false, and contents may already hold some
 * decoded fields by then.
 */
#include "tests/support/web_page_model.h"

#include <cstdio>
#include <string>

namespace tarnfix_model {

namespace {

// Base64 by a bit accumulator; false on a character outside the alphabet, a length that is not a
// multiple of four, or padding anywhere but in the last one or two places.
bool decode(const std::string& text, bytes* out)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out->clear();
    if (text.size() % 4 != 0) return false;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    uint32_t bits = 0;
    int count = 0;
    // The loop stops before the padding. Each 6-bit value joins the accumulator, and a byte goes
    // out whenever 8 bits are held. "QQ==" gives 16, then 16 again: 12 bits are held, byte 65 goes
    // out, and four zero bits are dropped.
    for (size_t i = 0; i + padding < text.size(); ++i) {
        const size_t value = alphabet.find(text[i]);
        if (value == std::string::npos) return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out->push_back(static_cast<uint8_t>(bits >> count));
            bits &= (1u << count) - 1;
        }
    }
    return true;
}

uint32_t crc32_of(const bytes& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        // Bitwise reflected CRC-32 with polynomial 0xEDB88320. 0u − (crc & 1) is all ones when the
        // low bit is set, so the polynomial is XORed in only then.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace

bool read_web_page_model(const std::string& page, web_page_model* contents)
{
    static const std::string opening = "<script type=\"application/json\" id=\"tarnfix-data\">";
    const size_t start = page.find(opening);
    if (start == std::string::npos) return false;
    const size_t from = start + opening.size();
    const size_t end = page.find("</script>", from);
    if (end == std::string::npos) return false;
    // The object split at its separators, each in turn after the one before; each part then
    // checked for its characters.
    const std::string data = page.substr(from, end - from);
    static const char* const separators[] = {"{\"comment\":\"", "\",\"record\":\"",
                                             "\",\"payloadSize\":", ",\"payloadCrc\":\"",
                                             "\",\"payload\":\""};
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t i = 0; i < sizeof separators / sizeof *separators; ++i) {
        const size_t found = data.find(separators[i], at);
        // Each separator is searched for after the previous one, so fields cannot be reordered or
        // preceded by other text.
        if (found == std::string::npos || (i == 0 && found != 0)) return false;
        if (i > 0) parts.push_back(data.substr(at, found - at));
        at = found + std::string(separators[i]).size();
    }
    // The payload runs up to the closing quote and brace that must end the text.
    if (data.size() < at + 2 || data.compare(data.size() - 2, 2, "\"}") != 0) return false;
    parts.push_back(data.substr(at, data.size() - 2 - at));
    // parts: comment, record, size, crc, payload
    const auto only = [](const std::string& text, const char* allowed) {
        return text.find_first_not_of(allowed) == std::string::npos;
    };
    const char* base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    // The size must be decimal digits and the CRC exactly eight uppercase hex digits.
    if (!only(parts[0], base64) || !only(parts[1], base64) || !only(parts[4], base64) ||
        parts[2].empty() || !only(parts[2], "0123456789") || parts[3].size() != 8 ||
        !only(parts[3], "0123456789ABCDEF"))
        return false;
    if (!decode(parts[0], &contents->comment) || !decode(parts[1], &contents->record) ||
        !decode(parts[4], &contents->payload))
        return false;
    // The record must be empty or 40 bytes.
    if (!contents->record.empty() && contents->record.size() != 40) return false;
    char crc[9];
    snprintf(crc, sizeof crc, "%08X", crc32_of(contents->payload));
    // Comparing as text makes a size with leading zeros fail too, such as "012" for 12 bytes.
    return parts[2] == std::to_string(contents->payload.size()) && parts[3] == crc;
}

}  // namespace tarnfix_model
