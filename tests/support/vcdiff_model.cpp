// The VCDIFF model: every window applied in the plainest form, with the whole source and target in
// memory, a refusal thrown from wherever the patch goes wrong, and the secondary compressors
// written as directly as their description reads (a map of codes for DJW, a tree with labelled
// blocks for FGK, liblzma's xz decoder for LZMA).
#include "tests/support/vcdiff_model.h"

#include <lzma.h>

#include <algorithm>
#include <map>
#include <utility>

namespace tarnfix_model {

namespace {

using bytes = std::vector<uint8_t>;

// Bounds on a window's target length, on each decoded secondary section, and on each liblzma
// decoder's memory.
constexpr uint64_t WINDOW_LIMIT = 32ull << 20;
constexpr uint64_t SECTION_LIMIT = 32ull << 20;
constexpr uint64_t LZMA_LIMIT = 24ull << 20;

// Thrown by refuse from any depth. Only apply_vcdiff_model catches it, turning it into an invalid
// outcome.
struct refused {};

[[noreturn]] void refuse()
{
    throw refused{};
}

// Reads in[at, end) and refuses any read at or past end. It holds a reference, so in must outlive
// the reader.
struct reader {
    const bytes& in;
    size_t at;
    size_t end;

    uint8_t byte()
    {
        if (at >= end) refuse();
        return in[at++];
    }
    // Big-endian base 128; a value of 2^64 or more is refused.
    uint64_t number()
    {
        uint64_t value = 0;
        uint8_t c;
        do {
            c = byte();
            // Below 2^57, value * 128 + 127 stays below 2^64, so a value that reaches 2^57 before
            // another digit is refused. For example, bytes 0x81 0x00 give 1 * 128 + 0 = 128.
            if (value >= (uint64_t{1} << 57)) refuse();
            value = value * 128 + (c & 0x7F);
        } while (c & 0x80);
        return value;
    }
};

// Adler-32: a starts at 1 and b sums each new a, both mod 65521. An empty input gives 1.
uint32_t adler32_of(const bytes& data)
{
    uint32_t a = 1, b = 0;
    for (uint8_t c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

// ---- Bits, low bit of each byte first ----------------------------------------------------------

struct bit_reader {
    const bytes& in;
    size_t position = 0;  // in bits

    unsigned bit()
    {
        if (position >= in.size() * 8) refuse();
        const unsigned value = (in[position / 8] >> (position % 8)) & 1;
        ++position;
        return value;
    }
    // The first bit read becomes the highest, so bits 1, 0, 1 give 5.
    unsigned bits(int count)
    {
        unsigned value = 0;
        while (count-- > 0) value = value * 2 + bit();
        return value;
    }
    // The rest of the byte is zeros, and nothing follows it.
    void finish()
    {
        while (position % 8 != 0)
            if (bit()) refuse();
        if (position != in.size() * 8) refuse();
    }
};

// ---- DJW
// --------------------------------------------------------------------------------------------

using huffman = std::map<std::pair<int, uint32_t>, int>;  // (length, code) -> symbol

// A canonical Huffman code built from code lengths of at most 20. For each coded symbol, used adds
// 2^(20 − length); the code is refused when the total passes 2^20, that is, when the lengths
// over-fill the code space. Symbols of length zero get no code.
huffman make_code(const std::vector<int>& lengths)
{
    uint64_t used = 0;
    for (int length : lengths)
        if (length > 0) used += uint64_t{1} << (20 - length);
    if (used > (uint64_t{1} << 20)) refuse();
    std::vector<std::pair<int, int>> order;  // (length, symbol)
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] > 0) order.push_back({lengths[s], int(s)});
    std::sort(order.begin(), order.end());
    huffman code;
    uint32_t value = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        // Codes follow in (length, symbol) order. Each is the previous code plus one, shifted left
        // by the growth in length. Lengths {2, 1, 2} give symbol 1 "0", symbol 0 "10" and symbol 2
        // "11".
        if (i > 0) value = (value + 1) << (order[i].first - order[i - 1].first);
        code[{order[i].first, value}] = order[i].second;
    }
    return code;
}

int decode_symbol(bit_reader& in, const huffman& code)
{
    uint32_t value = 0;
    // Bits are taken one at a time, and the code so far is looked up at each length. No match
    // within 20 bits is refused.
    for (int length = 1; length <= 20; ++length) {
        value = value * 2 + in.bit();
        auto found = code.find({length, value});
        if (found != code.end()) return found->second;
    }
    refuse();
}

// Move-to-front decoding of count values. Symbols 0 and 1 add 1 or 2 times 2^place copies of
// list[0], so 1 then 0 gives 2 + 2 = 4 copies. Any other symbol s takes list[s − 1] and moves it
// to the front.
std::vector<int> unmove(bit_reader& in, const huffman& code, std::vector<int> list, size_t count,
                        bool zeros_repeat)
{
    std::vector<int> out(count, 0);
    size_t i = 0;
    // With zeros_repeat, a position whose value 256 places earlier is zero takes a zero without
    // reading any symbol. As djw uses it, this means a byte with no code in one group's 256
    // lengths gets none in later groups.
    auto pass_skipped = [&] {
        while (zeros_repeat && i < count && i >= 256 && out[i - 256] == 0) out[i++] = 0;
    };
    auto put = [&](int value) {
        pass_skipped();
        // Refusing values beyond count also bounds how far a long run can write.
        if (i == count) refuse();
        out[i++] = value;
    };
    int place = 0;
    pass_skipped();
    while (i < count) {
        const int symbol = decode_symbol(in, code);
        if (symbol == 0 || symbol == 1) {
            // Caps the shift for a chain of run symbols; place resets after any other symbol.
            if (place > 40) refuse();
            const uint64_t times = uint64_t(symbol + 1) << place;
            ++place;
            for (uint64_t k = 0; k < times; ++k) put(list[0]);
        } else {
            place = 0;
            const size_t index = size_t(symbol - 1);
            if (index >= list.size()) refuse();
            const int value = list[index];
            list.erase(list.begin() + long(index));
            list.insert(list.begin(), value);
            put(value);
        }
        pass_skipped();
    }
    return out;
}

// Reads groups 1–8 from 3 bits, then a sector of 5 to 160 bytes when there are several groups;
// with one group the sector is the whole output, so k / sector stays 0. Next come 7–22 four-bit
// lengths for the code-length code, then 256 lengths per group decoded by unmove, giving one code
// per group.
bytes djw(const bytes& payload, size_t size)
{
    bit_reader in{payload};
    const int groups = int(in.bits(3)) + 1;
    const size_t sector = groups > 1 ? 5 * (in.bits(5) + 1) : size;
    const int listed = 7 + int(in.bits(4));
    std::vector<int> cl_lengths(22, 0);
    for (int k = 0; k < listed; ++k) cl_lengths[k] = int(in.bits(4));
    const huffman cl_code = make_code(cl_lengths);
    const std::vector<int> all_lengths = unmove(
        in, cl_code, {0, 4, 5, 6, 7, 8, 9, 10, 3, 11, 2, 12, 13, 1, 14, 15, 16, 17, 18, 19, 20},
        256 * size_t(groups), true);
    std::vector<huffman> codes;
    for (int g = 0; g < groups; ++g)
        codes.push_back(make_code(
            std::vector<int>(all_lengths.begin() + 256 * g, all_lengths.begin() + 256 * (g + 1))));
    std::vector<int> selectors(1, 0);
    // With several groups, each sector picks its group through a selector. Selectors are coded by
    // groups + 1 three-bit lengths, and unmove yields ceil(size / sector) of them, e.g. 3 for size
    // 50 and sector 20. A selector naming no group is refused.
    if (groups > 1) {
        std::vector<int> selector_lengths;
        for (int k = 0; k <= groups; ++k) selector_lengths.push_back(int(in.bits(3)));
        std::vector<int> list;
        for (int k = 0; k <= groups; ++k) list.push_back(k);
        selectors =
            unmove(in, make_code(selector_lengths), list, (size + sector - 1) / sector, false);
        for (int s : selectors)
            if (s >= groups) refuse();
    }
    bytes out(size);
    for (size_t k = 0; k < size; ++k)
        out[k] = uint8_t(decode_symbol(in, codes[selectors[k / sector]]));
    in.finish();
    return out;
}

// ---- FGK
// --------------------------------------------------------------------------------------------

struct fgk {
    // up is the parent, or -1 for the root. A leaf has both children -1, and symbol is set only on
    // leaves.
    struct node {
        int up = -1, zero_side = -1, one_side = -1, symbol = -1;
        uint64_t weight = 0;
        uint64_t label = 0;  // the block: members of one block share a label
    };
    // An adaptive Huffman model whose nodes live in tree by index. order and place are inverse,
    // and nodes sharing a label form a block. The zero node escapes to symbols not yet seen, which
    // unseen keeps in ascending order. leaf maps a seen symbol to its node and is -1 otherwise;
    // zero becomes -1 once all 256 symbols are seen.
    std::vector<node> tree;
    std::vector<int> order;     // left to right: the zero node first, the root last
    std::vector<size_t> place;  // each node's index in order
    std::vector<int> unseen;
    int leaf[256];
    int zero = 0;
    int root = 0;
    uint64_t labels = 1;

