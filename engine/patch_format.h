// The one place that tells patch formats apart, by their first bytes, and sums up any patch in one
// shape: its format, how a stub applies it, whether it is sound, and what it carries.
#pragma once

#include <cstdint>

#include "engine/apply_result.h"
#include "engine/bps_apply.h"
#include "engine/bps_format.h"
#include "engine/ips_format.h"

enum patch_format {
    FORMAT_UNKNOWN,
    FORMAT_IPS,     // "PATCH"
    FORMAT_BPS,     // "BPS1"
    FORMAT_VCDIFF,  // 0xD6 0xC3 0xC4 (xdelta)
    FORMAT_UPS,     // "UPS1"
    FORMAT_PPF1,    // "PPF10"
    FORMAT_PPF2,    // "PPF20"
    FORMAT_PPF3,    // "PPF30"
};

// How a stub applies a format.
enum patch_application {
    NOT_APPLIED_BY_STUB,    // the builder converts it to BPS against the base
    APPLIED_OVER_COPY,      // records written over a copy of the input (IPS)
    APPLIED_FRONT_TO_BACK,  // the output written front to back from the source (BPS)
};

// What a patch is and what it carries, the same for every format. The sizes and CRC-32s are those
// the patch itself records; a format that records none (IPS) leaves them 0.
struct patch_summary {
    patch_format format;
    patch_application application;
    bool sound;            // its format's grammar and its own checks find nothing wrong
    uint32_t problem;      // the format's own code for what is wrong: an ips_ending for IPS, a
                           // bps_problem for BPS; 0 when sound, and for a format without a summary
    uint32_t problem_pos;  // where the problem shows in the patch; 0 when sound
    bool records_source;   // the format records its source's and target's sizes and CRC-32s
    bool carries_sizes;    // ... and this patch's could be read (the fields below)
    uint64_t source_size;
    uint32_t source_crc;
    uint64_t target_size;
    uint32_t target_crc;
    uint32_t patch_crc;  // the CRC-32 the patch records of itself
    ips_verdict ips;     // for an IPS patch, its grammar's verdict (reach, records, ending)
    bps_verdict bps;     // for a BPS patch, its grammar's verdict (header, footer, actions)
};

// The format whose magic data starts with; FORMAT_UNKNOWN when none.
[[nodiscard]] patch_format identify_patch_format(const uint8_t* data, uint64_t size);

// The format's name as authors know it ("IPS", "BPS", "VCDIFF", "UPS", "PPF 1.0", ...).
const char* patch_format_name(patch_format format);

// The patch summed up by its format's entry. A format only the builder converts, or bytes of none,
// are summed up as that format and not sound.
[[nodiscard]] patch_summary summarize_patch(const uint8_t* data, uint32_t size);

// How a stub applies the format; NOT_APPLIED_BY_STUB for the formats the builder converts.
[[nodiscard]] patch_application format_application(patch_format format);

// Builds the output of a patch whose format writes it front to back (APPLIED_FRONT_TO_BACK) from
// its source, through the format's own applier: files as a BPS run takes them, the target's CRC-32
// (or its pieces) in *target_crc. APPLY_DAMAGED for a patch of any other format.
[[nodiscard]] apply_result apply_front_to_back(const patch_summary& summary, const bps_files& files,
                                               uint32_t* target_crc);

// Told each stretch a front-to-back patch copies from its source that a run leaves to the check
// (bps_stretch_deferred: at least deferred_from bytes), as (from, length) in target order; 0 from
// it stops the walk.
using source_stretch_visitor = int (*)(void* context, uint64_t from, uint64_t length);

// Walks a front-to-back patch's long source stretches; a format that has none (or is applied
// otherwise) visits nothing. 0 when the visitor stopped the walk.
[[nodiscard]] int visit_long_source_stretches(const patch_summary& summary, uint64_t deferred_from,
                                              void* context, source_stretch_visitor visit);

// 1 for the formats a stub applies itself (IPS, BPS); the others are converted by the builder.
inline int stub_applies_format(patch_format format)
{
    return format_application(format) != NOT_APPLIED_BY_STUB;
}
