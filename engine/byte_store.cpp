// The file and memory back ends of the appliers' I/O interface.
#include "engine/byte_store.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

int file_read_at(const byte_store* store, uint64_t offset, void* buffer, size_t length, size_t* got)
{
    return platform_read_at(store->handle, offset, buffer, length, got);
}

int file_write_at(const byte_store* store, uint64_t offset, const void* data, size_t length)
{
    return platform_write_at(store->handle, offset, data, length);
}

int file_size(const byte_store* store, uint64_t* size)
{
    return platform_file_size(store->handle, size);
}

int memory_read_at(const byte_store* store, uint64_t offset, void* buffer, size_t length,
                   size_t* got)
{
    const memory_bytes* bytes = static_cast<const memory_bytes*>(store->opaque);
    *got = 0;
    // An offset at or past the end is no read error: it returns 1 with *got left 0, so the caller
    // sees a short read.
    if (offset >= bytes->size) return 1;
    const uint64_t left = bytes->size - offset;
    // Clamps the read to what lies before size: with size 10, offset 6 and length 8, count is 4.
    const size_t count = left < length ? static_cast<size_t>(left) : length;
    memcpy(buffer, bytes->data + offset, count);
    *got = count;
    return 1;
}

// Makes room for end bytes; 0 when it cannot.
int memory_reserve(memory_bytes* bytes, uint64_t end)
{
    if (end <= bytes->capacity) return 1;
    // A store without grow cannot pass its capacity; the SIZE_MAX / 2 bound keeps the doubling
    // below within what size_t holds.
    if (!bytes->grow || end > SIZE_MAX / 2) return 0;
    // Starts from at least 4096 and doubles: capacity 4096 and end 10000 give 16384.
    uint64_t capacity = bytes->capacity < 4096 ? 4096 : bytes->capacity;
    while (capacity < end) capacity *= 2;
    uint8_t* grown = static_cast<uint8_t*>(realloc(bytes->data, static_cast<size_t>(capacity)));
    if (!grown) return 0;
    bytes->data = grown;
    bytes->capacity = capacity;
    return 1;
}

int memory_write_at(const byte_store* store, uint64_t offset, const void* data, size_t length)
{
    memory_bytes* bytes = static_cast<memory_bytes*>(store->opaque);
    // An end that would overflow 64 bits is refused before any memory is reserved.
    if (offset > UINT64_MAX - length || !memory_reserve(bytes, offset + length)) return 0;
    // A write past size first zeroes the gap between the old end and offset.
    if (offset > bytes->size) memset(bytes->data + bytes->size, 0, offset - bytes->size);
    if (length > 0) memcpy(bytes->data + offset, data, length);
    // Size only grows; a write inside the data leaves it as it was.
    if (offset + length > bytes->size) bytes->size = offset + length;
    return 1;
}

int memory_size(const byte_store* store, uint64_t* size)
{
    *size = static_cast<const memory_bytes*>(store->opaque)->size;
    return 1;
}

}  // namespace

byte_store file_store(intptr_t handle)
{
    return {file_read_at, file_write_at, file_size, nullptr, handle};
}

byte_store memory_store(memory_bytes* bytes)
{
    // A handle of -1 marks a store with no platform file behind it.
    return {memory_read_at, memory_write_at, memory_size, bytes, -1};
}
