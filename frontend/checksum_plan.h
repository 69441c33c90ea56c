// The checksum plan of a checked run: which stretches of the input the check cuts apart, which
// parts of the output's CRC-32 the run leaves to the check, and how the pieces join into the
// CRC-32 of the whole output. It sizes its own buffers, for the check and for the run alike.
#pragma once

#include <cstdint>

#include "engine/bps_apply.h"
#include "engine/bps_format.h"
#include "engine/ips_format.h"
#include "engine/patch_format.h"
#include "engine/patch_image.h"
#include "frontend/input_check.h"

// The size an IPS run cuts its output to (a patch that shrinks its file), or NO_CUT.
constexpr uint64_t NO_CUT = UINT64_MAX;

// The patch's verdict as a run with a cut goes by it: what records write past the cut is never
// built, since it is cut away.
[[nodiscard]] ips_verdict judge_with_cut(const embedded_patch& patch, uint64_t cut);

// The same from the patch's summary: its own IPS verdict, judged once. Bytes of a format a stub
// does not apply are read as IPS, as a stub has always read them, and refused there.
[[nodiscard]] ips_verdict ips_verdict_with_cut(const embedded_patch& patch,
                                               const patch_summary& summary, uint64_t cut);

// What a checked run goes by: the file the patch is for, and the result it must make.
struct checked_patch {
    bool front_to_back;     // the output is written front to back from the source (BPS)
    patch_summary summary;  // the patch's, for its format's applier and its source stretches
    ips_verdict ips;        // for an IPS patch, as a run with its cut goes by it
    uint64_t ips_cut;       // the result's size an IPS run cuts to, or NO_CUT
    base_record record;
    bool bodies_recorded;
};

// Where an IPS run on this input puts the records and what it copies as it is: the head it builds
// from the input, and the checksummed part of the output, which leaves out a header it keeps.
struct ips_layout {
    int64_t shift;
    uint64_t head_size;
    uint64_t checked_from;  // the output's bytes before this are a copier header it keeps
    uint64_t tail_start;    // from here on the output is the input as it is
};

[[nodiscard]] ips_layout layout_for(const ips_verdict& verdict, input_match match);

// Where an IPS run on this input cuts its output: the recorded cut, moved by a copier header as
// the records are; NO_CUT for none.
[[nodiscard]] uint64_t output_cut(const checked_patch& checked, input_match match);

// Stretches of the source at least this long go out without a BPS run checksumming them: the
// check, which reads the input anyway, takes their CRC-32s. Longer for a large source, so that
// their record stays within a few MiB.
[[nodiscard]] uint64_t deferred_from(uint64_t source_size);

// The plan for one run on an input of one form. Made by make_checksum_plan, freed by
// release_checksum_plan.
struct checksum_plan {
    bool front_to_back;
    input_match form;
    uint64_t start;           // where the checked part of the input (a BPS source) starts
    uint64_t tail_starts[3];  // an IPS run's tail_start for the base, the headed, the headless form
    bool tail_cut;            // an IPS output is cut: its tail ends at a cut point, not the input's
    input_pieces cuts;        // where the check cuts the input, with the room the check needs
    bps_crc_pieces pieces;    // room for a BPS run's pieces of the target's CRC-32
};

// Makes the plan of checked's run on an input of form: for a BPS run, the ends of the source's
// long stretches (none for an input of no form the patch takes); for an IPS run that cuts its
// output, the cut for each form. Takes a BPS patch's actions again only from the first long
// stretch its verdict noted to the last. 0 when memory could not be had; the plan is then released
// already, and says nothing.
[[nodiscard]] int make_checksum_plan(const checked_patch& checked, input_match form,
                                     checksum_plan* plan);

void release_checksum_plan(checksum_plan* plan);

// The check's pass over the input (open as input, named input_name) with the plan's cut points
// and tail starts.
[[nodiscard]] input_measure_job measure_job_for(const checksum_plan& plan, const char* input_name,
                                                intptr_t input);

// The CRC-32 of the output's checked part, built_size bytes of output in whole: a BPS target's
// from the run's pieces and the check's CRC-32s of the stretches it left out; an IPS run's head
// (built_crc) joined with the input's own bytes after it, which the check took from the same file.
[[nodiscard]] uint32_t joined_output_crc(const checksum_plan& plan, const input_measure_job& job,
                                         uint32_t built_crc, uint64_t built_size);
