// The checksum plan of a checked run.
#include "frontend/checksum_plan.h"

#include <cstdlib>

#include "engine/checksum.h"
#include "engine/ips_head.h"

namespace {

constexpr uint64_t DEFERRED_FROM = uint64_t{4} << 10;
constexpr uint32_t DEFERRED_LIMIT = uint32_t{1} << 17;
// The plan finds the stretches it defers where the patch's verdict noted its long ones.
static_assert(DEFERRED_FROM >= BPS_LONG_STRETCH, "deferred stretches are long ones");

// The forms an IPS run may place its records for, in the order of the check's tail starts.
constexpr input_match TAIL_FORMS[3] = {INPUT_IS_BASE, INPUT_HAS_EXTRA_HEADER, INPUT_LACKS_HEADER};

// Where the check must cut the input for an IPS run that cuts its output: at the cut, for each way
// the run may place the records (the output is the input's own bytes up to there).
constexpr uint32_t IPS_CUT_POINTS = 3;

// Room for the cut points at first, before the walk tells how many there are; it doubles as needed.
constexpr uint32_t FIRST_CUT_ROOM = 64;

int ascending(const void* first, const void* second)
{
    const uint64_t a = *static_cast<const uint64_t*>(first);
    const uint64_t b = *static_cast<const uint64_t*>(second);
    return a < b ? -1 : a > b ? 1 : 0;
}

// Makes room for at least count cut points in plan->cuts, doubling; 0 when there is none.
int hold_cuts(checksum_plan* plan, uint32_t* room, uint64_t count)
{
    if (count <= *room) return 1;
    uint64_t grown = *room != 0 ? *room : FIRST_CUT_ROOM;
    while (grown < count) grown *= 2;
    if (grown > UINT32_MAX / 2 || grown > SIZE_MAX / sizeof(uint64_t)) return 0;
    void* cuts = realloc(plan->cuts.cuts, static_cast<size_t>(grown) * sizeof(uint64_t));
    if (!cuts) return 0;
    plan->cuts.cuts = static_cast<uint64_t*>(cuts);
    *room = static_cast<uint32_t>(grown);
    return 1;
}

// The cut points gathered as the patch's long source stretches are walked.
struct stretch_cuts {
    checksum_plan* plan;
    uint32_t* room;
    uint32_t count;
};

int note_stretch(void* context, uint64_t from, uint64_t length)
{
    stretch_cuts* gathered = static_cast<stretch_cuts*>(context);
    checksum_plan* plan = gathered->plan;
    if (!hold_cuts(plan, gathered->room, uint64_t{gathered->count} + 2 + INPUT_OWN_CUTS)) return 0;
    plan->cuts.cuts[gathered->count] = plan->start + from;
    plan->cuts.cuts[gathered->count + 1] = plan->start + from + length;
    gathered->count += 2;
    return 1;
}

// The ends of a front-to-back run's long stretches of the source, the source starting at the
// plan's start, in one walk over the actions that hold them, sorted and made distinct; how many
// stretches there were, or -1 when memory ran out.
int64_t long_stretch_cuts(const patch_summary& summary, checksum_plan* plan, uint32_t* room)
{
    stretch_cuts gathered = {plan, room, 0};
    if (!visit_long_source_stretches(summary, plan->pieces.deferred_from, &gathered, note_stretch))
        return -1;
    const uint32_t count = gathered.count;
    uint64_t* cuts = plan->cuts.cuts;
    uint32_t distinct = 0;
    if (count != 0) {
        qsort(cuts, count, sizeof *cuts, ascending);
        distinct = 1;
        for (uint32_t i = 1; i < count; ++i)
            if (cuts[i] != cuts[distinct - 1]) cuts[distinct++] = cuts[i];
    }
    plan->cuts.count = distinct;
    return count / 2;
}

uint32_t ips_cut_points(const checked_patch& checked, uint64_t* cuts)
{
    const input_match forms[IPS_CUT_POINTS] = {INPUT_LACKS_HEADER, INPUT_IS_BASE,
                                               INPUT_HAS_EXTRA_HEADER};
    uint32_t count = 0;
    for (const input_match form : forms) {
        const uint64_t cut = output_cut(checked, form);
        if (cut != 0 && (count == 0 || cut > cuts[count - 1])) cuts[count++] = cut;
    }
    return count;
}

// The cut points and the room for them; the number of BPS stretches left to the check, or -1 when
// memory ran out.
int64_t plan_cuts(const checked_patch& checked, input_match form, checksum_plan* plan)
{
    uint32_t room = 0;
    if (!hold_cuts(plan, &room, IPS_CUT_POINTS + INPUT_OWN_CUTS)) return -1;
    if (checked.front_to_back)
        return form != INPUT_IS_OTHER ? long_stretch_cuts(checked.summary, plan, &room) : 0;
    if (checked.ips_cut != NO_CUT) plan->cuts.count = ips_cut_points(checked, plan->cuts.cuts);
    return 0;
}

// A BPS target's CRC-32 from its pieces: the run's own, and the source's stretches the check took.
uint32_t joined_target_crc(const bps_crc_pieces& pieces, const input_measure_job& job,
                           uint64_t start)
{
    uint32_t crc = 0;
    for (uint32_t i = 0; i < pieces.count; ++i) {
        const bps_crc_piece& piece = pieces.pieces[i];
        const uint64_t from = start + piece.from;
        const uint32_t piece_crc =
            piece.deferred ? measured_crc(job, from, from + piece.length) : piece.crc;
        crc = crc32_joined(crc, piece_crc, piece.length);
    }
    return crc;
}

uint32_t tail_of(input_match form)
{
    return form == INPUT_HAS_EXTRA_HEADER ? 1 : form == INPUT_LACKS_HEADER ? 2 : 0;
}

}  // namespace