    // The model starts as a single node that is both root and zero node, so the first decode reads
    // no path bits.
    fgk()
    {
        tree.resize(1);
        order = {0};
        place = {0};
        for (int v = 0; v < 256; ++v) {
            unseen.push_back(v);
            leaf[v] = -1;
        }
    }

    size_t where(int n) const { return place[size_t(n)]; }
    int left(int n) const
    {
        const size_t p = where(n);
        return p > 0 ? order[p - 1] : -1;
    }
    int right(int n) const
    {
        const size_t p = where(n);
        return p + 1 < order.size() ? order[p + 1] : -1;
    }
    // Finds the rightmost node of n's block by scanning right while labels match, which relies on
    // a block being contiguous in order.
    int leader(int n) const
    {
        size_t p = where(n);
        while (p + 1 < order.size() && tree[order[p + 1]].label == tree[n].label) ++p;
        return order[p];
    }
    // Returns the child slot of n's parent that holds n, so n must not be the root.
    int& slot_of(int n)
    {
        node& parent = tree[tree[n].up];
        return parent.zero_side == n ? parent.zero_side : parent.one_side;
    }

    // Positions in order and place are exchanged first, then the tree links. Siblings only trade
    // sides; otherwise each parent's slot is repointed and the up links are traded.
    void swap_nodes(int a, int b)
    {
        std::swap(order[where(a)], order[where(b)]);
        std::swap(place[size_t(a)], place[size_t(b)]);
        if (tree[a].up == tree[b].up) {
            std::swap(tree[tree[a].up].zero_side, tree[tree[a].up].one_side);
            return;
        }
        int& slot_a = slot_of(a);
        int& slot_b = slot_of(b);
        slot_a = b;
        slot_b = a;
        std::swap(tree[a].up, tree[b].up);
    }

