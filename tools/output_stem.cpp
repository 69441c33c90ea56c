// Checking a chosen output stem against the rules of file names on Linux and Windows.
#include "tools/output_stem.h"

#include <cctype>
#include <cstring>

#include "engine/payload_envelope.h"
#include "tools/self_patching_file.h"

namespace {

// The device names Windows takes whatever follows their first dot ("nul.hack" is the device too).
bool is_windows_device_name(const std::string& stem)
{
    std::string base = stem.substr(0, stem.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

}  // namespace

const char* output_stem_problem(const std::string& stem)
{
    if (stem.empty()) return "the name is empty";
    if (stem.size() > PAYLOAD_NAME_STEM_LARGEST) return "the name is longer than 255 bytes";
    if (!is_utf8(stem)) return "the name is not UTF-8";
    for (char c : stem) {
        if (c == '/' || c == '\\') return "the name holds a folder separator ('/' or '\\')";
        if (strchr("<>:\"|?*", c)) return "the name holds a character Windows refuses (<>:\"|?*)";
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "the name holds a control character";
    }
    if (stem.back() == '.' || stem.back() == ' ')
        return "the name ends with a dot or a space, which Windows drops";
    if (is_windows_device_name(stem))
        return "the name is one Windows keeps for a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
    return nullptr;
}
