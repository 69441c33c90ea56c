// The BPS format: "BPS1", three numbers (source size, target size, metadata size), the metadata,
// then actions up to the last 12 bytes, which hold the CRC-32s of the source, the target and the
// patch before them, each little-endian. An action is a number n: its kind is n & 3 and its length
// (n >> 2) + 1.
//   SourceRead  copies the source's bytes at the output's own position;
//   TargetRead  copies the next length bytes of the patch;
//   SourceCopy  moves a source position by a number m (m >> 1, backwards when m & 1), copies from
//               there, and leaves the position after what it copied;
//   TargetCopy  the same over the output written so far, byte by byte, so that it may read what it
//               is itself writing.
// A number is 7 bits a byte, low first, each further byte adding one more of its place, so that
// every number has exactly one spelling. This is the one reading of the format: the builder's
// check and the stub's run both go by it.
#pragma once

#include <cstdint>

constexpr char BPS_MAGIC[] = "BPS1";
constexpr uint32_t BPS_MAGIC_SIZE = 4;
constexpr uint32_t BPS_FOOTER_SIZE = 12;

enum bps_kind { BPS_SOURCE_READ, BPS_TARGET_READ, BPS_SOURCE_COPY, BPS_TARGET_COPY };

// What is wrong with a patch, if anything.
enum bps_problem {
    BPS_SOUND,
    BPS_NOT_BPS,             // no "BPS1" at the start
    BPS_CUT_SHORT,           // ends inside its header, or leaves no room for the footer
    BPS_NUMBER_TOO_LARGE,    // a number does not fit 64 bits
    BPS_METADATA_PAST_END,   // the metadata runs into the footer
    BPS_ACTION_CUT,          // an action's number, or its move, runs into the footer
    BPS_READS_PAST_SOURCE,   // a SourceRead or SourceCopy reaches outside the source
    BPS_READS_PAST_PATCH,    // a TargetRead runs into the footer
    BPS_READS_UNWRITTEN,     // a TargetCopy starts outside what was written
    BPS_WRITES_PAST_TARGET,  // the actions write more than the target size
    BPS_TARGET_SHORT,        // the actions end before the target size
    BPS_PATCH_CRC_MISMATCH,  // the patch is not the one its own CRC-32 names
};

// A patch's header and footer, read and checked for their own sake.
struct bps_patch {
    const uint8_t* data;
    uint32_t size;
    uint64_t source_size;
    uint64_t target_size;
    uint32_t metadata_pos;  // where the metadata starts in the patch
    uint32_t metadata_size;
    uint32_t actions_pos;  // the first action
    uint32_t actions_end;  // where the footer starts
    uint32_t source_crc;
    uint32_t target_crc;
    uint32_t patch_crc;
};

// One action as it is carried out.
struct bps_action {
    bps_kind kind;
    uint64_t length;
    uint64_t from;      // SourceRead, SourceCopy, TargetCopy: where the bytes are copied from
    uint32_t data_pos;  // TargetRead: where its bytes lie in the patch
};

// Where a run is in the actions.
struct bps_cursor {
    uint32_t pos;         // the next action
    uint64_t output_pos;  // bytes written so far
    uint64_t source_pos;  // SourceCopy's position
    uint64_t target_pos;  // TargetCopy's position
};

// 1 when data starts with "BPS1", however the rest reads.
[[nodiscard]] int is_bps_patch(const uint8_t* data, uint32_t size);

// Reads the header and footer; BPS_SOUND, or what is wrong with them (*problem_pos: where).
[[nodiscard]] bps_problem read_bps_patch(const uint8_t* data, uint32_t size, bps_patch* patch,
                                         uint32_t* problem_pos);

// The cursor before the first action.
inline bps_cursor first_bps_action(const bps_patch& patch)
{
    return {patch.actions_pos, 0, 0, 0};
}

// Takes the action at cursor->pos, checking that everything it reads and writes lies within the
// source, the patch, the output written so far and the target size; BPS_SOUND, or what is wrong.
[[nodiscard]] bps_problem take_bps_action(const bps_patch& patch, bps_cursor* cursor,
                                          bps_action* action);

// Source stretches at least this long are the ones a run may leave to a check of the input to
// checksum; the verdict notes where among the actions they lie, so that a plan for them need not
// take the actions before the first or after the last again.
constexpr uint64_t BPS_LONG_STRETCH = uint64_t{4} << 10;

// A whole patch judged: its header and footer, every action, the target size, its own CRC-32.
struct bps_verdict {
    bps_problem problem;
    uint32_t problem_pos;  // where it shows in the patch
    bps_patch patch;       // when the header and footer could be read
    uint64_t actions;
    uint64_t long_stretches;        // SourceRead and SourceCopy of at least BPS_LONG_STRETCH bytes
    bps_cursor first_long_stretch;  // the cursor before the first of them, when there is one
    uint32_t long_stretches_end;    // the position after the last of them
};

[[nodiscard]] bps_verdict judge_bps_patch(const uint8_t* data, uint32_t size);

// What is wrong, in words; null for BPS_SOUND.
const char* describe_bps_problem(bps_problem problem);