    int add(int symbol, bool last)
    {
        // The last unseen symbol takes over the zero node itself, so no node is made and zero
        // becomes -1. Its label joins a block of weight 1 to its right, the weight it is about to
        // reach.
        if (last) {
            const int n = zero;
            zero = -1;
            tree[n].symbol = symbol;
            leaf[symbol] = n;
            const int r = right(n);
            tree[n].label = (r >= 0 && tree[r].weight == 1) ? tree[r].label : labels++;
            return n;
        }
        // Otherwise the zero node splits: a new inner node takes its place, with zero on its zero
        // side and a fresh leaf on its one side. Both new nodes go just right of zero in order,
        // fresh before inner.
        const int inner = int(tree.size());
        const int fresh = inner + 1;
        tree.resize(tree.size() + 2);
        const int x = right(zero);
        const bool was_root = zero == root;
        if (was_root) {
            root = inner;
        } else {
            slot_of(zero) = inner;
        }
        tree[inner].up = tree[zero].up;
        tree[inner].zero_side = zero;
        tree[inner].one_side = fresh;
        tree[zero].up = inner;
        tree[fresh].up = inner;
        tree[fresh].symbol = symbol;
        leaf[symbol] = fresh;
        order.insert(order.begin() + long(where(zero)) + 1, {fresh, inner});
        place.resize(tree.size());
        // Every position after the insertion point shifts, so all of them are recomputed.
        for (size_t i = 0; i < order.size(); ++i) place[size_t(order[i])] = i;
        // Fresh and inner both reach weight 1 in count, so they share x's block when x has weight
        // 1. When zero was the root, they get separate labels.
        if (was_root) {
            tree[fresh].label = labels++;
            tree[inner].label = labels++;
        } else if (tree[x].weight == 1) {
            tree[fresh].label = tree[inner].label = tree[x].label;
        } else {
            tree[fresh].label = tree[inner].label = labels++;
        }
        return fresh;
    }

