// Reading and writing the builder's files through the platform's services.
#include "tools/builder_files.h"

#include <algorithm>
#include <new>
#include <stdexcept>

// Reads the last error at once, so it belongs straight after the failing platform call.
std::string system_reason()
{
    const int code = platform_last_error();
    char text[512];
    platform_error_text(code, text, sizeof text);
    return text;
}

input_file::~input_file()
{
    // Below zero means nothing is open: a failed open sets -1.
    if (handle_ >= 0) platform_close_file(handle_);
}

std::string input_file::open(const std::string& path)
{
    int not_regular = 0;
    if (!platform_open_regular_file(path.c_str(), &handle_, &not_regular)) {
        handle_ = -1;
        return not_regular ? "not a regular file" : "cannot be read: " + system_reason();
    }
    // The handle stays open here and the destructor closes it.
    if (!platform_file_size(handle_, &size_)) return "cannot be read: " + system_reason();
    return std::string();
}

std::string input_file::read(uint64_t offset, size_t length, bytes* into) const
{
    // Both allocation failures, a length past the vector's maximum too, become one message instead
    // of an exception.
    try {
        into->resize(length);
    } catch (const std::bad_alloc&) {
        return std::to_string(length) + " bytes of it do not fit in memory";
    } catch (const std::length_error&) {
        return std::to_string(length) + " bytes of it do not fit in memory";
    }
    size_t got = 0;
    if (!platform_read_at(handle_, offset, into->data(), length, &got))
        return "cannot be read: " + system_reason();
    // Fewer bytes than the size taken at open means the file shrank since.
    if (got != length) return "became shorter while it was read";
    return std::string();
}

output_file::~output_file()
{
    // open_ is set only after a create succeeds and cleared by place, so an output that was never
    // placed is dropped.
    if (open_) platform_drop_builder_output(&output_);
}

std::string output_file::create(const std::string& path)
{
    path_ = path;
    if (!platform_create_builder_output(path.c_str(), &output_))
        return "cannot be created: " + system_reason();
    open_ = true;
    return std::string();
}

std::string output_file::write(const uint8_t* data, size_t length)
{
    // Each write follows the one before at written_.
    if (!platform_write_at(output_.handle, written_, data, length))
        return "cannot be written: " + system_reason();
    written_ += length;
    return std::string();
}

std::string output_file::place(bool executable)
{
    // Cleared before placing, so the destructor does not drop the output even when placing fails.
    open_ = false;
    if (!platform_place_builder_output(&output_, path_.c_str(), executable ? 1 : 0))
        return "cannot be written: " + system_reason();
    return std::string();
}

std::string write_whole_output(const std::string& path, const uint8_t* data, size_t length,
                               bool executable)
{
    output_file output;
    std::string problem = output.create(path);
    // Each step runs only when the one before succeeded; the first problem is returned, and the
    // destructor drops an output left unplaced.
    if (problem.empty()) problem = output.write(data, length);
    if (problem.empty()) problem = output.place(executable);
    return problem;
}

std::string output_clash(const std::string& output, const std::vector<named_input>& inputs)
{
    // Compared by platform_same_file, not by the path text.
    for (const named_input& input : inputs)
        if (platform_same_file(output.c_str(), input.path.c_str()))
            return "the output would replace the " + input.role + " (" + input.path +
                   "), the same file; name another output";
    return std::string();
}

std::string read_image_head(const input_file& file, stub_layout* layout, bytes* head)
{
    // Pieces overlap by an anchor less one byte, so that an anchor across two is found whole.
    constexpr size_t PIECE_SIZE = size_t{1} << 20;
    constexpr size_t OVERLAP = sizeof(stub_image_anchor) - 1;
    anchor_search search;
    bytes piece;
    // Scanning stops at the file's end or once the search's range is passed; each piece starts an
    // anchor less one byte before the last ended.
    for (uint64_t start = 0; start < file.size() && start < anchor_search_end(search);
         start += PIECE_SIZE - OVERLAP) {
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(PIECE_SIZE, file.size() - start));
        if (std::string problem = file.read(start, length, &piece); !problem.empty())
            return problem;
        search_anchors(piece.data(), piece.size(), start, &search);
        // A piece shorter than PIECE_SIZE reached the file's end.
        if (length < PIECE_SIZE) break;
    }
    if (const char* problem = anchor_search_result(search, layout)) return problem;
    // The head is the bytes before data_offset, fewer when the file is shorter.
    return file.read(0, static_cast<size_t>(std::min<uint64_t>(file.size(), layout->data_offset)),
                     head);
}
