// FGK, xdelta3's adaptive Huffman coder. Encoder and decoder grow the same tree symbol by symbol,
// so the model must follow xdelta3's exactly: nodes are ordered in one line (the zero node at its
// left end, the root at its right), nodes of equal weight form blocks that are tracked explicitly,
// and a node about to be counted first trades places with its block's leader.
#include "tools/vcdiff_secondary.h"

namespace {

using node = fgk_model::node;

int new_block(fgk_model* model, int leader)
{
    int id;
    if (!model->free_blocks.empty()) {
        id = model->free_blocks.back();
        model->free_blocks.pop_back();
    } else {
        id = static_cast<int>(model->block_leader.size());
        model->block_leader.push_back(-1);
        model->block_members.push_back(0);
    }
    model->block_leader[id] = leader;
    model->block_members[id] = 0;
    return id;
}

void join_block(fgk_model* model, int n, int block)
{
    model->nodes[n].block = block;
    model->block_members[block]++;
}

void leave_block(fgk_model* model, int n)
{
    const int block = model->nodes[n].block;
    model->nodes[n].block = -1;
    if (--model->block_members[block] == 0) {
        model->block_leader[block] = -1;
        model->free_blocks.push_back(block);
    }
}

void give_own_block(fgk_model* model, int n)
{
    join_block(model, n, new_block(model, n));
}

int add_node(fgk_model* model, int parent, int symbol)
{
    model->nodes.push_back({parent, -1, -1, symbol, 0, 0, -1});
    return static_cast<int>(model->nodes.size()) - 1;
}

// The node to the left (further from the root) or right of n in the line, or -1.
int left_of(const fgk_model* model, int n)
{
    const size_t next = static_cast<size_t>(model->nodes[n].position) + 1;
    return next < model->line.size() ? model->line[next] : -1;
}

int right_of(const fgk_model* model, int n)
{
    const int position = model->nodes[n].position;
    return position > 0 ? model->line[position - 1] : -1;
}

void replace_child(fgk_model* model, int parent, int old_child, int new_child)
{
    if (parent < 0) {
        model->root = new_child;
    } else if (model->nodes[parent].left == old_child) {
        model->nodes[parent].left = new_child;
    } else {
        model->nodes[parent].right = new_child;
    }
}

// A first sighting while other values remain unseen: the zero node's place goes to a new inner node
// with the zero node on its left and the new leaf on its right.
int introduce(fgk_model* model, int symbol)
{
    const int zero = model->zero;
    const bool zero_was_root = zero == model->root;
    const int right_neighbour = right_of(model, zero);
    const int parent = model->nodes[zero].parent;
    const int inner = add_node(model, parent, -1);
    const int leaf = add_node(model, inner, symbol);
    replace_child(model, parent, zero, inner);
    model->nodes[inner].left = zero;
    model->nodes[inner].right = leaf;
    model->nodes[zero].parent = inner;
    model->leaf_of[symbol] = leaf;

    const int at = model->nodes[zero].position;
    model->line.resize(model->line.size() + 2);
    model->line[at] = inner;
    model->line[at + 1] = leaf;
    model->line[at + 2] = zero;
    model->nodes[inner].position = at;
    model->nodes[leaf].position = at + 1;
    model->nodes[zero].position = at + 2;

    if (zero_was_root) {
        give_own_block(model, leaf);
        give_own_block(model, inner);
    } else if (model->nodes[right_neighbour].weight == 1) {
        join_block(model, leaf, model->nodes[right_neighbour].block);
        join_block(model, inner, model->nodes[right_neighbour].block);
    } else {
        const int block = new_block(model, inner);
        join_block(model, leaf, block);
        join_block(model, inner, block);
    }
    return leaf;
}

// The last unseen value: the zero node becomes its leaf where it stands.
int introduce_last(fgk_model* model, int symbol)
{
    const int leaf = model->zero;
    model->zero = -1;
    model->nodes[leaf].symbol = symbol;
    model->leaf_of[symbol] = leaf;
    const int right_neighbour = right_of(model, leaf);
    if (right_neighbour >= 0 && model->nodes[right_neighbour].weight == 1) {
        join_block(model, leaf, model->nodes[right_neighbour].block);
    } else {
        give_own_block(model, leaf);
    }
    return leaf;
}

// Swaps two nodes of one block in the line and in the tree, each with its subtree.
void exchange(fgk_model* model, int q, int b)
{
    node& nq = model->nodes[q];
    node& nb = model->nodes[b];
    std::swap(model->line[nq.position], model->line[nb.position]);
    std::swap(nq.position, nb.position);
    if (nq.parent == nb.parent) {
        node& parent = model->nodes[nq.parent];
        std::swap(parent.left, parent.right);
    } else {
        replace_child(model, nq.parent, q, -2);
        replace_child(model, nb.parent, b, q);
        replace_child(model, nq.parent, -2, b);
        std::swap(nq.parent, nb.parent);
    }
    model->block_leader[nq.block] = q;
}

// Moves q, about to weigh one more, to the block its new weight puts it in.
void promote(fgk_model* model, int q)
{
    const uint64_t weight = model->nodes[q].weight;
    const int left = left_of(model, q);
    const int right = right_of(model, q);
    const bool right_is_next =
        right >= 0 && right != model->root && model->nodes[right].weight == weight + 1;
    const node& nq = model->nodes[q];
    if (model->zero >= 0 && nq.left == model->zero && left == nq.right) {
        if (!right_is_next) return;
        const int block = model->nodes[right].block;
        leave_block(model, q);
        leave_block(model, left);
        join_block(model, q, block);
        join_block(model, left, block);
        return;
    }
    if ((model->zero >= 0 && left == model->zero) || (model->zero < 0 && left < 0)) return;
    const int block = nq.block;
    if (left >= 0 && model->nodes[left].block == block) model->block_leader[block] = left;
    leave_block(model, q);
    if (right_is_next) {
        join_block(model, q, model->nodes[right].block);
    } else {
        give_own_block(model, q);
    }
}

void update(fgk_model* model, uint8_t symbol)
{
    int q = model->leaf_of[symbol];
    if (q < 0) {
        for (size_t i = 0; i < model->unseen.size(); ++i)
            if (model->unseen[i] == symbol) {
                model->unseen.erase(model->unseen.begin() + static_cast<long>(i));
                break;
            }
        q = model->unseen.empty() ? introduce_last(model, symbol) : introduce(model, symbol);
    }
    while (q != model->root) {
        if (model->nodes[q].weight > 0) {
            const int leader = model->block_leader[model->nodes[q].block];
            if (leader != q && leader != model->nodes[q].parent) exchange(model, q, leader);
            promote(model, q);
        }
        model->nodes[q].weight++;
        q = model->nodes[q].parent;
    }
    model->nodes[q].weight++;
}

unsigned bits_for(size_t count)
{
    unsigned bits = 0;
    while ((size_t{1} << bits) < count) ++bits;
    return bits;
}

int read_unseen(fgk_model* model, secondary_bits* bits, uint8_t* symbol)
{
    const size_t count = model->unseen.size();
    unsigned index = 0;
    if (count > 1 && !read_bits(bits, bits_for(count), &index)) return 0;
    if (index >= count) return 0;
    *symbol = model->unseen[index];
    return 1;
}

int read_symbol(fgk_model* model, secondary_bits* bits, uint8_t* symbol)
{
    int n = model->root;
    while (model->nodes[n].left >= 0) {
        unsigned bit;
        if (!read_bit(bits, &bit)) return 0;
        n = bit ? model->nodes[n].right : model->nodes[n].left;
    }
    if (n == model->zero) return read_unseen(model, bits, symbol);
    *symbol = static_cast<uint8_t>(model->nodes[n].symbol);
    return 1;
}

}  // namespace

void fgk_begin(fgk_model* model)
{
    *model = {};
    model->nodes.reserve(2 * 256);
    model->unseen.resize(256);
    for (int value = 0; value < 256; ++value) {
        model->unseen[value] = static_cast<uint8_t>(value);
        model->leaf_of[value] = -1;
    }
    model->zero = add_node(model, -1, -1);
    model->root = model->zero;
    model->line.push_back(model->zero);
}

const char* fgk_decode(fgk_model* model, const uint8_t* payload, size_t payload_size, uint8_t* out,
                       size_t out_size)
{
    secondary_bits bits = {payload, payload_size, 0, 0};
    for (size_t i = 0; i < out_size; ++i) {
        if (!read_symbol(model, &bits, &out[i])) return "an FGK section does not decode";
        update(model, out[i]);
    }
    if (!ends_cleanly(&bits)) return "an FGK section has bytes past its stated size";
    return nullptr;
}

void fgk_absorb(fgk_model* model, const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i) update(model, bytes[i]);
}
