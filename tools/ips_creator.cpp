// IPS from the bytes that differ.
#include "tools/ips_creator.h"

#include "engine/ips_format.h"

namespace {

constexpr uint64_t LONGEST_RECORD = 0xFFFF;
constexpr uint64_t RECORD_HEADER_SIZE = IPS_OFFSET_SIZE + IPS_LENGTH_SIZE;
constexpr uint64_t RUN_RECORD_SIZE = RECORD_HEADER_SIZE + IPS_RUN_COUNT_SIZE + IPS_RUN_VALUE_SIZE;

void put_big_endian(std::vector<uint8_t>* out, uint64_t value, int size)
{
    for (int i = size - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct ips_writer {
    const uint8_t* target;
    std::vector<uint8_t>* patch;
};

// A data record of target's bytes from offset on. One that would start at the end marker's offset
// starts a byte earlier, rewriting that byte with the target's own.
void put_data(const ips_writer& out, uint64_t offset, uint64_t length)
{
    while (length > 0) {
        if (offset == IPS_END_MARKER) {
            --offset;
            ++length;
        }
        const uint64_t piece = length < LONGEST_RECORD ? length : LONGEST_RECORD;
        put_big_endian(out.patch, offset, IPS_OFFSET_SIZE);
        put_big_endian(out.patch, piece, IPS_LENGTH_SIZE);
        out.patch->insert(out.patch->end(), out.target + offset, out.target + offset + piece);
        offset += piece;
        length -= piece;
    }
}

void put_run(const ips_writer& out, uint64_t offset, uint64_t count)
{
    while (count > 0) {
        if (offset == IPS_END_MARKER) {  // a data record a byte earlier takes the run's first byte
            put_data(out, offset - 1, 2);
            offset += 1;
            count -= 1;
            continue;
        }
        const uint64_t piece = count < LONGEST_RECORD ? count : LONGEST_RECORD;
        put_big_endian(out.patch, offset, IPS_OFFSET_SIZE);
        put_big_endian(out.patch, 0, IPS_LENGTH_SIZE);
        put_big_endian(out.patch, piece, IPS_RUN_COUNT_SIZE);
        out.patch->push_back(out.target[offset]);
        offset += piece;
        count -= piece;
    }
}

// Writes the stretch [first, end) of changed bytes: fills long enough to pay for a run record
// (and for the data record that resumes after one) as runs, the rest as data.
void put_stretch(const ips_writer& out, uint64_t first, uint64_t end)
{
    uint64_t data_start = first;
    uint64_t at = first;
    while (at < end) {
        uint64_t run = 1;
        while (at + run < end && out.target[at + run] == out.target[at]) ++run;
        const uint64_t worth = RUN_RECORD_SIZE + (at + run < end ? RECORD_HEADER_SIZE : 0);
        if (run > worth) {
            put_data(out, data_start, at - data_start);
            put_run(out, at, run);
            data_start = at + run;
        }
        at += run;
    }
    put_data(out, data_start, end - data_start);
}

bool differs(const uint8_t* source, uint64_t source_size, const uint8_t* target, uint64_t at)
{
    return at >= source_size || source[at] != target[at];
}

}  // namespace

const char* create_ips_patch(const uint8_t* source, uint64_t source_size, const uint8_t* target,
                             uint64_t target_size, std::vector<uint8_t>* patch)
{
    if (target_size > IPS_LARGEST_RESULT)
        return "the result is larger than the 16 MiB an IPS patch can reach (a .bps name makes "
               "BPS)";
    if (target_size < source_size && target_size >= IPS_LARGEST_RESULT)
        return "the result is shorter than the original and 16 MiB or more, which the IPS size "
               "after the end marker cannot say (a .bps name makes BPS)";
    patch->assign(IPS_HEADER, IPS_HEADER + IPS_HEADER_SIZE);
    const ips_writer out = {target, patch};
    uint64_t at = 0;
    while (at < target_size) {
        if (!differs(source, source_size, target, at)) {
            ++at;
            continue;
        }
        // A stretch goes on over unchanged gaps shorter than a record header, which cost less
        // rewritten than a new record would.
        const uint64_t first = at;
        uint64_t end = at + 1;
        for (uint64_t probe = end; probe < target_size && probe - end <= RECORD_HEADER_SIZE;
             ++probe)
            if (differs(source, source_size, target, probe)) end = probe + 1;
        put_stretch(out, first, end);
        at = end;
    }
    patch->insert(patch->end(), {'E', 'O', 'F'});
    if (target_size < source_size) put_big_endian(patch, target_size, 3);
    return nullptr;
}
