// Converting a patch into the BPS a stub applies.
#include "tools/converted_patch.h"

#include "engine/checksum.h"
#include "platform/platform.h"
#include "tools/bps_encoder.h"

namespace {

struct converter_entry {
    patch_format format;
    patch_converter convert;
};

// One entry per format that the builder converts.
const converter_entry CONVERTERS[] = {
    {FORMAT_VCDIFF, convert_vcdiff}, {FORMAT_UPS, convert_ups},  {FORMAT_PPF1, convert_ppf},
    {FORMAT_PPF2, convert_ppf},      {FORMAT_PPF3, convert_ppf},
};

// The base's CRC-32s, whole and without a copier header's worth of bytes, in one pass.
int measure_base(intptr_t file, uint64_t size, uint32_t* whole, uint32_t* body)
{
    bytes chunk(size_t{1} << 20);
    *whole = 0;
    *body = 0;
    for (uint64_t at = 0; at < size;) {
        size_t got = 0;
        // A read that returns no bytes before size is reached means the base has shrunk; failing
        // here keeps the loop from spinning, and convert_to_bps then reports the base as
        // unreadable.
        if (!platform_read_at(file, at, chunk.data(), chunk.size(), &got) || got == 0) return 0;
        *whole = crc32_update(*whole, chunk.data(), got);
        // The part of this chunk that still lies in the header is skipped for the body's CRC: the
        // first chunk skips COPIER_HEADER_SIZE bytes, later chunks skip none, and a chunk shorter
        // than what is left of the header adds nothing to the body.
        const uint64_t header_left = at < COPIER_HEADER_SIZE ? COPIER_HEADER_SIZE - at : 0;
        if (got > header_left)
            *body = crc32_update(*body, chunk.data() + header_left,
                                 got - static_cast<size_t>(header_left));
        at += got;
    }
    return 1;
}

// Passes a target's operations on to the encoder, keeping its first COPIER_HEADER_SIZE bytes, from
// which and the whole target's CRC-32 its body's CRC-32 follows.
struct header_keeper {
    // Every operation is forwarded to this sink, which is the encoder's, after the header bytes
    // are taken.
    delta_sink next;
    // The same handle the converter reads; source copies that reach into the header are read from
    // it again here.
    intptr_t base;
    bytes header;
    // Compared with the converter's stated target size once it finishes.
    uint64_t size;  // target bytes so far
};

void keep_header_bytes(header_keeper* keeper, const uint8_t* bytes, uint64_t length)
{
    // Zero once the header is full, so later literals add nothing.
    const uint64_t room = COPIER_HEADER_SIZE - keeper->header.size();
    keeper->header.insert(keeper->header.end(), bytes,
                          bytes + static_cast<size_t>(length < room ? length : room));
}

int keeper_source_copy(void* context, uint64_t from, uint64_t length)
{
    auto* keeper = static_cast<header_keeper*>(context);
    // Until the header is full, header.size() equals the target bytes so far, because every
    // operation adds to it.
    if (keeper->header.size() < COPIER_HEADER_SIZE) {
        uint8_t read[COPIER_HEADER_SIZE];
        const size_t wanted =
            static_cast<size_t>(length < COPIER_HEADER_SIZE - keeper->header.size()
                                    ? length
                                    : COPIER_HEADER_SIZE - keeper->header.size());
        size_t got = 0;
        // A short read stops the conversion with no problem text, so convert_to_bps gives its
        // generic message.
        if (!platform_read_at(keeper->base, from, read, wanted, &got) || got != wanted) return 0;
        keep_header_bytes(keeper, read, got);
    }
    keeper->size += length;
    return keeper->next.source_copy(keeper->next.context, from, length);
}

int keeper_target_copy(void* context, uint64_t from, uint64_t length)
{
    auto* keeper = static_cast<header_keeper*>(context);
    // Byte by byte, so a copy that overlaps its own output works: with one header byte, a copy
    // from 0 of length 3 pushes that byte three times.
    for (uint64_t i = 0; i < length && keeper->header.size() < COPIER_HEADER_SIZE; ++i) {
        // A copy from a position not yet built is refused.
        if (from + i >= keeper->header.size()) return 0;
        keeper->header.push_back(keeper->header[static_cast<size_t>(from + i)]);
    }
    keeper->size += length;
    return keeper->next.target_copy(keeper->next.context, from, length);
}

int keeper_literal(void* context, const uint8_t* bytes, uint64_t length)
{
    auto* keeper = static_cast<header_keeper*>(context);
    keep_header_bytes(keeper, bytes, length);
    keeper->size += length;
    return keeper->next.literal(keeper->next.context, bytes, length);
}

}  // namespace

