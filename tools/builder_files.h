// Files as the builder reads and writes them: inputs read only as far as a command needs them,
// with sizes known before reading; outputs made as files of their own and put in place whole; and
// the rule that no output is one of the command's own inputs. Every failure says the system's
// reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/self_patching_file.h"

// The system's words for the failure of the platform call just made.
std::string system_reason();

// A regular file open for reading, closed with the record.
class input_file {
public:
    input_file() = default;
    ~input_file();
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;

    // Opens path; empty, or why it cannot be read.
    std::string open(const std::string& path);
    uint64_t size() const { return size_; }

    // Reads length bytes from offset into *into, all of them; empty, or why not.
    std::string read(uint64_t offset, size_t length, bytes* into) const;

private:
    intptr_t handle_ = -1;
    uint64_t size_ = 0;
};

// A file the builder writes, placed whole under its name or not at all; dropped unless placed.
class output_file {
public:
    output_file() = default;
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Each step: empty, or why it failed (then nothing is left of the new file once dropped).
    std::string create(const std::string& path);
    std::string write(const uint8_t* data, size_t length);
    std::string place(bool executable);

private:
    std::string path_;
    builder_output output_ = {-1, -1, {}};
    uint64_t written_ = 0;
    bool open_ = false;
};

// Writes contents to path as an output_file; empty, or why it failed.
std::string write_whole_output(const std::string& path, const uint8_t* data, size_t length,
                               bool executable);

// An input of a command, by what it is to the command ("patch", "base", "stub") and its path.
struct named_input {
    std::string role;
    std::string path;
};

// Empty when output names no existing file, or another file than each input; else the reason to
// refuse it, naming the input. Files are told apart by identity (device and inode, volume and
// index), so that another spelling, a hard link or a symbolic link to an input is caught too.
std::string output_clash(const std::string& output, const std::vector<named_input>& inputs);

// Finds the image anchor of file in pieces, reading no further than an anchor can lie, and reads
// *head: the file's bytes up to its data offset, or all of a shorter file. Empty, or why not.
std::string read_image_head(const input_file& file, stub_layout* layout, bytes* head);
