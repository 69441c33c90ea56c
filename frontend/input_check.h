// Whether an input is the file a patch is for: its size and CRC-32 against what the self-patching
// file records of the base and of the result.
#pragma once

#include <cstdint>

#include "engine/patch_image.h"
#include "platform/platform.h"

// An input as one pass over it measured it.
struct input_measure {
    uint64_t size;
    uint32_t crc;       // of the whole input
    uint32_t body_crc;  // of all but its first COPIER_HEADER_SIZE bytes (0 when it is no longer)
};

enum input_match {
    INPUT_IS_BASE,           // the base itself
    INPUT_HAS_EXTRA_HEADER,  // the base with a copier header in front, which the output keeps
    INPUT_LACKS_HEADER,      // the base without its copier header, and so the output
    INPUT_ALREADY_PATCHED,   // the result itself (or its body, as the output would be)
    INPUT_IS_OTHER,
};

// The form in which a file of size could be one of wanted_size (the base's or the result's): as it
// is, with a copier header in front where the base has none, or without the one the base has
// where the record holds the bodies' CRC-32s (bodies_recorded); INPUT_IS_OTHER when in none.
[[nodiscard]] input_match form_by_size(uint64_t size, uint64_t wanted_size,
                                       const base_record& record, bool bodies_recorded);

// How the input relates to the recorded base and result. A base whose size is a multiple of 1024
// may come with a copier header in front; one with a header (512 more) may come without it, where
// the record holds the bodies' CRC-32s (bodies_recorded).
[[nodiscard]] input_match match_input(const input_measure& input, const base_record& record,
                                      bool bodies_recorded);

// The cut points a pass adds to the caller's: the copier header's end and the three tail starts.
constexpr uint32_t INPUT_OWN_CUTS = 4;

// The CRC-32s of the pieces of an input between cut points, each byte checksummed once; the
// CRC-32 of the part between any two cut points is joined from them.
struct input_pieces {
    uint64_t* cuts;  // ascending and distinct; room for count + INPUT_OWN_CUTS
    uint32_t* crcs;  // crcs[i] of [cuts[i - 1], cuts[i]), cuts[-1] being 0 and cuts[count] the end;
                     // room for count + INPUT_OWN_CUTS + 1
    uint32_t count;
};

// One pass over an input, read through the run's one handle to it (-1 where it could not be opened,
// which the pass then reports): its size and CRC-32s, and the CRC-32s of its parts from each of
// three tail starts on (the part a run copies as it is, for each way it may place the records), and
// of the stretches between the pieces' cut points. It says nothing itself, so that it may run
// beside other work.
struct input_measure_job {
    const char* input_name;
    intptr_t input;
    uint64_t tail_starts[3];
    const copy_progress* progress;  // hears how far the pass has come, when given
    input_pieces pieces;            // further cut points the caller needs, ascending
    enum { MEASURED, CANT_OPEN, CANT_READ, NO_MEMORY, INTERRUPTED } result;
    input_measure measure;
    uint32_t tail_crcs[3];
    uint64_t measured;  // the bytes taken so far, from the input's start
    uint32_t piece;     // the piece the next byte goes into
};

// The CRC-32 of the input's bytes from from up to to, both cut points (or 0, or past the end).
[[nodiscard]] uint32_t measured_crc(const input_measure_job& job, uint64_t from, uint64_t to);

// Carries out the pass (job is an input_measure_job, so that a worker can run it).
void measure_input(void* job);

// The same pass in steps, for a caller that hands it bytes of the input as it reads them itself:
// measure_begin, then measure_take with the bytes that follow what it has taken (job->measured),
// then measure_rest, which reads what is left from there to the end and ends the pass.
void measure_begin(input_measure_job* job);
void measure_take(input_measure_job* job, const uint8_t* bytes, size_t count);
void measure_rest(input_measure_job* job);

// Says why a pass failed, where it did; 1 when it did not.
int report_measure(const input_measure_job& job);

// Where the input's part that is checked starts: past an extra header, or at 0.
inline uint64_t checked_part_start(input_match match)
{
    return match == INPUT_HAS_EXTRA_HEADER ? COPIER_HEADER_SIZE : 0;
}
