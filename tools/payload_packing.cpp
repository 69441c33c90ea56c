// Packing a payload into a patch area and taking it out again.
#include "tools/payload_packing.h"

#include <zlib.h>

#include "engine/inflate.h"
#include "engine/payload_unwrap.h"

namespace {

bytes with_envelope(const payload_envelope& envelope, const uint8_t* payload, size_t size)
{
    bytes area(PAYLOAD_ENVELOPE_LARGEST);
    area.resize(write_payload_envelope(envelope, area.data()));
    area.insert(area.end(), payload, payload + size);
    return area;
}

// payload deflated as a zlib stream, or empty when zlib cannot.
bytes deflated(const bytes& payload)
{
    uLongf size = compressBound(static_cast<uLong>(payload.size()));
    bytes out(size);
    if (compress2(out.data(), &size, payload.data(), static_cast<uLong>(payload.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return bytes();
    out.resize(size);
    return out;
}

}  // namespace

bytes pack_payload(const bytes& payload, const payload_envelope& fields)
{
    payload_envelope envelope = fields;
    envelope.deflated = 0;
    bytes area = with_envelope(envelope, payload.data(), payload.size());
    // zlib counts in uLong, 32 bits on Windows; a payload past it stays as it is.
    if (payload.empty() || payload.size() > UINT32_MAX / 2) return area;
    const bytes packed = deflated(payload);
    if (packed.empty()) return area;
    envelope.deflated = 1;
    envelope.inflated_size = payload.size();
    // Inflating costs the player's run time (some 14 ms for 0.7 MiB here, as much as the rest of a
    // 16 MiB run): a payload goes deflated only where that saves at least a sixteenth of it.
    bytes smaller = with_envelope(envelope, packed.data(), packed.size());
    return smaller.size() <= area.size() - area.size() / 16 ? smaller : area;
}

const char* unpack_payload(const bytes& area, payload_envelope* envelope, bytes* payload)
{
    if (area.size() > UINT32_MAX) return "damaged: its patch is larger than 4 GiB";
    switch (read_payload_envelope(area.data(), static_cast<uint32_t>(area.size()), envelope)) {
    case ENVELOPE_ABSENT: *payload = area; return nullptr;
    case ENVELOPE_DAMAGED: return "damaged: the envelope around its patch does not read back";
    case ENVELOPE_READ: break;
    }
    const uint8_t* stored = area.data() + envelope->envelope_size;
    const size_t stored_size = area.size() - envelope->envelope_size;
    if (!envelope->deflated) {
        payload->assign(stored, stored + stored_size);
        return nullptr;
    }
    if (envelope->inflated_size > largest_inflated_size(stored_size))
        return "damaged: its deflated patch states a size it cannot inflate to";
    payload->assign(static_cast<size_t>(envelope->inflated_size), 0);
    if (!inflate_zlib(stored, stored_size, payload->data(), payload->size()))
        return "damaged: its deflated patch does not inflate to its stated size";
    return nullptr;
}
