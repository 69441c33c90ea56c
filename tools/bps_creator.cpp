// The matcher: a hashed index of the source, the target walked once, each match chosen by what it
// saves in the BPS encoding.
#include "tools/bps_creator.h"

#include <cstring>
#include <memory>

#include "engine/bps_format.h"
#include "engine/checksum.h"
#include "platform/platform.h"
#include "tools/bps_encoder.h"

namespace {

constexpr uint64_t HASH_WINDOW = 8;
// Positions indexed at most, one 4-byte slot each: 128 MiB.
constexpr uint64_t MOST_INDEXED = uint64_t{1} << 25;
constexpr uint64_t WAYS = 4;
constexpr unsigned MOST_REPEAT_BITS = 22;  // the target's own index: 4 Mi slots, 32 MiB
// Each of its slots holds low bits of the window's hash beside the position, so that a window that
// only shares the bucket is passed over without reading the target there (which may have been let
// go, and would have to be read again).
constexpr unsigned REPEAT_TAG_BITS = 20;
constexpr uint64_t REPEAT_TAG_MASK = (uint64_t{1} << REPEAT_TAG_BITS) - 1;
constexpr uint64_t INDEX_CHUNK = uint64_t{64} << 20;
// Fewer windows than this are indexed by one thread: starting another would cost more.
constexpr uint64_t WORTH_A_THREAD = uint64_t{1} << 18;
constexpr uint64_t MATCH_CHUNK = uint64_t{16} << 20;
// A match is taken in pieces of this much at most, so that progress is told (and what lies behind
// let go) within a stretch of identical gigabytes as well; each piece after the first costs an
// action of a few bytes.
constexpr uint64_t LONGEST_MATCH = uint64_t{4} << 20;
// A match must save this many bytes over writing its bytes new; the literal it interrupts costs
// another action for what follows.
constexpr uint64_t SMALLEST_SAVING = 4;
// How many positions on a match may wait for one that saves more than the bytes it leaves new.
constexpr uint64_t LOOKAHEAD = 4;

uint64_t load64(const uint8_t* at)
{
    uint64_t value;
    memcpy(&value, at, 8);
    return value;
}

// The top bits pick a bucket; the ones below them tag the target's own index.
uint64_t window_hash(const uint8_t* at)
{
    const uint64_t mixed = load64(at) * 0x9E3779B97F4A7C15u;
    return (mixed ^ mixed >> 29) * 0xD6E8FEB86659FD93u;
}

unsigned bits_for(uint64_t count)
{
    unsigned bits = 0;
    while ((uint64_t{1} << bits) < count) ++bits;
    return bits;
}

// How many bytes a number takes in the format's spelling.
uint64_t number_size(uint64_t value)
{
    uint64_t size = 1;
    while ((value >>= 7) != 0) {
        --value;
        ++size;
    }
    return size;
}

uint64_t move_size(uint64_t relative, uint64_t to)
{
    const uint64_t distance = to < relative ? relative - to : to - relative;
    return number_size(distance << 1 | 1);
}

// The source's index: slot k + 1 for the window at k * stride; 0 is empty.
struct source_index {
    const uint8_t* source;
    uint64_t size;
    uint64_t stride;
    uint64_t positions;  // windows indexed
    unsigned bits;       // buckets: 1 << bits
    std::unique_ptr<uint32_t[]> slots;
};

void index_begin(source_index* index, const uint8_t* source, uint64_t size)
{
    index->source = source;
    index->size = size;
    index->stride = size / MOST_INDEXED + 1;
    index->positions = size < HASH_WINDOW ? 0 : (size - HASH_WINDOW) / index->stride + 1;
    index->bits = bits_for(index->positions / WAYS + 1);
    if (index->positions > 0)
        index->slots.reset(new uint32_t[(uint64_t{1} << index->bits) * WAYS]());
}

uint64_t bucket_of(uint64_t hash, unsigned bits)
{
    return bits == 0 ? 0 : hash >> (64 - bits);
}

// What one thread fills of the index: the buckets of one half (by their top bit), from the
// windows first to end. Each bucket is filled by one thread in the windows' order, so the index,
// and the patch, are the same however the threads run.
struct index_piece {
    source_index* index;
    uint64_t first;
    uint64_t end;
    uint64_t half;
};

// The bucket of window k, or NOT_MINE when the other thread fills it.
constexpr uint64_t NOT_MINE = UINT64_MAX;

uint64_t bucket_for(const index_piece& piece, uint64_t k)
{
    const source_index* index = piece.index;
    const uint64_t bucket_number =
        bucket_of(window_hash(index->source + k * index->stride), index->bits);
    const uint64_t half = index->bits == 0 ? 0 : bucket_number >> (index->bits - 1);
    return half == piece.half ? bucket_number : NOT_MINE;
}

void fill_index(void* context)
{
    const index_piece* piece = static_cast<const index_piece*>(context);
    source_index* index = piece->index;
    // Buckets are far apart in memory: each is asked for this many windows before it is filled.
    constexpr uint64_t AHEAD = 16;
    uint64_t ahead[AHEAD];
    for (uint64_t k = piece->first; k < piece->end && k < piece->first + AHEAD; ++k)
        ahead[k % AHEAD] = bucket_for(*piece, k);
    for (uint64_t k = piece->first; k < piece->end; ++k) {
        const uint64_t bucket_number = ahead[k % AHEAD];
        if (piece->end - k > AHEAD) {
            const uint64_t later = bucket_for(*piece, k + AHEAD);
            ahead[k % AHEAD] = later;
            if (later != NOT_MINE) __builtin_prefetch(&index->slots[later * WAYS], 1);
        }
        if (bucket_number == NOT_MINE) continue;
        uint32_t* bucket = &index->slots[bucket_number * WAYS];
        uint64_t way = 0;
        while (way < WAYS && bucket[way] != 0) ++way;
        bucket[way < WAYS ? way : k % WAYS] = static_cast<uint32_t>(k + 1);
    }
}

// Indexes the source a chunk at a time, the buckets split between this thread and a second one.
void build_index(source_index* index, uint64_t total, const creator_progress* progress)
{
    const uint64_t per_chunk = INDEX_CHUNK / index->stride;
    for (uint64_t first = 0; first < index->positions; first += per_chunk) {
        const uint64_t end =
            index->positions - first < per_chunk ? index->positions : first + per_chunk;
        index_piece beside = {index, first, end, 1};
        index_piece here = {index, first, end, 0};
        if (end - first < WORTH_A_THREAD) {
            fill_index(&here);
            fill_index(&beside);
        } else {
            platform_worker worker;
            platform_start_work(fill_index, &beside, &worker);
            fill_index(&here);
            platform_wait_work(&worker);
        }
        if (progress && end < index->positions)
            progress->report(progress->context, end * index->stride, total);
    }
    if (progress) progress->report(progress->context, index->size, total);
}

// The target's own new bytes, by the hash of their window: position + 1, 0 empty.
struct repeat_index {
    unsigned bits;
    std::unique_ptr<uint64_t[]> slots;
};

// One way of making target bytes from start on: length bytes from from, of the source or the
// target, saving bytes over writing them new.
struct match {
    uint64_t start;
    uint64_t from;
    uint64_t length;
    bool from_target;
    uint64_t saving;
};

uint64_t forward_length(const uint8_t* a, const uint8_t* b, uint64_t limit)
{
    uint64_t n = 0;
    while (n + 8 <= limit && load64(a + n) == load64(b + n)) n += 8;
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

struct walker {
    const uint8_t* source;
    uint64_t source_size;
    const uint8_t* target;
    uint64_t target_size;
    const source_index* index;
    repeat_index repeats;
    uint64_t literal_start;    // the first target byte not yet passed on
    uint64_t source_relative;  // as the encoder keeps them
    uint64_t target_relative;
    uint64_t source_distance;  // the last source copy's from - start (wrapping)
    uint64_t target_distance;  // the last target copy's start - from; 0: none yet
    delta_sink sink;
    // While looking ahead, the match found before: the rest of it, at the same distance, is
    // shorter for no less cost and never wins, so it is not stretched again.
    const match* ahead_of;
};

uint64_t cost_of(const walker& walk, const match& candidate)
{
    if (candidate.from_target)
        return number_size((candidate.length - 1) << 2 | BPS_TARGET_COPY) +
               move_size(walk.target_relative, candidate.from);
    if (candidate.from == candidate.start)
        return number_size((candidate.length - 1) << 2 | BPS_SOURCE_READ);
    return number_size((candidate.length - 1) << 2 | BPS_SOURCE_COPY) +
           move_size(walk.source_relative, candidate.from);
}

// Stretches the match of target position at with from, both ways, and keeps it in *best when it
// saves more.
void consider(const walker& walk, uint64_t at, uint64_t from, bool from_target, match* best)
{
    const match* before = walk.ahead_of;
    if (before && before->from_target == from_target && from - at == before->from - before->start)
        return;
    const uint8_t* base = from_target ? walk.target : walk.source;
    const uint64_t base_size = from_target ? walk.target_size : walk.source_size;
    if (from >= base_size) return;
    uint64_t room =
        base_size - from < walk.target_size - at ? base_size - from : walk.target_size - at;
    if (room > LONGEST_MATCH) room = LONGEST_MATCH;
    const uint64_t ahead = forward_length(base + from, walk.target + at, room);
    if (ahead == 0) return;
    uint64_t back = 0;
    const uint64_t back_room = at - walk.literal_start < from ? at - walk.literal_start : from;
    while (back < back_room && walk.target[at - back - 1] == base[from - back - 1]) ++back;
    match candidate = {at - back, from - back, ahead + back, from_target, 0};
    const uint64_t cost = cost_of(walk, candidate);
    if (candidate.length <= cost) return;
    candidate.saving = candidate.length - cost;
    if (candidate.saving > best->saving) *best = candidate;
}

// The cheap candidates: the source in place and at the last copy's distance, the last target
// copy's distance and a fill.
void consider_nearby(const walker& walk, uint64_t at, match* best)
{
    consider(walk, at, at, false, best);
    if (walk.source_distance != 0) consider(walk, at, at + walk.source_distance, false, best);
    if (walk.target_distance != 0 && walk.target_distance <= at)
        consider(walk, at, at - walk.target_distance, true, best);
    if (at > 0 && walk.target_distance != 1 && walk.target[at] == walk.target[at - 1])
        consider(walk, at, at - 1, true, best);
}

void consider_indexed(walker* walk, uint64_t at, uint64_t hash, match* best)
{
    const source_index& index = *walk->index;
    if (index.positions > 0) {
        const uint32_t* bucket = &index.slots[bucket_of(hash, index.bits) * WAYS];
        const uint64_t word = load64(walk->target + at);
        for (uint64_t way = 0; way < WAYS; ++way) {
            const uint32_t value = bucket[way];
            if (value == 0) break;
            const uint64_t from = (value - uint64_t{1}) * index.stride;
            if (load64(walk->source + from) == word) consider(*walk, at, from, false, best);
        }
    }
    const uint64_t slot = walk->repeats.slots[bucket_of(hash, walk->repeats.bits)];
    if (slot != 0 && (slot & REPEAT_TAG_MASK) == (hash >> 20 & REPEAT_TAG_MASK))
        consider(*walk, at, (slot >> REPEAT_TAG_BITS) - 1, true, best);
}

void remember_new_byte(walker* walk, uint64_t at, uint64_t hash)
{
    walk->repeats.slots[bucket_of(hash, walk->repeats.bits)] =
        (at + 1) << REPEAT_TAG_BITS | (hash >> 20 & REPEAT_TAG_MASK);
}

int pass_literal(walker* walk, uint64_t end)
{
    if (end == walk->literal_start) return 1;
    const int ok = walk->sink.literal(walk->sink.context, walk->target + walk->literal_start,
                                      end - walk->literal_start);
    walk->literal_start = end;
    return ok;
}

int pass_match(walker* walk, const match& chosen)
{
    if (!pass_literal(walk, chosen.start)) return 0;
    walk->literal_start = chosen.start + chosen.length;
    if (chosen.from_target) {
        walk->target_relative = chosen.from + chosen.length;
        walk->target_distance = chosen.start - chosen.from;
        return walk->sink.target_copy(walk->sink.context, chosen.from, chosen.length);
    }
    if (chosen.from != chosen.start) walk->source_relative = chosen.from + chosen.length;
    walk->source_distance = chosen.from - chosen.start;
    return walk->sink.source_copy(walk->sink.context, chosen.from, chosen.length);
}

// The best match at a target position; *hash is its window's hash when it was taken (*hashed).
match best_at(walker* walk, uint64_t at, uint64_t* hash, bool* hashed)
{
    match best = {0, 0, 0, false, 0};
    consider_nearby(*walk, at, &best);
    *hashed = walk->target_size - at >= HASH_WINDOW;
    if (*hashed) {
        *hash = window_hash(walk->target + at);
        consider_indexed(walk, at, *hash, &best);
    }
    return best;
}

int walk_target(walker* walk, const creator_progress* progress)
{
    const uint64_t total = walk->source_size + walk->target_size;
    uint64_t next_report = MATCH_CHUNK;
    uint64_t at = 0;
    while (at < walk->target_size) {
        if (progress && at >= next_report) {
            progress->report(progress->context, walk->source_size + at, total);
            next_report = at + MATCH_CHUNK;
        }
        uint64_t hash = 0;
        bool hashed = false;
        match best = best_at(walk, at, &hash, &hashed);
        // A match a little further on may save more than the bytes it leaves new.
        uint64_t waited = 0;
        walk->ahead_of = &best;
        for (uint64_t step = 1;
             step <= LOOKAHEAD && best.saving >= SMALLEST_SAVING && step < walk->target_size - at;
             ++step) {
            uint64_t later_hash = 0;
            bool later_hashed = false;
            const match later = best_at(walk, at + step, &later_hash, &later_hashed);
            if (later.saving > best.saving + step - waited) {
                best = later;
                waited = step;
            }
        }
        walk->ahead_of = nullptr;
        if (waited > 0 && hashed) remember_new_byte(walk, at, hash);
        if (best.saving >= SMALLEST_SAVING) {
            if (!pass_match(walk, best)) return 0;
            at = walk->literal_start;
            continue;
        }
        if (hashed) remember_new_byte(walk, at, hash);
        ++at;
    }
    if (!pass_literal(walk, walk->target_size)) return 0;
    if (progress) progress->report(progress->context, total, total);
    return 1;
}

// Takes the CRC-32s of what the creator has gone over before the pages may be dropped.
struct checksumming {
    const uint8_t* source;
    uint64_t source_size;
    const uint8_t* target;
    uint64_t done;
    uint32_t source_crc;
    uint32_t target_crc;
    const creator_progress* outer;
};

uint32_t crc_of(uint32_t crc, const uint8_t* bytes, uint64_t length)
{
    while (length > 0) {
        const uint64_t piece = length < (uint64_t{1} << 30) ? length : uint64_t{1} << 30;
        crc = crc32_update(crc, bytes, static_cast<size_t>(piece));
        bytes += piece;
        length -= piece;
    }
    return crc;
}

void checksum_and_pass(void* context, uint64_t done, uint64_t total)
{
    auto* sums = static_cast<checksumming*>(context);
    const uint64_t source_size = sums->source_size;
    if (sums->done < source_size) {
        const uint64_t end = done < source_size ? done : source_size;
        sums->source_crc = crc_of(sums->source_crc, sums->source + sums->done, end - sums->done);
        sums->done = end;
    }
    if (done > sums->done) {
        sums->target_crc =
            crc_of(sums->target_crc, sums->target + (sums->done - source_size), done - sums->done);
        sums->done = done;
    }
    if (sums->outer) sums->outer->report(sums->outer->context, done, total);
}

}  // namespace

int create_delta(const uint8_t* source, uint64_t source_size, const uint8_t* target,
                 uint64_t target_size, const delta_sink& sink, const creator_progress* progress)
{
    source_index index;
    index_begin(&index, source, source_size);
    build_index(&index, source_size + target_size, progress);

    walker walk = {source, source_size, target, target_size, &index, {},     0,
                   0,      0,           0,      0,           sink,   nullptr};
    unsigned repeat_bits = bits_for(target_size / 4 + 1);
    if (repeat_bits > MOST_REPEAT_BITS) repeat_bits = MOST_REPEAT_BITS;
    walk.repeats.bits = repeat_bits;
    walk.repeats.slots.reset(new uint64_t[uint64_t{1} << repeat_bits]());
    return walk_target(&walk, progress);
}

const char* create_bps_patch(const uint8_t* source, uint64_t source_size, const uint8_t* target,
                             uint64_t target_size, const std::string& metadata,
                             const creator_progress* progress, std::vector<uint8_t>* patch)
{
    checksumming sums = {source, source_size, target, 0, 0, 0, progress};
    const creator_progress checksummed = {checksum_and_pass, &sums};
    bps_encoder encoder;
    bps_encoder_begin(&encoder, source_size, target_size, metadata);
    if (!create_delta(source, source_size, target, target_size, bps_encoder_sink(&encoder),
                      &checksummed) ||
        !bps_encoder_finish(&encoder, sums.source_crc, sums.target_crc))
        return "the matcher's operations do not make the target (a fault of tarnfix)";
    patch->swap(encoder.patch);
    return nullptr;
}
