// Fuzzes the stub's unwrapping of a loaded patch area: the input after two bytes is a payload
// stated deflated, to a size the first two bytes give, inside a sound envelope. The stub must
// take it exactly when zlib's one-call uncompress gives that size from those bytes, and then give
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "engine/payload_envelope.h"
#include "engine/payload_unwrap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16) return -1;
    const uint64_t stated = uint64_t(data[0]) << 8 | data[1];
    payload_envelope fields = {};
    fields.deflated = 1;
    fields.inflated_size = data[0] == 0xFF ? uint64_t(1) << 40 : stated;
    uint8_t envelope[PAYLOAD_ENVELOPE_LARGEST];
    const uint32_t envelope_size = write_payload_envelope(fields, envelope);
    const size_t area_size = envelope_size + size - 2;
    auto* area = static_cast<uint8_t*>(malloc(area_size));
    memcpy(area, envelope, envelope_size);
    memcpy(area + envelope_size, data + 2, size - 2);

    embedded_patch patch = {area, uint32_t(area_size), nullptr, 0, BASE_NOT_RECORDED, {}};
    payload_envelope found;
    const int unwrapped = unwrap_embedded_patch(&patch, &found);

    // The model: one call, a buffer one byte larger than stated, so that more output shows.
    uLongf got = uLongf(stated + 1);
    auto* expected = static_cast<uint8_t*>(malloc(size_t(stated + 1)));
    const int status = uncompress(expected, &got, data + 2, uLong(size - 2));
    // uncompress also takes a stream followed by more bytes; the stub must not.
    const bool whole = status == Z_OK && got == stated && fields.inflated_size == stated;
    bool trailing = false;
    if (whole) {
        z_stream stream = {};
        inflateInit(&stream);
        uint8_t sink[64];
        stream.next_in = const_cast<Bytef*>(data + 2);
        stream.avail_in = uInt(size - 2);
        int result;
        do {
            stream.next_out = sink;
            stream.avail_out = sizeof sink;
            result = inflate(&stream, Z_NO_FLUSH);
        } while (result == Z_OK);
        trailing = result == Z_STREAM_END && stream.avail_in != 0;
        inflateEnd(&stream);
    }
    if (unwrapped != (whole && !trailing)) abort();
    if (unwrapped && (patch.size != stated || memcmp(patch.data, expected, size_t(stated)) != 0))
        abort();
    free(expected);
    release_embedded_patch(&patch);
    return 0;
}
