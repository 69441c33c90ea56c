// The output name an author chooses with `make --name`: a stem the stub puts the input's extension
// after. It must make a file name on every platform a self-patching file may be made for.
#pragma once

#include <string>

// Null when stem can name a player's output on Linux and Windows alike, else why not: empty, too
// long for the envelope, not UTF-8, a folder separator, a character or ending Windows refuses in
// file names, or a name Windows keeps for its devices.
const char* output_stem_problem(const std::string& stem);