    // Called for q before its weight rises from w. q joins the block of weight w + 1 just right of
    // it, unless that block is the root; otherwise it gets a fresh label. It keeps its label when
    // its left neighbour is the zero node, or when it is first in order once there is no zero
    // node. A parent of the zero node whose fresh leaf sits just left of it takes the right
    // block's label together with that leaf.
    void regroup(int q)
    {
        const uint64_t w = tree[q].weight;
        const int l = left(q);
        const int r = right(q);
        const bool joins_right = r >= 0 && r != root && tree[r].weight == w + 1;
        if (zero >= 0 && tree[q].zero_side == zero && l == tree[q].one_side) {
            if (joins_right) tree[q].label = tree[l].label = tree[r].label;
            return;
        }
        if ((zero >= 0 && l == zero) || (zero < 0 && l < 0)) return;
        tree[q].label = joins_right ? tree[r].label : labels++;
    }

    // An unseen symbol first gets a leaf. Then, from the leaf up, each node of nonzero weight is
    // swapped with its block's leader, unless that leader is itself or its parent, and is
    // regrouped before its weight rises. The root is incremented last and never swapped.
    void count(int symbol)
    {
        int q = leaf[symbol];
        if (q < 0) {
            const bool last = unseen.size() == 1;
            unseen.erase(std::find(unseen.begin(), unseen.end(), symbol));
            q = add(symbol, last);
        }
        while (q != root) {
            if (tree[q].weight > 0) {
                const int b = leader(q);
                if (b != q && b != tree[q].up) swap_nodes(q, b);
                regroup(q);
            }
            tree[q].weight++;
            q = tree[q].up;
        }
        tree[root].weight++;
    }

