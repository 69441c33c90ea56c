// The path in a line typed or dropped at the prompt.
#include "frontend/dropped_path.h"

#include <cstring>

namespace {

int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where the path of a file:// address begins (after an empty host or "localhost"), or 0 when text
// is no such address.
size_t file_address_path(const char* text, size_t length)
{
    const char scheme[] = "file://";
    const char local_host[] = "localhost";
    size_t at = sizeof scheme - 1;
    if (length < at || memcmp(text, scheme, at) != 0) return 0;
    if (length - at >= sizeof local_host - 1 &&
        memcmp(text + at, local_host, sizeof local_host - 1) == 0)
        at += sizeof local_host - 1;
    return at < length && text[at] == '/' ? at : 0;
}

}  // namespace

size_t take_dropped_path(char* line, int shell_quoted)
{
    // Terminals put a blank after a dropped path; the line break may still be there.
    size_t start = 0;
    size_t end = strlen(line);
    while (start < end && is_blank(line[start])) ++start;
    while (end > start && is_blank(line[end - 1])) --end;

    // Consoles quote a path with spaces; the quotes are not part of the name.
    int quoted = 0;
    if (end - start >= 2 && (line[start] == '"' || line[start] == '\'') &&
        line[end - 1] == line[start]) {
        ++start;
        --end;
        quoted = 1;
    }

    // Every step writes at or before where it reads, so the line is rewritten in place.
    const size_t address_path = shell_quoted ? file_address_path(line + start, end - start) : 0;
    size_t out = 0;
    if (address_path != 0) {
        // A %XX that would make a zero byte is left as it is: no name holds one.
        for (size_t i = start + address_path; i < end; ++i) {
            int high = i + 2 < end ? hex_digit(line[i + 1]) : -1;
            int low = i + 2 < end ? hex_digit(line[i + 2]) : -1;
            if (line[i] == '%' && high >= 0 && low >= 0 && (high | low) != 0) {
                line[out++] = static_cast<char>(high * 16 + low);
                i += 2;
            } else {
                line[out++] = line[i];
            }
        }
    } else if (shell_quoted && !quoted) {
        for (size_t i = start; i < end; ++i) {
            if (line[i] == '\\' && i + 1 < end) ++i;
            line[out++] = line[i];
        }
    } else {
        memmove(line, line + start, end - start);
        out = end - start;
    }
    line[out] = '\0';
    return out;
}