// A linear search of CONVERTERS; null for any format missing from it.
patch_converter converter_for(patch_format format)
{
    for (const converter_entry& entry : CONVERTERS)
        if (entry.format == format) return entry.convert;
    return nullptr;
}

std::string convert_to_bps(const std::string& base_path, patch_format format, const bytes& patch,
                           bytes* bps, base_record* record)
{
    const patch_converter convert = converter_for(format);
    if (!convert) return "not a format the builder converts";
    intptr_t file;
    uint64_t base_size = 0;
    if (!platform_is_regular_file(base_path.c_str()) ||
        !platform_open_for_reading(base_path.c_str(), &file))
        return "the base is not found, not a regular file or cannot be opened for reading";
    uint32_t base_crc = 0, base_body_crc = 0;
    if (!platform_file_size(file, &base_size) ||
        !measure_base(file, base_size, &base_crc, &base_body_crc)) {
        platform_close_file(file);
        return "the base could not be read";
    }

    bps_encoder encoder;
    bps_encoder_begin(&encoder, base_size, BPS_TARGET_SIZE_UNKNOWN, "");
    // The keeper sits between the converter and the encoder, so it sees every operation in target
    // order.
    header_keeper keeper = {bps_encoder_sink(&encoder), file, {}, 0};
    const delta_sink sink = {keeper_source_copy, keeper_target_copy, keeper_literal, &keeper};
    conversion_outcome outcome = {0, 0, {}};
    const int converted = convert(patch.data(), patch.size(), {file, base_size}, sink, &outcome);
    platform_close_file(file);
    // An empty problem means a sink stopped the conversion: either a failed header read or the
    // encoder refused an operation.
    if (!converted)
        return outcome.problem.empty() ? "the conversion's operations do not fit the base"
                                       : outcome.problem;
    // The operations' total length must match the size the converter gives before the encoder is
    // finished with both CRCs.
    if (keeper.size != outcome.target_size ||
        !bps_encoder_finish(&encoder, base_crc, outcome.target_crc))
        return "the conversion's operations do not make a result of the size it gives";
    bps->swap(encoder.patch);

    // A body's CRC-32 is the whole's with the header's part taken out (CRC-32 is linear).
    const bool has_header = has_copier_header(base_size) != 0;
    const uint64_t target_size = outcome.target_size;
    uint32_t result_body_crc = 0;
    // zlib-style combining gives crc(header followed by body) as the header's CRC shifted over the
    // body's length, XOR the body's CRC. Joining header_crc with a zero CRC over that length gives
    // the shifted part, and XOR with the whole's CRC leaves the body's CRC. It stays 0 when there
    // is no header or the result is shorter than one.
    if (has_header && target_size >= COPIER_HEADER_SIZE) {
        const uint32_t header_crc = crc32_update(0, keeper.header.data(), keeper.header.size());
        result_body_crc =
            outcome.target_crc ^ crc32_joined(header_crc, 0, target_size - COPIER_HEADER_SIZE);
    }
    *record = {base_size,   base_crc,           has_header ? base_body_crc : 0,
               target_size, outcome.target_crc, result_body_crc};
    return std::string();
}
