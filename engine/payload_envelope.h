// The envelope a self-patching file may put around its patch: what the patch alone cannot say.
//
// A file made with none of these carries its patch bare, as files always have. Otherwise the patch
// area holds the envelope and then the payload:
//   "TFXE", a 4-byte little-endian length of the whole envelope (this header included), fields,
//   and a CRC-32 (little-endian) of every envelope byte before it.
// A field is a 1-byte tag, a 2-byte little-endian length and that many bytes. A stub refuses an
// envelope with a tag below 128 that it does not know (it would change the result); tags from 128
// on are notes it may pass over.
#pragma once

#include <cstdint>

constexpr char PAYLOAD_ENVELOPE_MAGIC[] = "TFXE";
constexpr uint32_t PAYLOAD_ENVELOPE_FIXED_SIZE = 12;  // magic, length, and the CRC-32 at the end
constexpr uint32_t PAYLOAD_ENVELOPE_LARGEST = 4096;
constexpr uint32_t PAYLOAD_NAME_STEM_LARGEST = 255;
constexpr uint32_t PAYLOAD_SOURCE_FORMAT_LARGEST = 31;

enum payload_envelope_tag : uint8_t {
    ENVELOPE_DEFLATED = 1,         // 8 bytes: the payload's size once inflated; it is zlib-wrapped
    ENVELOPE_IPS_TRUNCATE = 2,     // 8 bytes: an IPS run cuts its output to this size at the end
    ENVELOPE_NAME_STEM = 3,        // the output's name before its extension, chosen by the author
    ENVELOPE_SOURCE_FORMAT = 128,  // the format the author gave, before conversion ("VCDIFF", ...)
};

struct payload_envelope {
    int present;  // 0: the patch is bare, and nothing below is set
    int deflated;
    uint64_t inflated_size;  // when deflated
    int truncates;
    uint64_t truncate_size;                                 // when truncates
    char name_stem[PAYLOAD_NAME_STEM_LARGEST + 1];          // empty when not chosen
    char source_format[PAYLOAD_SOURCE_FORMAT_LARGEST + 1];  // empty when not converted
    uint32_t envelope_size;  // bytes before the payload (0 when not present)
};

enum payload_envelope_result { ENVELOPE_ABSENT, ENVELOPE_READ, ENVELOPE_DAMAGED };

// Reads the envelope at the start of a patch area of size bytes, if there is one.
[[nodiscard]] payload_envelope_result read_payload_envelope(const uint8_t* data, uint32_t size,
                                                            payload_envelope* envelope);

// Writes the envelope for the fields set in envelope (present is ignored) into out, which has room
// for PAYLOAD_ENVELOPE_LARGEST bytes; its length, or 0 when no field is set (a bare patch).
[[nodiscard]] uint32_t write_payload_envelope(const payload_envelope& envelope, uint8_t* out);
