// PPF patches for the tests: a writer of each version's layout, and an in-memory model of applying
// one, written apart from the programs so that the two can be checked against each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnfix_model {

using bytes = std::vector<uint8_t>;

struct ppf_write {
    uint64_t offset;
    bytes data;
};

// How a patch is written: its version (1, 2 or 3) and, for 3.0, its options.
struct ppf_options {
    int version = 3;
    bool gi_image = false;    // 3.0: the block check's bytes come from 0x80A0, not 0x9320
    bool block_check = true;  // 3.0: whether the block is there (2.0 always has one)
    bool undo = false;        // 3.0: each record carries the original bytes too
    std::string diz;          // a file_id.diz block at the end, when not empty (2.0, 3.0)
    int diz_length_size = 2;  // 2 or 4 bytes of its length
};

// A patch of writes over base (which gives the block check's and undo bytes).
bytes make_ppf_patch(const bytes& base, const std::vector<ppf_write>& writes,
                     const ppf_options& options);

struct ppf_outcome {
    bool valid;    // the patch is sound and fits base: its size, block check and every record
    bytes output;  // when valid
};

ppf_outcome apply_ppf_model(const bytes& patch, const bytes& base);

}  // namespace tarnfix_model
