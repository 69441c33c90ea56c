// The front-to-back target writer on its own, in memory: fills of many periods, copies reaching
// past its ring, and a checksum left in pieces, against a byte-by-byte model of each step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/byte_store.h"
#include "engine/checksum.h"
#include "engine/target_writer.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;

namespace {

constexpr uint64_t RING = TARGET_RING_SIZE;
constexpr uint64_t SMALL_RING = TARGET_SMALL_RING_SIZE;
constexpr uint64_t CHUNK = TARGET_CHUNK_SIZE;

enum step_kind { LITERAL, SOURCE, TARGET, DEFERRED };

// A step of a run; a literal's bytes are made from its from, as a starting value.
struct step {
    step_kind kind;
    uint64_t from;
    uint64_t length;
};

struct writer_case {
    std::string name;
    std::vector<step> steps;
};

void PrintTo(const writer_case& test, std::ostream* stream)
{
    *stream << test.name;
}

bytes literal_of(const step& s)
{
    bytes data(s.length);
    for (uint64_t i = 0; i < s.length; ++i) data[i] = uint8_t((s.from + i) * 31 + (i >> 7));
    return data;
}

const bytes& the_source()
{
    static const bytes source = [] {
        bytes data((RING + 2 * CHUNK) + 4099);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 9) + (i >> 17));
        return data;
    }();
    return source;
}

// What the steps make, a byte at a time.
bytes modelled(const std::vector<step>& steps)
{
    const bytes& source = the_source();
    bytes target;
    for (const step& s : steps) {
        if (s.kind == LITERAL) {
            const bytes data = literal_of(s);
            target.insert(target.end(), data.begin(), data.end());
        } else if (s.kind == TARGET) {
            for (uint64_t i = 0; i < s.length; ++i) target.push_back(target[s.from + i]);
        } else {
            target.insert(target.end(), source.begin() + long(s.from),
                          source.begin() + long(s.from + s.length));
        }
    }
    return target;
}

struct written_run {
    apply_result result;
    bytes target;
    uint32_t crc;
    std::vector<crc_piece> pieces;
};

// Runs the steps through a writer over memory, the source and the target after start other bytes;
// with deferring unset, deferred steps are taken as plain source steps.
written_run run_writer(const std::vector<step>& steps, bool deferring, uint64_t start = 100,
                       uint64_t target_capacity = UINT64_MAX)
{
    bytes input(start, 0xA5);
    input.insert(input.end(), the_source().begin(), the_source().end());
    memory_bytes in = {input.data(), input.size(), input.size(), 0};
    const bool grows = target_capacity == UINT64_MAX;
    const size_t capacity = grows ? start + 1 : target_capacity;
    memory_bytes out = {static_cast<uint8_t*>(malloc(capacity)), start, capacity, grows};
    memset(out.data, 0x5A, start);
    const byte_store source_store = memory_store(&in);
    const byte_store target_store = memory_store(&out);
    std::vector<crc_piece> room(2 * steps.size() + 1);
    crc_pieces pieces = {room.data(), 0, 0};
    const target_places places = {
        &source_store, start, &target_store, start, 0, nullptr, deferring ? &pieces : nullptr};
    target_writer writer;
    int done = begin_target(&writer, places);
    for (size_t i = 0; done && i < steps.size(); ++i) {
        const step& s = steps[i];
        switch (s.kind) {
        case LITERAL: {
            const bytes data = literal_of(s);
            done = place_bytes(&writer, data.data(), data.size());
            break;
        }
        case SOURCE: done = place_from_source(&writer, s.from, s.length); break;
        case TARGET: done = place_from_target(&writer, s.from, s.length); break;
        case DEFERRED:
            done = deferring ? place_deferred_source(&writer, s.from, s.length)
                             : place_from_source(&writer, s.from, s.length);
            break;
        }
    }
    written_run run;
    run.result = end_target(&writer, done, &run.crc);
    EXPECT_EQ(bytes(out.data, out.data + start), bytes(start, 0x5A));
    run.target.assign(out.data + start, out.data + out.size);
    free(out.data);
    run.pieces.assign(room.begin(), room.begin() + pieces.count);
    return run;
}

uint32_t joined_crc(const std::vector<crc_piece>& pieces)
{
    uint32_t crc = 0;
    for (const crc_piece& piece : pieces) {
        const auto from = the_source().begin() + long(piece.from);
        const uint32_t piece_crc =
            piece.deferred ? reference_crc32(bytes(from, from + long(piece.length))) : piece.crc;
        crc = crc32_joined(crc, piece_crc, piece.length);
    }
    return crc;
}

