// Output naming. Only the file name, the text after the last separator, is searched for a '.', so
// a folder such as "Tools 2.0" never lends its dot to the name; double-byte characters are stepped
// over whole, so their trail bytes are never taken for a separator.
#include "frontend/output_name.h"

#include <cstring>

#include "platform/platform.h"

namespace {

// Steps by whole characters through platform_next_char, so a trail byte equal to a separator never
// moves the start; with separators "\/:" the path "C:\Tools 2.0\game" gives "game", and a path
// ending in a separator gives an empty name.
const char* file_name_of(const char* separators, const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; p = platform_next_char(p))
        if (strchr(separators, *p)) name = p + 1;
    return name;
}

// Equal first count bytes, with only the ASCII letters A to Z folded.
int same_ignoring_ascii_case(const char* first, const char* second, size_t count)
{
    // Reads exactly count bytes of each text with no check for a terminator, so callers must know
    // both hold at least count bytes.
    for (size_t i = 0; i < count; ++i) {
        unsigned char a = static_cast<unsigned char>(first[i]);
        unsigned char b = static_cast<unsigned char>(second[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return 0;
    }
    return 1;
}

// The last '.' of name at or after from, or null.
const char* last_dot(const char* name, const char* from)
{
    const char* dot = nullptr;
    // Scans from name's start rather than from from, so that the character stepping stays on
    // character boundaries; from only limits which dots are kept.
    for (const char* p = name; *p; p = platform_next_char(p))
        if (*p == '.' && p >= from) dot = p;
    return dot;
}

}  // namespace

int get_extension_under(const char* separators, const char* argument, char* destination,
                        size_t capacity)
{
    const char* name = file_name_of(separators, argument);
    const char* dot = last_dot(name, name);
    // With no '.', the whole file name becomes the extension: "rom" gives "rom", "rom.sfc" gives
    // "sfc" and "rom." gives an empty extension.
    const char* extension = dot ? dot + 1 : name;
    size_t length = strlen(extension);
    if (length >= capacity) return 0;
    memcpy(destination, extension, length + 1);
    return 1;
}

int make_output_name_under(const char* separators, const char* stub_path, char* destination,
                           size_t capacity, const char* extension)
{
    // Zeroing the whole destination supplies the terminator, which the memcpy below never writes.
    memset(destination, 0, capacity);
    size_t path_length = strlen(stub_path);
    const char* name = file_name_of(separators, stub_path);
    // The search starts one character into the name, so a leading '.' stays in the stem; an empty
    // name has no dot.
    const char* dot = *name ? last_dot(name, platform_next_char(name)) : nullptr;
    // The stem is measured from the path's start and so includes its folder: "dir/patch.exe" gives
    // 9, and with "sfc" the result is "dir/patch.sfc".
    size_t stem_length = dot ? static_cast<size_t>(dot - stub_path) : path_length;
    size_t extension_length = strlen(extension);

    // Stem, dot, extension and terminator must all fit.
    if (stem_length >= capacity || extension_length >= capacity - stem_length - 1) return 0;
    memcpy(destination, stub_path, stem_length);
    destination[stem_length] = '.';
    memcpy(destination + stem_length + 1, extension, extension_length);
    return 1;
}

int get_extension(const char* argument, char* destination, size_t capacity)
{
    return get_extension_under(platform_path_separators(), argument, destination, capacity);
}

int make_output_name(const char* stub_path, char* destination, size_t capacity,
                     const char* extension)
{
    return make_output_name_under(platform_path_separators(), stub_path, destination, capacity,
                                  extension);
}

int make_output_name_from_stem_under(const char* separators, const char* stub_path,
                                     const char* stem, char* destination, size_t capacity,
                                     const char* extension)
{
    memset(destination, 0, capacity);
    // The folder is everything up to and including the last separator, so "bin/patch.exe" with
    // stem "Game" and "sfc" gives "bin/Game.sfc".
    const size_t folder_length =
        static_cast<size_t>(file_name_of(separators, stub_path) - stub_path);
    const size_t stem_length = strlen(stem);
    const size_t extension_length = strlen(extension);

    // Folder, stem, dot, extension and terminator must all fit.
    if (folder_length >= capacity || stem_length >= capacity - folder_length ||
        extension_length >= capacity - folder_length - stem_length - 1)
        return 0;
    memcpy(destination, stub_path, folder_length);
    memcpy(destination + folder_length, stem, stem_length);
    destination[folder_length + stem_length] = '.';
    memcpy(destination + folder_length + stem_length + 1, extension, extension_length);
    return 1;
}

int whole_started_name_under(const char* separators, const char* started_as, const char* own_file,
                             const char* suffix, char* destination, size_t capacity)
{
    const size_t length = strlen(started_as);
    const size_t suffix_length = strlen(suffix);
    const char* own_name = file_name_of(separators, own_file);
    const char* started_name = file_name_of(separators, started_as);
    const size_t started_name_length = length - static_cast<size_t>(started_name - started_as);

    // The own file's name is the started name and then the suffix.
    const int typed_without_suffix =
        suffix_length != 0 && strlen(own_name) == started_name_length + suffix_length &&
        same_ignoring_ascii_case(own_name, started_name, started_name_length) &&
        same_ignoring_ascii_case(own_name + started_name_length, suffix, suffix_length);
    // A started name "my.game" for own file "MY.GAME.EXE" with suffix ".exe" becomes
    // "my.game.exe", so the extension swap later replaces ".exe" and yields "my.game.sfc" instead
    // of "my.sfc"; an empty suffix never adds anything.
    const size_t added = typed_without_suffix ? suffix_length : 0;
    // Checked in this order, so that neither subtraction can wrap below zero.
    if (length >= capacity || added >= capacity - length) return 0;
    memcpy(destination, started_as, length);
    memcpy(destination + length, suffix, added);
    // Written explicitly, because this function does not clear destination beforehand.
    destination[length + added] = '\0';
    return 1;
}

size_t file_name_length_under(const char* separators, const char* path)
{
    return strlen(file_name_of(separators, path));
}

int name_output(const char* started_as, const char* own_file, const char* chosen_stem,
                const char* input, char* output_name)
{
    const char* separators = platform_path_separators();
    const size_t capacity = platform_path_capacity();
    char extension[PLATFORM_PATH_ROOM] = {};
    char whole_name[PLATFORM_PATH_ROOM] = {};
    // A missing extension is not a failure here; only one too long for capacity ends the naming.
    if (!get_extension_under(separators, input, extension, capacity)) return 0;
    // The author's stem is placed in the folder of started_as as typed, while without a stem the
    // name is first made whole and then has its extension swapped.
    const int named =
        chosen_stem && *chosen_stem
            ? make_output_name_from_stem_under(separators, started_as, chosen_stem, output_name,
                                               capacity, extension)
            : whole_started_name_under(separators, started_as, own_file,
                                       platform_executable_suffix(), whole_name, capacity) &&
                  make_output_name_under(separators, whole_name, output_name, capacity, extension);
    // A name that fits the path room can still fail here, when its file name alone is longer than
    // the platform allows.
    return named && file_name_length_under(separators, output_name) <= platform_longest_file_name();
}
