// VCDIFF (RFC 3284) with xdelta3's additions, decoded window by window against the base: each
// window's target is built in memory from its instructions, checked against its Adler-32, and
// handed on as operations. A COPY from a window's source segment becomes a source_copy at its
// absolute offset in the base; a COPY from the target, earlier in the window or through a
// VCD_TARGET segment, a target_copy; ADD and RUN bytes literals (a long RUN one byte and a copy of
// it). Memory stays bounded by the window and section limits below, whatever the base's size.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/checksum.h"
#include "platform/platform.h"
#include "tools/patch_convert.h"
#include "tools/vcdiff_secondary.h"

namespace {

// The largest target window and decoded section taken: twice what xdelta3 ever writes, and small
// enough that a window, its three sections, the base's cache (32 MiB) and the LZMA decoders stay
// within 256 MiB.
constexpr uint64_t MAX_WINDOW = 32ull << 20;
// 64 KiB blocks in 512 slots make the 32 MiB base cache that MAX_WINDOW's comment counts on.
constexpr uint64_t BASE_BLOCK_SIZE = 64u << 10;
constexpr size_t BASE_CACHE_SLOTS = 512;
// A RUN at least this long goes on as one byte and a copy of it rather than as all its bytes.
constexpr uint64_t RUN_AS_COPY = 16;

// Bits of the file header's indicator byte, checked in read_file_header.
constexpr uint8_t VCD_DECOMPRESS = 0x01;
constexpr uint8_t VCD_CODETABLE = 0x02;
constexpr uint8_t VCD_APPHEADER = 0x04;
// Bits of each window's indicator byte. They share values with the header bits above but are
// tested against a different byte.
constexpr uint8_t VCD_SOURCE = 0x01;
constexpr uint8_t VCD_TARGET = 0x02;
constexpr uint8_t VCD_ADLER32 = 0x04;

// The values the header's secondary-compressor byte may hold. read_file_header stores only DJW,
// LZMA or FGK in vcdiff_run::secondary, so SECONDARY_NONE there means the header named none.
enum secondary_id { SECONDARY_NONE = 0, SECONDARY_DJW = 1, SECONDARY_LZMA = 2, SECONDARY_FGK = 16 };

// ---- The default code table ---------------------------------------------------------------------

enum instruction_type : uint8_t { NOOP, ADD, RUN, COPY };

// A size of 0 means the real size follows in the INST section as a number. mode matters only for
// COPY and picks one of the 2 + NEAR_SLOTS + SAME_SLOTS = 9 address modes.
struct half_instruction {
    uint8_t type, size, mode;
};

struct code_entry {
    half_instruction first, second;
};

constexpr int NEAR_SLOTS = 4;
constexpr int SAME_SLOTS = 3;

struct code_table {
    code_entry entries[256];
};

// Fills all 256 entries in order. 1 RUN, 18 ADD, 9×16 COPY, 6×4×3 ADD+COPY, 3×4 ADD+COPY and 9
// COPY+ADD sum to exactly 256, so i ends at 256.
code_table default_code_table()
{
    // Zero-initialised, so every second half written as {} is NOOP (0) and run_instructions skips
    // it.
    code_table table = {};
    int i = 0;
    // RUN only ever comes with size 0, so its length is always read from the INST section.
    table.entries[i++] = {{RUN, 0, 0}, {NOOP, 0, 0}};
    // Size 0 first, then ADD sizes 1..17 inline.
    for (int size = 0; size <= 17; ++size) table.entries[i++] = {{ADD, uint8_t(size), 0}, {}};
    for (int mode = 0; mode < 9; ++mode) {
        table.entries[i++] = {{COPY, 0, uint8_t(mode)}, {}};
        // Inline COPY sizes run 4..18. Sizes 1..3 have no entry here and can only arrive through
        // the size-0 entry.
        for (int size = 4; size <= 18; ++size)
            table.entries[i++] = {{COPY, uint8_t(size), uint8_t(mode)}, {}};
    }
    // Near and self/here modes (0..5) pair ADD 1..4 with COPY 4..6.
    for (int mode = 0; mode < 6; ++mode)
        for (int add = 1; add <= 4; ++add)
            for (int copy = 4; copy <= 6; ++copy)
                table.entries[i++] = {{ADD, uint8_t(add), 0}, {COPY, uint8_t(copy), uint8_t(mode)}};
    // Same-table modes (6..8) pair ADD 1..4 with COPY 4 only.
    for (int mode = 6; mode < 9; ++mode)
        for (int add = 1; add <= 4; ++add)
            table.entries[i++] = {{ADD, uint8_t(add), 0}, {COPY, 4, uint8_t(mode)}};
    // i reaches 256 after this loop.
    for (int mode = 0; mode < 9; ++mode)
        table.entries[i++] = {{COPY, 4, uint8_t(mode)}, {ADD, 1, 0}};
    return table;
}

// ---- Reading
// --------------------------------------------------------------------------------------

struct byte_cursor {
    // size is the exclusive end offset into data, not a length from pos. The encoding cursor in
    // read_window_header starts at encoding_start and ends at header->end.
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

// RFC 3284's integer: 7 bits a byte, high first, bit 7 set on all bytes but the last.
const char* read_number(byte_cursor* cursor, uint64_t* value)
{
    *value = 0;
    // Example: bytes 0x81 0x00 read as 1<<7 | 0 = 128.
    for (;;) {
        if (cursor->pos >= cursor->size) return "a number runs past its end";
        const uint8_t byte = cursor->data[cursor->pos++];
        // Checked before the shift, so no bits above 64 are lost silently.
        if (*value > (UINT64_MAX >> 7)) return "a number is past 64 bits";
        *value = *value << 7 | (byte & 0x7F);
        // Returns nullptr on success, so callers treat any non-null result as failure.
        if (!(byte & 0x80)) return nullptr;
    }
}

// nullptr on success, a message when the cursor is already at its end.
const char* read_byte(byte_cursor* cursor, uint8_t* value)
{
    if (cursor->pos >= cursor->size) return "it runs past its end";
    *value = cursor->data[cursor->pos++];
    return nullptr;
}

// ---- Where copied bytes come from
// -----------------------------------------------------------------

// The base, read where copies need it through a cache of blocks: copies jump about the source
// segment, and most are short.
struct base_reader {
    conversion_base base;
    // Allocated on the first cached read, not at construction.
    std::vector<uint8_t> cache;  // BASE_CACHE_SLOTS blocks; a block goes to its index's slot
    // The +1 lets 0 mark an empty slot while block 0 stays representable.
    std::vector<uint64_t> cached_block;  // per slot: the block's index plus one, 0 for none
};

// Returns 1 when all length bytes from from were read. Callers keep from + length within the base,
// because copy checks the range against a source segment that read_window_header fitted inside the
// base.
int read_base(base_reader* reader, uint64_t from, uint8_t* out, uint64_t length)
{
    size_t got = 0;
    // Reads of 256 KiB or more bypass the cache and go straight into out.
    if (length >= BASE_BLOCK_SIZE * 4)
        return platform_read_at(reader->base.handle, from, out, length, &got) && got == length;
    if (reader->cache.empty()) {
        // No more slots than the base has blocks.
        const uint64_t blocks = reader->base.size / BASE_BLOCK_SIZE + 1;
        const size_t slots = blocks < BASE_CACHE_SLOTS ? size_t(blocks) : BASE_CACHE_SLOTS;
        reader->cache.resize(BASE_BLOCK_SIZE * slots);
        reader->cached_block.assign(slots, 0);
    }
    while (length > 0) {
        const uint64_t block = from / BASE_BLOCK_SIZE;
        // Direct-mapped: a block can only live in its index's slot, and loading it evicts whatever
        // shared that slot.
        const size_t slot = size_t(block % reader->cached_block.size());
        uint8_t* bytes = reader->cache.data() + slot * BASE_BLOCK_SIZE;
        if (reader->cached_block[slot] != block + 1) {
            const uint64_t start = block * BASE_BLOCK_SIZE;
            // The base's last block may be short, so only the bytes it has are read.
            const uint64_t left = reader->base.size - start;
            const size_t want = left < BASE_BLOCK_SIZE ? size_t(left) : BASE_BLOCK_SIZE;
            if (!platform_read_at(reader->base.handle, start, bytes, want, &got) || got != want)
                return 0;
            reader->cached_block[slot] = block + 1;
        }
        const uint64_t within = from % BASE_BLOCK_SIZE;
        // A read may span blocks. Example: from 65530 and length 10 take 6 bytes from block 0 and
        // then 4 from block 1.
        const uint64_t piece =
            length < BASE_BLOCK_SIZE - within ? length : BASE_BLOCK_SIZE - within;
        memcpy(out, bytes + within, size_t(piece));
        out += piece;
        from += piece;
        length -= piece;
    }
    return 1;
}

// Hands operations on, joining a copy to the one before when it goes on where that one ended.
struct operation_out {
    // pending holds at most one copy that has not been sent yet, described by from and length.
    delta_sink sink;
    enum { NOTHING, SOURCE, TARGET } pending;
    uint64_t from, length;
};

// Sends the pending copy, if any, and clears it even when the sink refuses. With nothing pending
// it returns 1.
int flush(operation_out* out)
{
    int ok = 1;
    if (out->pending == operation_out::SOURCE)
        ok = out->sink.source_copy(out->sink.context, out->from, out->length);
    if (out->pending == operation_out::TARGET)
        ok = out->sink.target_copy(out->sink.context, out->from, out->length);
    out->pending = operation_out::NOTHING;
    return ok;
}

int put_copy(operation_out* out, bool from_source, uint64_t from, uint64_t length)
{
    const auto kind = from_source ? operation_out::SOURCE : operation_out::TARGET;
    // Joins only copies of the same kind that continue contiguously. Example: a source copy from
    // 100 of length 50, then one from 150 of length 20, become one copy from 100 of length 70.
    if (out->pending == kind && out->from + out->length == from) {
        out->length += length;
        return 1;
    }
    if (!flush(out)) return 0;
    *out = {out->sink, kind, from, length};
    return 1;
}

// Literals are never held back. The pending copy is flushed first so the sink sees operations in
// target order.
int put_literal(operation_out* out, const uint8_t* bytes, uint64_t length)
{
    return flush(out) && out->sink.literal(out->sink.context, bytes, length);
}

// ---- A window
// ---------------------------------------------------------------------------------------

struct window_header {
    uint8_t indicator;
    uint64_t segment_length, segment_offset;
    uint64_t target_length;
    // Bit 1 << kind marks that section kind as compressed.
    uint8_t compressed;  // VCD_DATACOMP, VCD_INSTCOMP, VCD_ADDRCOMP
    // These point into the patch at first. expand_sections then repoints compressed ones into
    // vcdiff_run::decoded.
    byte_cursor sections[VCDIFF_SECTION_KINDS];
    uint32_t adler;
    // The patch offset just past this window, where the next window starts.
    uint64_t end;
};

// State carried across windows: the patch cursor, the FGK models, the base cache, the pending
// copy, produced and crc.
struct vcdiff_run {
    byte_cursor patch;
    code_table table;
    int secondary;
    // One model per section kind, kept across windows because fgk_absorb and fgk_decode both
    // update it.
    fgk_model fgk[VCDIFF_SECTION_KINDS];
    lzma_sections* lzma;
    base_reader base;
    intptr_t earlier_target;  // a scratch file of the target so far, or -1 when none is needed
    operation_out out;
    uint64_t produced;  // target bytes of the windows before this one
    // Running CRC-32 of the whole target, window after window.
    uint32_t crc;
    std::vector<uint8_t> window;
    std::vector<uint8_t> decoded[VCDIFF_SECTION_KINDS];
    // near, same and next_near are zeroed at the start of each window by run_instructions.
    uint64_t near[NEAR_SLOTS];
    uint64_t same[SAME_SLOTS * 256];
    int next_near;
};

// Returns nullptr with header filled, or a message. It leaves patch->pos just after the encoding
// length, and decode_window moves it to header->end.
const char* read_window_header(vcdiff_run* run, window_header* header)
{
    byte_cursor* patch = &run->patch;
    *header = {};
    // The result goes unchecked because convert_vcdiff only calls this while the patch has bytes
    // left.
    read_byte(patch, &header->indicator);
    if (header->indicator & ~(VCD_SOURCE | VCD_TARGET | VCD_ADLER32))
        return "its indicator has unknown bits set";
    if ((header->indicator & VCD_SOURCE) && (header->indicator & VCD_TARGET))
        return "it names both a source and a target segment";
    const char* problem = nullptr;
    if (header->indicator & (VCD_SOURCE | VCD_TARGET)) {
        if ((problem = read_number(patch, &header->segment_length)) ||
            (problem = read_number(patch, &header->segment_offset)))
            return problem;
        // A source segment must lie inside the base, and a target segment inside what earlier
        // windows produced.
        const uint64_t room =
            (header->indicator & VCD_SOURCE) ? run->base.base.size : run->produced;
        // Written as a subtraction so that a large offset plus length cannot wrap.
        if (header->segment_offset > room || header->segment_length > room - header->segment_offset)
            return (header->indicator & VCD_SOURCE)
                       ? "its source segment reaches past the base's end"
                       : "its target segment reaches past the target decoded so far";
    }
    uint64_t encoding_length;
    if ((problem = read_number(patch, &encoding_length))) return problem;
    const uint64_t encoding_start = patch->pos;
    // Also a subtraction, so a huge encoding_length cannot wrap encoding_start + encoding_length.
    if (encoding_length > patch->size - encoding_start) return "it runs past the patch's end";
    header->end = encoding_start + encoding_length;
    // Ending this cursor at header->end keeps every later read inside this window.
    byte_cursor encoding = {patch->data, header->end, encoding_start};
    if ((problem = read_number(&encoding, &header->target_length))) return problem;
    if (header->target_length > MAX_WINDOW) return "its target window is larger than 32 MiB";
    // Catches unsigned wraparound of the running target size.
    if (run->produced + header->target_length < run->produced) return "the target is past 64 bits";
    if ((problem = read_byte(&encoding, &header->compressed))) return "its header is cut short";
    if (header->compressed & ~7) return "its compressed-sections indicator has unknown bits set";
    if (header->compressed && run->secondary == SECONDARY_NONE)
        return "it has compressed sections but the patch names no secondary compressor";
    uint64_t lengths[VCDIFF_SECTION_KINDS];
    // The lengths of the sections, in the order SECTION_NAMES lists them.
    for (uint64_t& length : lengths)
        if ((problem = read_number(&encoding, &length))) return problem;
    if (header->indicator & VCD_ADLER32) {
        if (encoding.size - encoding.pos < 4) return "its checksum is cut short";
        // The stored checksum is read big-endian, high byte first.
        for (int i = 0; i < 4; ++i)
            header->adler = header->adler << 8 | encoding.data[encoding.pos++];
    }
    for (int kind = 0; kind < VCDIFF_SECTION_KINDS; ++kind) {
        if (lengths[kind] > encoding.size - encoding.pos)
            return "its sections run past its encoding length";
        header->sections[kind] = {encoding.data + encoding.pos, lengths[kind], 0};
        encoding.pos += lengths[kind];
    }
    // The sections must fill the encoding exactly, with no trailing bytes.
    if (encoding.pos != header->end) return "its encoding length does not match its sections";
    return nullptr;
}

const char* const SECTION_NAMES[VCDIFF_SECTION_KINDS] = {"DATA", "INST", "ADDR"};

// Replaces each compressed section by what it decodes to.
std::string expand_sections(vcdiff_run* run, window_header* header)
{
    for (int kind = 0; kind < VCDIFF_SECTION_KINDS; ++kind) {
        byte_cursor& section = header->sections[kind];
        const std::string name = SECTION_NAMES[kind];
        if (!(header->compressed & (1 << kind))) {
            // xdelta3's FGK encoder counts the sections it then stores raw; so must its reader.
            if (run->secondary == SECONDARY_FGK && section.size >= 10)
                fgk_absorb(&run->fgk[kind], section.data, section.size);
            continue;
        }
        uint64_t decoded_size;
        // Reading the size moves section.pos past it, so the payload starts there.
        if (read_number(&section, &decoded_size))
            return "the " + name + " section has no decoded size";
        if (decoded_size == 0 || decoded_size > MAX_WINDOW)
            return "the " + name + " section's decoded size " + std::to_string(decoded_size) +
                   " is out of range";
        const uint8_t* payload = section.data + section.pos;
        const size_t payload_size = section.size - section.pos;
        // DJW and FGK spend at least one bit on every byte.
        if (run->secondary != SECONDARY_LZMA && decoded_size / 8 > payload_size)
            return "the " + name + " section is too short for its decoded size";
        std::vector<uint8_t>& out = run->decoded[kind];
        out.resize(decoded_size);
        const char* problem =
            run->secondary == SECONDARY_DJW
                ? djw_decode(payload, payload_size, out.data(), out.size())
            : run->secondary == SECONDARY_FGK
                ? fgk_decode(&run->fgk[kind], payload, payload_size, out.data(), out.size())
                : lzma_decode(run->lzma, vcdiff_section_kind(kind), payload, payload_size,
                              out.data(), out.size());
        if (problem) return "the " + name + " section: " + problem;
        // From here the section cursor reads the decoded bytes.
        section = {out.data(), out.size(), 0};
    }
    return {};
}

// here is segment_length plus the bytes the window already holds, so addresses count through the
// source segment first and then the window.
const char* read_address(vcdiff_run* run, byte_cursor* addresses, uint8_t mode, uint64_t here,
                         uint64_t* address)
{
    uint64_t value;
    const char* problem = nullptr;
    if (mode < 2 + NEAR_SLOTS) {
        if ((problem = read_number(addresses, &value))) return "the ADDR section runs out";
        if (mode == 0) {
            *address = value;
        } else if (mode == 1) {
            // Mode 1 counts back from here.
            if (value > here) return "a COPY reads from before the start";
            *address = here - value;
        } else {
            const uint64_t near = run->near[mode - 2];
            if (value > UINT64_MAX - near) return "a COPY's address is past 64 bits";
            *address = near + value;
        }
    } else {
        uint8_t byte;
        if (read_byte(addresses, &byte)) return "the ADDR section runs out";
        *address = run->same[(mode - 2 - NEAR_SLOTS) * 256 + byte];
    }
    // Every mode must land strictly before the current position.
    if (*address >= here) return "a COPY reads from beyond its own position";
    // Every decoded address feeds both caches: near in round-robin order and same at address mod
    // 768. Example: address 1000 goes to same[232].
    run->near[run->next_near] = *address;
    run->next_near = (run->next_near + 1) % NEAR_SLOTS;
    run->same[*address % (SAME_SLOTS * 256)] = *address;
    return nullptr;
}

// The scratch file holds earlier windows at their absolute target offsets, as decode_window writes
// them at run->produced.
const char* read_earlier_target(vcdiff_run* run, uint64_t from, uint8_t* out, uint64_t length)
{
    size_t got = 0;
    if (!platform_read_at(run->earlier_target, from, out, length, &got) || got != length)
        return "the scratch file of the target cannot be read";
    return nullptr;
}

// Returns nullptr, a message, or "" when the sink stopped. Bytes are always placed in run->window
// too, since later COPYs and the Adler-32 need them.
const char* copy(vcdiff_run* run, const window_header& header, uint8_t mode, uint64_t size,
                 byte_cursor* addresses)
{
    const uint64_t done = run->window.size();
    const uint64_t here = header.segment_length + done;
    uint64_t address;
    if (const char* problem = read_address(run, addresses, mode, here, &address)) return problem;
    run->window.resize(done + size);
    uint8_t* to = run->window.data() + done;
    if (address < header.segment_length) {
        if (size > header.segment_length - address) return "a COPY reads past its source segment";
        // from is an absolute offset, into the base for VCD_SOURCE and into the earlier target for
        // VCD_TARGET.
        const uint64_t from = header.segment_offset + address;
        if (header.indicator & VCD_SOURCE) {
            if (!read_base(&run->base, from, to, size)) return "the base cannot be read";
            return put_copy(&run->out, true, from, size) ? nullptr : "";
        }
        if (const char* problem = read_earlier_target(run, from, to, size)) return problem;
        return put_copy(&run->out, false, from, size) ? nullptr : "";
    }
    // Past the segment, the address points into this window's own bytes.
    const uint64_t from = address - header.segment_length;
    // Byte by byte: the copy may read what it is writing.
    for (uint64_t i = 0; i < size; ++i) to[i] = run->window[from + i];
    // Handed on as a target copy at its absolute target offset.
    return put_copy(&run->out, false, run->produced + from, size) ? nullptr : "";
}

// Carries out the window's instructions; a problem "" means the sink stopped them.
const char* run_instructions(vcdiff_run* run, window_header* header)
{
    byte_cursor* data = &header->sections[VCDIFF_DATA];
    byte_cursor* instructions = &header->sections[VCDIFF_INST];
    byte_cursor* addresses = &header->sections[VCDIFF_ADDR];
    memset(run->near, 0, sizeof run->near);
    memset(run->same, 0, sizeof run->same);
    run->next_near = 0;
    run->window.clear();
    // Reserving target_length, together with the check below, keeps the window from growing past
    // its declared size.
    run->window.reserve(header->target_length);
    while (instructions->pos < instructions->size) {
        // Each INST byte picks a table entry, and its two halves run in order.
        const code_entry& entry = run->table.entries[instructions->data[instructions->pos++]];
        for (const half_instruction& half : {entry.first, entry.second}) {
            if (half.type == NOOP) continue;
            uint64_t size = half.size;
            if (size == 0 && read_number(instructions, &size)) return "the INST section runs out";
            const uint64_t done = run->window.size();
            // Written as a subtraction against what is left, so size cannot wrap the sum.
            if (size > header->target_length - done)
                return "its instructions write past its target window";
            const char* problem = nullptr;
            if (half.type == ADD) {
                if (size > data->size - data->pos) return "the DATA section runs out";
                run->window.insert(run->window.end(), data->data + data->pos,
                                   data->data + data->pos + size);
                data->pos += size;
                if (!put_literal(&run->out, run->window.data() + done, size)) problem = "";
            } else if (half.type == RUN) {
                uint8_t byte;
                if (read_byte(data, &byte)) return "the DATA section runs out";
                run->window.resize(done + size, byte);
                // Example: a RUN of 20 at done 100 after 1000 produced bytes becomes the literal
                // byte at 1100, then a target copy of 19 from 1100 that trails one byte behind
                // what it writes.
                if (size < RUN_AS_COPY) {
                    if (!put_literal(&run->out, run->window.data() + done, size)) problem = "";
                } else if (!put_literal(&run->out, &byte, 1) ||
                           !put_copy(&run->out, false, run->produced + done, size - 1)) {
                    problem = "";
                }
            } else {
                problem = copy(run, *header, half.mode, size, addresses);
            }
            if (problem) return problem;
        }
    }
    // Sections must be consumed exactly. INST already is, because the loop runs until its end.
    if (data->pos != data->size) return "the DATA section has bytes left over";
    if (addresses->pos != addresses->size) return "the ADDR section has bytes left over";
    if (run->window.size() != header->target_length)
        return "its instructions make fewer bytes than its target window";
    return nullptr;
}

// 1 when the window was decoded and handed on; else 0 with *problem set, or left empty when the
// sink stopped it.
int decode_window(vcdiff_run* run, std::string* problem)
{
    window_header header;
    if (const char* header_problem = read_window_header(run, &header)) {
        *problem = header_problem;
        return 0;
    }
    *problem = expand_sections(run, &header);
    if (!problem->empty()) return 0;
    if (const char* instruction_problem = run_instructions(run, &header)) {
        *problem = instruction_problem;
        return 0;
    }
    const uint8_t* bytes = run->window.data();
    const uint64_t length = run->window.size();
    if (header.indicator & VCD_ADLER32) {
        // The seed is zlib's initial Adler-32. length is at most MAX_WINDOW, so it fits uInt.
        const uint32_t adler = uint32_t(adler32(adler32(0, nullptr, 0), bytes, uInt(length)));
        if (adler != header.adler) {
            char text[96];
            snprintf(text, sizeof text, "its Adler-32 is %08X, the window holds %08X", header.adler,
                     adler);
            *problem = text;
            return 0;
        }
    }
    // The window is written at its absolute target offset, where VCD_TARGET segments in later
    // windows read it.
    if (run->earlier_target >= 0 &&
        !platform_write_at(run->earlier_target, run->produced, bytes, length)) {
        *problem = "the scratch file of the target cannot be written";
        return 0;
    }
    run->crc = crc32_update(run->crc, bytes, length);
    run->produced += length;
    // Set only on success, so the failure message's offset still names this window's start.
    run->patch.pos = header.end;
    return 1;
}

// Whether any window copies from the target through a VCD_TARGET segment: only then is the target
// kept. A header that does not read stops the look, and the decoding then says why.
bool has_target_segments(byte_cursor patch)
{
    while (patch.pos < patch.size) {
        const uint8_t indicator = patch.data[patch.pos++];
        if (indicator & VCD_TARGET) return true;
        uint64_t ignored, length;
        if ((indicator & VCD_SOURCE) &&
            (read_number(&patch, &ignored) || read_number(&patch, &ignored)))
            return false;
        if (read_number(&patch, &length) || length > patch.size - patch.pos) return false;
        patch.pos += length;
    }
    return false;
}

const char* read_file_header(vcdiff_run* run)
{
    byte_cursor* patch = &run->patch;
    static const uint8_t magic[4] = {0xD6, 0xC3, 0xC4, 0x00};
    // Only the first three bytes are compared, so any patch of the wrong type gets this message
    // before the version check.
    if (patch->size < 3 || memcmp(patch->data, magic, 3) != 0) return "it is not a VCDIFF patch";
    if (patch->size < 5) return "it ends inside its header";
    if (patch->data[3] != 0) return "its version is not 0";
    const uint8_t indicator = patch->data[4];
    patch->pos = 5;
    if (indicator & ~(VCD_DECOMPRESS | VCD_CODETABLE | VCD_APPHEADER))
        return "its header indicator has unknown bits set";
    if (indicator & VCD_DECOMPRESS) {
        uint8_t id;
        if (read_byte(patch, &id)) return "its header is cut short";
        if (id != SECONDARY_DJW && id != SECONDARY_LZMA && id != SECONDARY_FGK)
            return "it names an unknown secondary compressor";
        run->secondary = id;
    }
    // This rejection is why convert_vcdiff always installs the default table.
    if (indicator & VCD_CODETABLE) return "it carries its own code table, which is not supported";
    if (indicator & VCD_APPHEADER) {
        uint64_t length;
        if (read_number(patch, &length) || length > patch->size - patch->pos)
            return "its application header runs past the patch's end";
        patch->pos += length;
    }
    return nullptr;
}

// An empty problem means the sink stopped the run, and outcome->problem stays as convert_vcdiff
// reset it. The 0 returned is assigned to ok.
int fail(conversion_outcome* outcome, const std::string& where, uint64_t at,
         const std::string& problem)
{
    if (!problem.empty())
        outcome->problem =
            "VCDIFF " + where + " at patch offset " + std::to_string(at) + ": " + problem;
    return 0;
}

}  // namespace

int convert_vcdiff(const uint8_t* patch, uint64_t patch_size, const conversion_base& base,
                   const delta_sink& sink, conversion_outcome* outcome)
{
    *outcome = {};
    vcdiff_run run = {};
    run.patch = {patch, patch_size, 0};
    // The cache starts empty and read_base allocates it on first use.
    run.base = {base, {}, {}};
    run.out = {sink, operation_out::NOTHING, 0, 0};
    run.earlier_target = -1;
    if (const char* problem = read_file_header(&run)) return fail(outcome, "header", 0, problem);
    run.table = default_code_table();
    for (fgk_model& model : run.fgk) fgk_begin(&model);
    // The patch is scanned before decoding, so the scratch file exists only when some window names
    // a VCD_TARGET segment.
    if (has_target_segments(run.patch) && !platform_open_scratch_file(&run.earlier_target))
        return fail(outcome, "header", 0, "no scratch file for the target can be made");
    run.lzma = lzma_sections_begin();
    int ok = 1;
    // The loop stops at the patch's end or at the first failing window. index and start go into
    // the message.
    for (uint64_t index = 0; ok && run.patch.pos < patch_size; ++index) {
        const uint64_t start = run.patch.pos;
        std::string problem;
        if (!decode_window(&run, &problem))
            ok = fail(outcome, "window " + std::to_string(index), start, problem);
    }
    // The last joined copy is still pending and goes out only if every window succeeded.
    ok = ok && flush(&run.out);
    lzma_sections_end(run.lzma);
    if (run.earlier_target >= 0) platform_close_file(run.earlier_target);
    // These are filled in on failure too, with the size and CRC of the windows that finished.
    outcome->target_size = run.produced;
    outcome->target_crc = run.crc;
    return ok;
}
