// What a player types or drops at the stub's prompt, made into the path it names.
#pragma once

#include <cstddef>

// Turns line, in place, into the path it names: surrounding blanks and one pair of surrounding
// quotes (double or single) go. Where shell_quoted (terminals that write a dropped file as a shell
// would take it), a file:// address becomes its path with each %XX decoded, and an unquoted path
// loses the backslashes that escape its spaces and other characters. Returns the path's length, 0
// when nothing is left.
size_t take_dropped_path(char* line, int shell_quoted);