    // Walks from the root, with bit 1 taking the one side. At the zero node the symbol is an index
    // into unseen of ceil(log2 unseen.size()) bits: 256 unseen take 8 bits, 3 take 2, and 1 takes
    // none. The model is updated through count before the symbol is returned.
    uint8_t decode(bit_reader& in)
    {
        int n = root;
        while (tree[n].zero_side >= 0) n = in.bit() ? tree[n].one_side : tree[n].zero_side;
        int symbol = tree[n].symbol;
        if (n == zero) {
            int width = 0;
            while ((size_t{1} << width) < unseen.size()) ++width;
            const size_t k = unseen.size() == 1 ? 0 : in.bits(width);
            if (k >= unseen.size()) refuse();
            symbol = unseen[k];
        }
        count(symbol);
        return uint8_t(symbol);
    }
};

// ---- LZMA
// --------------------------------------------------------------------------------------------

struct xz_state {
    // One xz stream per section kind, kept across windows so that a kind's LZMA sections decode as
    // one continuing stream. lzma_end runs only once the decoder has been set up.
    lzma_stream stream = LZMA_STREAM_INIT;
    bool started = false;
    ~xz_state()
    {
        if (started) lzma_end(&stream);
    }
};

bytes xz_section(xz_state& xz, const bytes& payload, size_t size)
{
    if (!xz.started) {
        // Set up on first use with the LZMA_LIMIT memory bound. LZMA_TELL_NO_CHECK makes a stream
        // without a check report LZMA_NO_CHECK, which is accepted as success below.
        if (lzma_stream_decoder(&xz.stream, LZMA_LIMIT, LZMA_TELL_NO_CHECK) != LZMA_OK) refuse();
        xz.started = true;
    }
    bytes out;
    xz.stream.next_in = payload.data();
    xz.stream.avail_in = payload.size();
    uint8_t piece[4096];
    // Decodes in 4096-byte pieces until exactly size bytes are out. A call that neither consumes
    // nor produces anything is refused, which ends the loop on a stalled stream.
    while (out.size() < size) {
        xz.stream.next_out = piece;
        xz.stream.avail_out = std::min(sizeof piece, size - out.size());
        const size_t in_before = xz.stream.avail_in, out_before = xz.stream.avail_out;
        const lzma_ret result = lzma_code(&xz.stream, LZMA_RUN);
        if (result != LZMA_OK && result != LZMA_NO_CHECK) refuse();
        if (xz.stream.avail_in == in_before && xz.stream.avail_out == out_before) refuse();
        out.insert(out.end(), piece, xz.stream.next_out);
    }
    // The section must use every payload byte.
    if (xz.stream.avail_in != 0) refuse();
    uint8_t more;  // a section that stops short of what its bytes make
    xz.stream.next_out = &more;
    xz.stream.avail_out = 1;
    const lzma_ret result = lzma_code(&xz.stream, LZMA_RUN);
    if ((result == LZMA_OK || result == LZMA_NO_CHECK) && xz.stream.avail_out == 0) refuse();
    return out;
}

// ---- Windows
// ------------------------------------------------------------------------------------------

enum { NONE, ADD, RUN, COPY };

// One half of a code-table entry. A size of 0 means the size follows in the instruction section,
// and mode is the COPY address mode.
struct half {
    int type, size, mode;
};

// RFC 3284's default code table, entry by entry.
std::pair<half, half> code_entry(int i)
{
    if (i == 0) return {{RUN, 0, 0}, {NONE, 0, 0}};
    if (i <= 18) return {{ADD, i - 1, 0}, {NONE, 0, 0}};
    // Entries 19–162 are COPY in modes 0–8, sixteen each: the first of each sixteen has size 0 and
    // the rest have sizes 4–18. So 20 is COPY 4 in mode 0, and 34 is COPY 18 in mode 0.
    if (i <= 162) {
        const int k = (i - 19) % 16;
        return {{COPY, k == 0 ? 0 : k + 3, (i - 19) / 16}, {NONE, 0, 0}};
    }
    // Entries 163–234 pair ADD 1–4 with COPY 4–6 in modes 0–5; for example, 163 is ADD 1 then COPY
    // 4 in mode 0.
    if (i <= 234) {
        const int k = i - 163;
        return {{ADD, (k % 12) / 3 + 1, 0}, {COPY, k % 3 + 4, k / 12}};
    }
    // Entries 235–246 pair ADD 1–4 with COPY 4 in modes 6–8. The last nine are COPY 4 in modes
    // 0–8, each followed by ADD 1.
    if (i <= 246) {
        const int k = i - 235;
        return {{ADD, k % 4 + 1, 0}, {COPY, 4, 6 + k / 4}};
    }
    return {{COPY, 4, i - 247}, {ADD, 1, 0}};
}

// sections holds the data, instruction and address sections in that order. Copy addresses cover
// the segment first, from 0 to segment_length − 1, then the target built so far.
struct window_state {
    const bytes* segment = nullptr;  // the source or the target so far
    uint64_t segment_offset = 0, segment_length = 0;
    uint64_t target_length = 0;
    bytes sections[3];
    bytes out;
};

bytes apply_window(window_state& w)
{
    reader data{w.sections[0], 0, w.sections[0].size()};
    reader inst{w.sections[1], 0, w.sections[1].size()};
    reader addr{w.sections[2], 0, w.sections[2].size()};
    // near holds the 4 latest addresses, filled round-robin. same has 768 slots indexed by address
    // mod 768; modes 6–8 pick a block of 256 and a byte picks the slot.
    uint64_t near[4] = {};
    uint64_t same[768] = {};
    int next_near = 0;
    bytes& out = w.out;
    while (inst.at < inst.end) {
        const auto entry = code_entry(inst.byte());
        for (const half& h : {entry.first, entry.second}) {
            if (h.type == NONE) continue;
            const uint64_t size = h.size != 0 ? uint64_t(h.size) : inst.number();
            // Checks that out.size() + size is at most target_length without computing a sum that
            // could wrap.
            if (size > w.target_length || out.size() > w.target_length - size) refuse();
            if (h.type == ADD) {
                for (uint64_t k = 0; k < size; ++k) out.push_back(data.byte());
            } else if (h.type == RUN) {
                const uint8_t c = data.byte();
                out.insert(out.end(), size, c);
            } else {
                // The current position in the combined address space.
                const uint64_t here = w.segment_length + out.size();
                uint64_t from;
                if (h.mode == 0) {
                    from = addr.number();
                } else if (h.mode == 1) {
                    const uint64_t back = addr.number();
                    if (back > here) refuse();
                    from = here - back;
                } else if (h.mode < 6) {
                    const uint64_t step = addr.number();
                    if (step >= here) refuse();  // then the sum is at least here, or wraps
                    from = near[h.mode - 2] + step;
                    if (from < step) refuse();
                } else {
                    from = same[(h.mode - 6) * 256 + addr.byte()];
                }
                // Every mode must give an address before here. The caches then take it: near
                // round-robin, and same at from % 768.
                if (from >= here) refuse();
                near[next_near] = from;
                next_near = (next_near + 1) % 4;
                same[from % 768] = from;
                // A copy that starts in the segment must end there. One that starts in the target
                // may overlap what it writes, because bytes are appended one by one: from = here −
                // 1 with size 5 repeats the last byte 5 times.
                if (from < w.segment_length && size > w.segment_length - from) refuse();
                for (uint64_t k = 0; k < size; ++k) {
                    const uint64_t p = from + k;
                    out.push_back(p < w.segment_length ? (*w.segment)[w.segment_offset + p]
                                                       : out[p - w.segment_length]);
                }
            }
        }
    }
    // Every data and address byte must be used, and the window must come out at exactly its
    // length.
    if (data.at != data.end || addr.at != addr.end || out.size() != w.target_length) refuse();
    return out;
}

bytes apply(const bytes& patch, const bytes& source)
{
    reader in{patch, 0, patch.size()};
    // The four VCDIFF magic bytes, the last being version 0.
    if (in.byte() != 0xD6 || in.byte() != 0xC3 || in.byte() != 0xC4 || in.byte() != 0) refuse();
    const uint8_t header = in.byte();
    // Header bit 0 names a secondary compressor and bit 2 marks an application header that is
    // skipped. Bit 1 is refused. As the dispatch below takes them, compressors 1, 2 and 16 are
    // DJW, LZMA and FGK.
    if (header >= 8 || (header & 2)) refuse();
    int compressor = 0;
    if (header & 1) {
        compressor = in.byte();
        if (compressor != 1 && compressor != 2 && compressor != 16) refuse();
    }
    if (header & 4) {
        const uint64_t skip = in.number();
        if (skip > patch.size() - in.at) refuse();
        in.at += size_t(skip);
    }
    bytes target;
    // FGK models and xz streams persist across windows, one per section kind.
    fgk fgk_models[3];
    xz_state xz[3];
    while (in.at < patch.size()) {
        window_state w;
        const uint8_t indicator = in.byte();
        // Window indicator bits 0 and 1 pick either the source or the target so far as the
        // segment, never both; bit 2 adds an Adler-32.
        if (indicator >= 8 || (indicator & 3) == 3) refuse();
        if (indicator & 3) {
            w.segment = (indicator & 1) ? &source : &target;
            w.segment_length = in.number();
            w.segment_offset = in.number();
            // Offset and length are checked separately so that their sum cannot wrap.
            if (w.segment_offset > w.segment->size() ||
                w.segment_length > w.segment->size() - w.segment_offset)
                refuse();
        }
        const uint64_t encoding = in.number();
        if (encoding > patch.size() - in.at) refuse();
        reader window{patch, in.at, in.at + size_t(encoding)};
        w.target_length = window.number();
        if (w.target_length > WINDOW_LIMIT) refuse();
        const uint8_t compressed = window.byte();
        // The delta indicator has one bit per section marking it compressed, and is allowed only
        // when the header named a compressor.
        if (compressed >= 8 || (compressed && !compressor)) refuse();
        uint64_t lengths[3];
        for (uint64_t& length : lengths) length = window.number();
        uint32_t adler = 0;
        // The Adler-32 is read big-endian from four bytes.
        if (indicator & 4)
            for (int k = 0; k < 4; ++k) adler = adler << 8 | window.byte();
        for (int k = 0; k < 3; ++k) {
            if (lengths[k] > window.end - window.at) refuse();
            w.sections[k].assign(patch.begin() + long(window.at),
                                 patch.begin() + long(window.at + lengths[k]));
            window.at += size_t(lengths[k]);
        }
        // The three sections must fill the window's encoding exactly.
        if (window.at != window.end) refuse();
        for (int k = 0; k < 3; ++k) {
            bytes& section = w.sections[k];
            if (!(compressed & (1 << k))) {
                // Under FGK, an uncompressed section of at least 10 bytes is still counted into
                // that kind's model, keeping the model in step for later windows.
                if (compressor == 16 && section.size() >= 10)
                    for (uint8_t c : section) fgk_models[k].count(c);
                continue;
            }
            reader head{section, 0, section.size()};
            const uint64_t size = head.number();
            // A compressed section opens with its decoded size, which must be 1 to SECTION_LIMIT.
            if (size == 0 || size > SECTION_LIMIT) refuse();
            const bytes payload(section.begin() + long(head.at), section.end());
            // Every DJW or FGK byte takes at least one bit, so a size beyond 8 bits per payload
            // byte plus 7 is refused before decoding.
            if (compressor != 2 && size > 8 * uint64_t(payload.size()) + 7) refuse();
            if (compressor == 1) {
                section = djw(payload, size_t(size));
            } else if (compressor == 2) {
                section = xz_section(xz[k], payload, size_t(size));
            } else {
                bit_reader bits{payload};
                bytes out;
                for (uint64_t n = 0; n < size; ++n) out.push_back(fgk_models[k].decode(bits));
                bits.finish();
                section = out;
            }
        }
        const bytes made = apply_window(w);
        // The checksum covers only this window's output.
        if ((indicator & 4) && adler32_of(made) != adler) refuse();
        target.insert(target.end(), made.begin(), made.end());
        // The next window starts right after this window's encoding.
        in.at = window.end;
    }
    return target;
}

}  // namespace

// Only refused is caught; other exceptions, such as std::bad_alloc, pass through. A patch that
// ends after its header gives a valid, empty target.
vcdiff_outcome apply_vcdiff_model(const bytes& patch, const bytes& source)
{
    try {
        return {true, apply(patch, source)};
    } catch (const refused&) {
        return {false, {}};
    }
}

}  // namespace tarnfix_model