ips_verdict judge_with_cut(const embedded_patch& patch, uint64_t cut)
{
    ips_verdict verdict = judge_ips_patch({patch.data, patch.size, 0});
    if (cut < verdict.reach) verdict.reach = static_cast<uint32_t>(cut);
    return verdict;
}

ips_verdict ips_verdict_with_cut(const embedded_patch& patch, const patch_summary& summary,
                                 uint64_t cut)
{
    if (summary.format != FORMAT_IPS) return judge_with_cut(patch, cut);
    ips_verdict verdict = summary.ips;
    if (cut < verdict.reach) verdict.reach = static_cast<uint32_t>(cut);
    return verdict;
}

ips_layout layout_for(const ips_verdict& verdict, input_match match)
{
    const int64_t shift = match == INPUT_HAS_EXTRA_HEADER ? int64_t{COPIER_HEADER_SIZE}
                          : match == INPUT_LACKS_HEADER   ? -int64_t{COPIER_HEADER_SIZE}
                                                          : 0;
    const uint64_t head = ips_head_size(verdict.reach, shift);
    const uint64_t checked_from = checked_part_start(match);
    return {shift, head, checked_from, head > checked_from ? head : checked_from};
}

uint64_t output_cut(const checked_patch& checked, input_match match)
{
    const uint64_t cut = checked.ips_cut;
    if (cut == NO_CUT) return NO_CUT;
    if (match == INPUT_HAS_EXTRA_HEADER)
        return cut < NO_CUT - COPIER_HEADER_SIZE ? cut + COPIER_HEADER_SIZE : NO_CUT;
    if (match == INPUT_LACKS_HEADER) return cut > COPIER_HEADER_SIZE ? cut - COPIER_HEADER_SIZE : 0;
    return cut;
}

uint64_t deferred_from(uint64_t source_size)
{
    uint64_t from = DEFERRED_FROM;
    while (source_size / from > DEFERRED_LIMIT) from *= 2;
    return from;
}

int make_checksum_plan(const checked_patch& checked, input_match form, checksum_plan* plan)
{
    *plan = {};
    plan->front_to_back = checked.front_to_back;
    plan->form = form;
    plan->start = checked_part_start(form);
    plan->tail_cut = !checked.front_to_back && checked.ips_cut != NO_CUT;
    for (int i = 0; i < 3 && !checked.front_to_back; ++i)
        plan->tail_starts[i] = layout_for(checked.ips, TAIL_FORMS[i]).tail_start;
    plan->pieces.deferred_from = deferred_from(checked.record.base_size);

    // A run writes an own piece before each stretch it leaves out, and one after the last.
    const int64_t stretches = plan_cuts(checked, form, plan);
    const uint64_t piece_count = stretches >= 0 ? static_cast<uint64_t>(stretches) * 2 + 1 : 0;
    if (piece_count != 0 && piece_count <= SIZE_MAX / sizeof(bps_crc_piece)) {
        plan->cuts.crcs = static_cast<uint32_t*>(
            malloc((size_t{plan->cuts.count} + INPUT_OWN_CUTS + 1) * sizeof(uint32_t)));
        plan->pieces.pieces = static_cast<bps_crc_piece*>(
            malloc(static_cast<size_t>(piece_count) * sizeof(bps_crc_piece)));
        if (plan->cuts.crcs && plan->pieces.pieces) return 1;
    }
    release_checksum_plan(plan);
    return 0;
}

void release_checksum_plan(checksum_plan* plan)
{
    free(plan->cuts.cuts);
    free(plan->cuts.crcs);
    free(plan->pieces.pieces);
    plan->cuts = {nullptr, nullptr, 0};
    plan->pieces.pieces = nullptr;
    plan->pieces.count = 0;
}

input_measure_job measure_job_for(const checksum_plan& plan, const char* input_name, intptr_t input)
{
    input_measure_job job = {};
    job.input_name = input_name;
    job.input = input;
    for (int i = 0; i < 3; ++i) job.tail_starts[i] = plan.tail_starts[i];
    job.pieces = plan.cuts;
    job.result = input_measure_job::MEASURED;
    return job;
}

uint32_t joined_output_crc(const checksum_plan& plan, const input_measure_job& job,
                           uint32_t built_crc, uint64_t built_size)
{
    if (plan.front_to_back) return joined_target_crc(plan.pieces, job, plan.start);
    const uint32_t tail = tail_of(plan.form);
    const uint64_t tail_start = plan.tail_starts[tail];
    const uint64_t tail_length = built_size > tail_start ? built_size - tail_start : 0;
    if (tail_length == 0) return built_crc;
    // A cut output ends at a cut point of the check, not at the input's end.
    const uint32_t tail_crc =
        plan.tail_cut ? measured_crc(job, tail_start, built_size) : job.tail_crcs[tail];
    return crc32_joined(built_crc, tail_crc, tail_length);
}
