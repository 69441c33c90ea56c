// Reading and writing the envelope around a self-patching file's payload.
#include "engine/payload_envelope.h"

#include <cstring>

#include "engine/checksum.h"
#include "engine/byte_order.h"

namespace {

constexpr uint32_t FIELD_HEADER_SIZE = 3;

// Copies a text field into a buffer of capacity + 1; 0 when it does not fit or holds a zero byte.
int take_text(const uint8_t* value, uint32_t length, char* out, uint32_t capacity)
{
    // Both checks are needed: a value longer than the field's capacity would overrun the buffer,
    // and an inner zero byte would cut the text short when it is later read as a C string.
    if (length > capacity || memchr(value, 0, length)) return 0;
    memcpy(out, value, length);
    out[length] = '\0';
    return 1;
}

int take_field(uint8_t tag, const uint8_t* value, uint32_t length, payload_envelope* envelope)
{
    switch (tag) {
    case ENVELOPE_DEFLATED:
        if (length != 8 || envelope->deflated) return 0;
        envelope->deflated = 1;
        envelope->inflated_size = read_le64(value);
        return 1;
    case ENVELOPE_IPS_TRUNCATE:
        if (length != 8 || envelope->truncates) return 0;
        envelope->truncates = 1;
        envelope->truncate_size = read_le64(value);
        return 1;
    case ENVELOPE_NAME_STEM:
        return length != 0 && envelope->name_stem[0] == '\0' &&
               take_text(value, length, envelope->name_stem, PAYLOAD_NAME_STEM_LARGEST);
    case ENVELOPE_SOURCE_FORMAT:
        return envelope->source_format[0] == '\0' &&
               take_text(value, length, envelope->source_format, PAYLOAD_SOURCE_FORMAT_LARGEST);
    // An unknown tag below 128 fails the whole read. From 128 on, the caller still skips over the
    // value by its stated length.
    default: return tag >= 128;
    }
}

// Only the low 16 bits of length are stored. The callers pass at most 8, 255 or 31 bytes.
uint8_t* put_field(uint8_t* at, uint8_t tag, const void* value, uint32_t length)
{
    at[0] = tag;
    at[1] = static_cast<uint8_t>(length);
    at[2] = static_cast<uint8_t>(length >> 8);
    memcpy(at + FIELD_HEADER_SIZE, value, length);
    return at + FIELD_HEADER_SIZE + length;
}

}  // namespace

payload_envelope_result read_payload_envelope(const uint8_t* data, uint32_t size,
                                              payload_envelope* envelope)
{
    *envelope = {};
    // *envelope was zeroed first, so an absent or damaged envelope leaves present at 0. Missing
    // magic means a bare patch; any later mismatch is damage.
    if (size < 4 || memcmp(data, PAYLOAD_ENVELOPE_MAGIC, 4) != 0) return ENVELOPE_ABSENT;
    if (size < PAYLOAD_ENVELOPE_FIXED_SIZE) return ENVELOPE_DAMAGED;
    const uint32_t length = read_le32(data + 4);
    if (length < PAYLOAD_ENVELOPE_FIXED_SIZE || length > PAYLOAD_ENVELOPE_LARGEST || length > size)
        return ENVELOPE_DAMAGED;
    // The envelope's last 4 bytes hold the CRC-32 of every byte before them, magic and length
    // included. For example, a lone DEFLATED field gives 8 + 3 + 8 + 4 = 23 bytes, so checked is
    // 19 and the CRC sits at bytes 19 to 22.
    const uint32_t checked = length - 4;
    if (read_le32(data + checked) != crc32_update(0, data, checked)) return ENVELOPE_DAMAGED;
    uint32_t pos = 8;
    // Fields run from offset 8 up to the CRC. A header or value that would reach into the CRC
    // counts as damage.
    while (pos < checked) {
        if (checked - pos < FIELD_HEADER_SIZE) return ENVELOPE_DAMAGED;
        const uint8_t tag = data[pos];
        const uint32_t field_length = data[pos + 1] | uint32_t{data[pos + 2]} << 8;
        pos += FIELD_HEADER_SIZE;
        if (checked - pos < field_length) return ENVELOPE_DAMAGED;
        if (!take_field(tag, data + pos, field_length, envelope)) return ENVELOPE_DAMAGED;
        pos += field_length;
    }
    // envelope_size is the offset where the payload begins.
    envelope->present = 1;
    envelope->envelope_size = length;
    return ENVELOPE_READ;
}

uint32_t write_payload_envelope(const payload_envelope& envelope, uint8_t* out)
{
    // The 8-byte header is filled in last, once the total length is known.
    uint8_t* at = out + 8;
    uint8_t number[8];
    if (envelope.deflated) {
        write_le64(number, envelope.inflated_size);
        at = put_field(at, ENVELOPE_DEFLATED, number, 8);
    }
    if (envelope.truncates) {
        write_le64(number, envelope.truncate_size);
        at = put_field(at, ENVELOPE_IPS_TRUNCATE, number, 8);
    }
    // strnlen stops at the capacity, so a buffer with no terminator writes at most that many
    // bytes.
    const size_t stem = strnlen(envelope.name_stem, PAYLOAD_NAME_STEM_LARGEST);
    if (stem != 0)
        at = put_field(at, ENVELOPE_NAME_STEM, envelope.name_stem, static_cast<uint32_t>(stem));
    const size_t format = strnlen(envelope.source_format, PAYLOAD_SOURCE_FORMAT_LARGEST);
    if (format != 0)
        at = put_field(at, ENVELOPE_SOURCE_FORMAT, envelope.source_format,
                       static_cast<uint32_t>(format));
    // With no fields, nothing is written to out and 0 is returned, which means a bare patch.
    if (at == out + 8) return 0;
    const uint32_t length = static_cast<uint32_t>(at - out) + 4;
    memcpy(out, PAYLOAD_ENVELOPE_MAGIC, 4);
    write_le32(out + 4, length);
    // The CRC goes straight after the last field and covers the header and all fields.
    write_le32(at, crc32_update(0, out, length - 4));
    return length;
}
