// The platforms self-patching files are made for: the names `make --for` takes and `info` prints,
// the file name of each platform's stub, and which platform a stub or self-patching file runs on,
// told from its executable header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct stub_platform {
    const char* name;       // linux-x86_64, linux-aarch64, windows, windows-x86_64
    const char* stub_name;  // the stub's file name among the installed stubs
    bool windows;           // a PE image, else an ELF one
    uint16_t machine;       // the header's machine field
};

// The platforms stubs are built for, in the order they are listed; *count of them.
const stub_platform* stub_platforms(size_t* count);

// The platform of that name, or null.
const stub_platform* find_stub_platform(const std::string& name);

// The platform of the program whose file starts with the size bytes at file, or null when its
// header is cut short or names none of them.
const stub_platform* identify_stub_platform(const uint8_t* file, size_t size);

// Null when the size bytes at file hold a whole ELF or PE program: its headers, its program headers
// or section table, and every part they place in the file lie inside it; else why not. A stub cut
// short, or with a stretch cut out of its code, fails this even where its anchor survives.
[[nodiscard]] const char* check_whole_executable(const uint8_t* file, size_t size);