std::vector<writer_case> writer_cases()
{
    std::vector<writer_case> cases;
    // Periods below, at and above a cache line, odd and even, up to one longer than a block: each
    // across several chunks and the ring's wrap, then again from a pattern begun mid-chunk.
    for (uint64_t period : {1, 2, 3, 5, 12, 48, 64, 100, 4099}) {
        cases.push_back({"a fill of period " + std::to_string(period),
                         {{LITERAL, 7, period},
                          {TARGET, 0, RING + 3 * CHUNK + 7},
                          {SOURCE, 1000, 333},
                          {TARGET, RING + 3 * CHUNK + 7 + period + 333 - period, 2 * CHUNK + 1}}});
    }
    // A fill whose first bytes straddle the ring's end, of a period that does not divide a chunk.
    cases.push_back(
        {"a fill across the ring's end",
         {{SOURCE, 0, RING - 100}, {LITERAL, 1, 7}, {TARGET, RING - 100, 2 * RING + 9}}});
    // Copies that start just inside, at and just past what the ring holds, short and long: the
    // small ring first, then the larger one it grows to after many short copies reaching past it.
    for (const bool grown : {false, true}) {
        std::vector<step> steps = {{SOURCE, 0, RING + CHUNK + 100}};
        uint64_t size = RING + CHUNK + 100;
        for (int i = 0; grown && i < 4200; ++i) {
            steps.push_back({TARGET, size - (1 << 20) - uint64_t(i) * 97, 7});
            size += 7;
        }
        const uint64_t ring = grown ? RING : SMALL_RING;
        for (uint64_t back : {ring - CHUNK - 1, ring - CHUNK, ring - CHUNK + 1, ring, ring + 1,
                              ring + CHUNK + 50, uint64_t{4097}}) {
            for (uint64_t length : {uint64_t{3}, uint64_t{4096}, 2 * CHUNK + 5}) {
                steps.push_back({TARGET, size - back, length});
                size += length;
            }
        }
        cases.push_back({grown ? "copies at the edge of the grown ring"
                               : "copies at the edge of the small ring",
                         steps});
    }
    // Enough short copies from past the ring that the writer takes the larger ring, then its
    // cache over the target, some across the edges of blocks; then long ones read straight.
    {
        std::vector<step> steps = {{SOURCE, 0, RING + 2 * CHUNK}};
        uint64_t size = RING + 2 * CHUNK;
        uint64_t state = 42;
        for (int i = 0; i < 10000; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const uint64_t back =
                i < 4200 ? SMALL_RING + (state >> 20) % CHUNK : RING + (state >> 20) % CHUNK;
            const uint64_t from = i % 4 == 0 ? (size - back) / 4096 * 4096 - 3 : size - back;
            const uint64_t length = 1 + (state >> 59);
            steps.push_back({TARGET, from, length});
            size += length;
        }
        steps.push_back({TARGET, 17, 3 * CHUNK});
        cases.push_back({"many short copies from past the ring", steps});
    }
    // The source kept in place with short edits between, as most patches are: reads at the same
    // distance find the bytes read ahead, past literals, copies and deferred stretches written
    // over them, across chunks; reads at another distance between; and the source's end reached
    // before a chunk's.
    {
        std::vector<step> steps;
        uint64_t size = 0;
        const uint64_t source_size = the_source().size();
        for (int i = 0; size + 9000 < source_size; ++i) {
            const uint64_t edit = 1 + uint64_t(i) % 64;
            const step_kind kind = i % 7 == 3 ? DEFERRED : SOURCE;
            steps.push_back({kind, size, 4096 + uint64_t(i) * 37 % 8192});
            size += steps.back().length;
            if (i % 5 == 2) {
                steps.push_back({TARGET, size - 3, edit});
            } else if (i % 11 == 4) {
                steps.push_back({SOURCE, 100000 + uint64_t(i), 5000});
            } else {
                steps.push_back({LITERAL, uint64_t(i), edit});
            }
            size += steps.back().length;
        }
        steps.push_back({SOURCE, size, source_size - size});
        cases.push_back({"the source in place, edited between reads", steps});
    }
    // Deferred stretches next to each other, between the run's own bytes, at both ends, and read
    // back by copies of the target.
    cases.push_back({"deferred stretches between the run's own bytes",
                     {{DEFERRED, 10, 5000},
                      {DEFERRED, 70000, CHUNK + 3},
                      {LITERAL, 1, 9},
                      {TARGET, 4000, 3000},
                      {SOURCE, 5, 10},
                      {DEFERRED, 0, 2 * CHUNK},
                      {TARGET, 100, RING},
                      {DEFERRED, 99, 1}}});
    return cases;
}

class TargetWriter : public ::testing::TestWithParam<writer_case> {};

// The target is the model's, and its CRC-32 the target's, taken whole or joined from the pieces.
TEST_P(TargetWriter, WritesTheModelsTarget)
{
    const writer_case& test = GetParam();
    const bytes expected = modelled(test.steps);
    const written_run whole = run_writer(test.steps, false);
    EXPECT_EQ(whole.result.status, APPLY_DONE);
    EXPECT_TRUE(whole.target == expected);
    EXPECT_EQ(whole.crc, reference_crc32(expected));
    const written_run pieced = run_writer(test.steps, true);
    EXPECT_EQ(pieced.result.status, APPLY_DONE);
    EXPECT_TRUE(pieced.target == expected);
    EXPECT_EQ(pieced.crc, 0u);
    EXPECT_EQ(joined_crc(pieced.pieces), reference_crc32(expected));
}

INSTANTIATE_TEST_SUITE_P(Steps, TargetWriter, ::testing::ValuesIn(writer_cases()),
                         [](const auto& param_info) {
                             return test_name_of(param_info.param.name.c_str());
                         });

// A failed read or write says which store, and the run stops there.
TEST(TargetWriterFailure, NamesTheStoreThatFailed)
{
    const uint64_t past = the_source().size();
    const struct {
        std::vector<step> steps;
        uint64_t capacity;
        apply_status status;
        apply_file file;
    } cases[] = {
        {{{SOURCE, past - 2, 3}}, UINT64_MAX, APPLY_READ_FAILED, APPLY_FILE_INPUT},
        {{{SOURCE, past - 5000, 5001}}, UINT64_MAX, APPLY_READ_FAILED, APPLY_FILE_INPUT},
        {{{SOURCE, 0, CHUNK + 1}}, 100 + CHUNK - 1, APPLY_WRITE_FAILED, APPLY_FILE_OUTPUT},
        {{{LITERAL, 0, 10}}, 100 + 9, APPLY_WRITE_FAILED, APPLY_FILE_OUTPUT},
    };
    for (const auto& test : cases) {
        const written_run run = run_writer(test.steps, false, 100, test.capacity);
        EXPECT_EQ(run.result.status, test.status);
        EXPECT_EQ(run.result.file, test.file);
    }
}

}  // namespace
