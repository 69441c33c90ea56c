// Patch formats by their first bytes, and each format's summary.
#include "engine/patch_format.h"

#include <cstring>

namespace {

void summarize_ips(const uint8_t* data, uint32_t size, patch_summary* summary)
{
    summary->ips = judge_ips_patch({data, size, 0});
    summary->sound = ips_patch_complete(summary->ips);
    summary->problem = summary->ips.ending;
    summary->problem_pos = summary->ips.problem_position;
}

void summarize_bps(const uint8_t* data, uint32_t size, patch_summary* summary)
{
    summary->bps = judge_bps_patch(data, size);
    const bps_verdict& verdict = summary->bps;
    summary->sound = verdict.problem == BPS_SOUND;
    summary->problem = verdict.problem;
    summary->problem_pos = verdict.problem_pos;
    // A problem past the metadata means the header and the footer were read whole.
    summary->carries_sizes =
        verdict.problem == BPS_SOUND || verdict.problem > BPS_METADATA_PAST_END;
    if (!summary->carries_sizes) return;
    summary->source_size = verdict.patch.source_size;
    summary->source_crc = verdict.patch.source_crc;
    summary->target_size = verdict.patch.target_size;
    summary->target_crc = verdict.patch.target_crc;
    summary->patch_crc = verdict.patch.patch_crc;
}

apply_result apply_bps(const patch_summary& summary, const bps_files& files, uint32_t* target_crc)
{
    return apply_bps_patch(summary.bps.patch, files, target_crc);
}

int visit_bps_stretches(const patch_summary& summary, uint64_t deferred_from, void* context,
                        source_stretch_visitor visit)
{
    // The verdict noted where the stretches long enough to be left to the check lie: the actions
    // before the first and after the last are not taken again.
    const bps_verdict& verdict = summary.bps;
    const bps_patch& patch = verdict.patch;
    bps_cursor cursor = first_bps_action(patch);
    uint32_t end = patch.actions_end;
    if (deferred_from >= BPS_LONG_STRETCH) {
        if (verdict.long_stretches == 0) return 1;
        cursor = verdict.first_long_stretch;
        end = verdict.long_stretches_end;
    }
    while (cursor.pos < end) {
        bps_action action;
        if (take_bps_action(patch, &cursor, &action) != BPS_SOUND) break;
        if (bps_stretch_deferred(action, deferred_from) &&
            !visit(context, action.from, action.length))
            return 0;
    }
    return 1;
}

struct format_entry {
    patch_format format;
    const char* magic;
    uint32_t length;
    const char* name;
    patch_application application;
    bool records_source;
    // Null for a format only the builder converts: its summary names it and says no more.
    void (*summarize)(const uint8_t* data, uint32_t size, patch_summary* summary);
    // For a format applied front to back: its applier, and the walk over its long source
    // stretches for a checked run's plan (null: it leaves none to the check).
    apply_result (*apply_front_to_back)(const patch_summary& summary, const bps_files& files,
                                        uint32_t* target_crc);
    int (*visit_long_stretches)(const patch_summary& summary, uint64_t deferred_from, void* context,
                                source_stretch_visitor visit);
};

// "PPF" alone is not enough: its version byte pair tells the layouts apart.
const format_entry FORMATS[] = {
    {FORMAT_IPS, "PATCH", 5, "IPS", APPLIED_OVER_COPY, false, summarize_ips, nullptr, nullptr},
    {FORMAT_BPS, "BPS1", 4, "BPS", APPLIED_FRONT_TO_BACK, true, summarize_bps, apply_bps,
     visit_bps_stretches},
    {FORMAT_VCDIFF, "\xD6\xC3\xC4", 3, "VCDIFF", NOT_APPLIED_BY_STUB, false, nullptr, nullptr,
     nullptr},
    {FORMAT_UPS, "UPS1", 4, "UPS", NOT_APPLIED_BY_STUB, false, nullptr, nullptr, nullptr},
    {FORMAT_PPF1, "PPF10", 5, "PPF 1.0", NOT_APPLIED_BY_STUB, false, nullptr, nullptr, nullptr},
    {FORMAT_PPF2, "PPF20", 5, "PPF 2.0", NOT_APPLIED_BY_STUB, false, nullptr, nullptr, nullptr},
    {FORMAT_PPF3, "PPF30", 5, "PPF 3.0", NOT_APPLIED_BY_STUB, false, nullptr, nullptr, nullptr},
};

const format_entry* entry_by_magic(const uint8_t* data, uint64_t size)
{
    for (const format_entry& entry : FORMATS)
        if (size >= entry.length && memcmp(data, entry.magic, entry.length) == 0) return &entry;
    return nullptr;
}

const format_entry* entry_of(patch_format format)
{
    for (const format_entry& entry : FORMATS)
        if (entry.format == format) return &entry;
    return nullptr;
}

}  // namespace

patch_format identify_patch_format(const uint8_t* data, uint64_t size)
{
    const format_entry* entry = entry_by_magic(data, size);
    return entry ? entry->format : FORMAT_UNKNOWN;
}

const char* patch_format_name(patch_format format)
{
    const format_entry* entry = entry_of(format);
    return entry ? entry->name : "unknown";
}

patch_application format_application(patch_format format)
{
    const format_entry* entry = entry_of(format);
    return entry ? entry->application : NOT_APPLIED_BY_STUB;
}

patch_summary summarize_patch(const uint8_t* data, uint32_t size)
{
    // Set field by field: a constant image of the whole record would be as large as it is.
    patch_summary summary;
    memset(&summary, 0, sizeof summary);
    summary.format = FORMAT_UNKNOWN;
    summary.application = NOT_APPLIED_BY_STUB;
    const format_entry* entry = entry_by_magic(data, size);
    if (!entry) return summary;
    summary.format = entry->format;
    summary.application = entry->application;
    summary.records_source = entry->records_source;
    if (entry->summarize) entry->summarize(data, size, &summary);
    if (summary.sound) summary.problem_pos = 0;
    return summary;
}

apply_result apply_front_to_back(const patch_summary& summary, const bps_files& files,
                                 uint32_t* target_crc)
{
    const format_entry* entry = entry_of(summary.format);
    if (!entry || !entry->apply_front_to_back) return apply_failed(APPLY_DAMAGED);
    return entry->apply_front_to_back(summary, files, target_crc);
}

int visit_long_source_stretches(const patch_summary& summary, uint64_t deferred_from, void* context,
                                source_stretch_visitor visit)
{
    const format_entry* entry = entry_of(summary.format);
    if (!entry || !entry->visit_long_stretches) return 1;
    return entry->visit_long_stretches(summary, deferred_from, context, visit);
}
