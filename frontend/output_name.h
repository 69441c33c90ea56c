// How the stub names its output: its own path with the input's extension, or the stem the author
// chose with it, in the stub's folder.
#pragma once

#include <cstddef>

// The longest name Windows takes (MAX_PATH), terminator included.
constexpr size_t NAME_CAPACITY = 260;

// Writes the input's extension into destination: the text after the last '.' of its file name (the
// part after the last path separator), or the whole file name when it has no '.'. 0 when it does
// not fit capacity bytes with its terminator.
[[nodiscard]] int get_extension(const char* argument, char* destination, size_t capacity);

// Writes stub_path with the extension of its file name replaced by extension, or extension added
// when the file name has none; a '.' that starts the file name is part of its stem. 0 when the
// result does not fit capacity bytes with its terminator.
[[nodiscard]] int make_output_name(const char* stub_path, char* destination, size_t capacity,
                                   const char* extension);

// The same two under the path separators given, so that each platform's rules can be checked on
// any platform.
[[nodiscard]] int get_extension_under(const char* separators, const char* argument,
                                      char* destination, size_t capacity);
[[nodiscard]] int make_output_name_under(const char* separators, const char* stub_path,
                                         char* destination, size_t capacity, const char* extension);

// Writes the folder of stub_path (up to its last separator; none when it has none) followed by
// stem,
// '.' and extension. 0 when that does not fit capacity bytes with its terminator.
[[nodiscard]] int make_output_name_from_stem_under(const char* separators, const char* stub_path,
                                                   const char* stem, char* destination,
                                                   size_t capacity, const char* extension);

// The name the program was started by, made whole: where the file name of started_as with suffix
// added is own_file's file name (ASCII letters folded), as for a Windows program typed without its
// ".exe", started_as with suffix; otherwise started_as itself. 0 when it does not fit capacity.
[[nodiscard]] int whole_started_name_under(const char* separators, const char* started_as,
                                           const char* own_file, const char* suffix,
                                           char* destination, size_t capacity);

// The length of the file name in path: the text after its last separator.
size_t file_name_length_under(const char* separators, const char* path);

// Names the output of a run on input under this platform's rules and limits: chosen_stem (null or
// empty when the author chose none) in the folder of the name the stub was started by, else that
// name, made whole, with the input's extension. output_name holds PLATFORM_PATH_ROOM bytes. 0 when
// the name is longer than the platform takes.
[[nodiscard]] int name_output(const char* started_as, const char* own_file, const char* chosen_stem,
                              const char* input, char* output_name);
