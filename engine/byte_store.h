// The small I/O interface the appliers read and write through: bytes at an offset, and a size. A
// file back end serves the stubs and the page; a memory back end serves tests and fuzzers, which
// then run an applier without a file.
#pragma once

#include <cstddef>
#include <cstdint>

struct byte_store {
    // Reads up to length bytes at offset, storing how many in *got (fewer only at the end); 0 on a
    // read error.
    int (*read_at)(const byte_store* store, uint64_t offset, void* buffer, size_t length,
                   size_t* got);
    // Writes length bytes at offset, lengthening the store over zeros where it lies past the end;
    // 1 only when every byte was written.
    int (*write_at)(const byte_store* store, uint64_t offset, const void* data, size_t length);
    // The store's size now; 0 when it cannot be had.
    int (*size)(const byte_store* store, uint64_t* size);
    void* opaque;     // the back end's own record
    intptr_t handle;  // the platform file behind the store, or -1: two files may copy in the kernel
};

// A store over an open platform file; it reads and writes at explicit positions only.
[[nodiscard]] byte_store file_store(intptr_t handle);

// Bytes in memory. A store over them reads data[0, size) and writes within capacity, growing size;
// with grow set it takes more memory (realloc) past capacity instead of failing. The caller owns
// data (and frees it with free() where the store may have grown it).
struct memory_bytes {
    uint8_t* data;
    uint64_t size;
    uint64_t capacity;
    int grow;
};

[[nodiscard]] byte_store memory_store(memory_bytes* bytes);

// Reads exactly length bytes at offset; 0 when fewer could be had.
[[nodiscard]] inline int read_whole_at(const byte_store& store, uint64_t offset, void* buffer,
                                       size_t length)
{
    size_t got = 0;
    return store.read_at(&store, offset, buffer, length, &got) && got == length;
}
