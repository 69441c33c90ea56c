// tarnfix: makes self-patching files from an IPS patch, and inspects and unpacks them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "engine/bps_format.h"
#include "engine/ips_format.h"
#include "engine/patch_format.h"
#include "engine/payload_envelope.h"
#include "platform/platform.h"
#include "tools/base_file.h"
#include "tools/builder_files.h"
#include "tools/converted_patch.h"
#include "tools/payload_packing.h"
#include "tools/output_stem.h"
#include "frontend/progress_line.h"
#include "tools/bps_creator.h"
#include "tools/ips_creator.h"
#include "tools/self_patching_file.h"
#include "tools/stub_platform.h"
#include "tools/web_page.h"

namespace {

const char* const USAGE =
    "Usage: tarnfix make [--for PLATFORM|--stub STUB] [--comment TEXT] [--base FILE] [--force]\n"
    "                    -o OUTPUT PATCH\n"
    "       tarnfix make [--for PLATFORM|--stub STUB] [--comment TEXT] [--metadata TEXT]\n"
    "                    --base ORIGINAL --target MODIFIED -o OUTPUT\n"
    "       tarnfix diff [--metadata TEXT] ORIGINAL MODIFIED -o PATCH\n"
    "       tarnfix info FILE\n"
    "       tarnfix extract FILE -o PATCH\n"
    "       tarnfix --help | --version\n";

const char* const HELP =
    "\n"
    "Turns a patch (IPS or BPS; UPS, PPF or VCDIFF converted against --base), or an\n"
    "original and a modified file, into a self-patching file: a small program that a\n"
    "player runs with the file to patch as its argument. It copies that file beside itself\n"
    "under its own name with the file's extension, patches the copy, and never touches the\n"
    "original.\n"
    "\n"
    "Commands:\n"
    "  make     write OUTPUT: the stub with PATCH and the comment inside, made executable.\n"
    "           --for PLATFORM  the installed stub for PLATFORM (default: tarnfix's own);\n"
    "                           --for web writes a self-patching web page (HTML)\n"
    "           --stub STUB     the stub to use instead; a self-patching file works too, its\n"
    "                           comment and patch replaced\n"
    "           --comment TEXT  shown to the player after the banner (67 bytes at most,\n"
    "                           each '%' counting twice)\n"
    "           --base FILE     the clean file PATCH was made for: the stub then patches\n"
    "                           only that file, and checks its own result. Needed for\n"
    "                           UPS, PPF and VCDIFF, which are converted against it to BPS\n"
    "           --force         embed PATCH even when a stub would refuse it\n"
    "           --name STEM     name the player's output STEM plus the input's extension,\n"
    "                           whatever OUTPUT is called\n"
    "           --target FILE   make the patch from --base to FILE (BPS) and embed it\n"
    "  diff     write the patch that turns ORIGINAL into MODIFIED to PATCH: BPS, or IPS\n"
    "           when PATCH ends in .ips and the result fits IPS (16 MiB at most)\n"
    "           --metadata TEXT the BPS patch's metadata (empty without it)\n"
    "  info     show a self-patching file's platform, comment and what its patch does\n"
    "  extract  write the patch a self-patching file carries to PATCH\n";

int report(const std::string& file, const std::string& reason)
{
    fprintf(stderr, "tarnfix: %s: %s\n", file.c_str(), reason.c_str());
    return 1;
}

// Reads a whole patch, refusing one larger than a stub carries before reading a byte of it; empty
// or the reason it could not.
std::string read_patch(const std::string& path, bytes* patch)
{
    input_file file;
    if (std::string problem = file.open(path); !problem.empty()) return problem;
    if (file.size() > UINT32_MAX)
        return std::to_string(file.size()) + " bytes: larger than 4 GiB, which a stub cannot carry";
    return file.read(0, static_cast<size_t>(file.size()), patch);
}

// The folder of the running builder with its closing separator; empty when unknown.
std::string own_folder()
{
    char own[4096];
    if (!platform_own_executable_path(own, sizeof own)) return std::string();
    std::string path(own);
    size_t cut = path.find_last_of(platform_path_separators());
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The stub for platform: the installed one, PREFIX/lib/tarnfix/stubs/PLATFORM/ for a builder in
// PREFIX/bin/, else for the builder's own platform the one beside it, as in the build folder.
// When neither is there, empty, with *looked_in naming the places.
std::string find_stub(const std::string& platform, const std::string& stub_name,
                      std::string* looked_in)
{
    const std::string folder = own_folder();
    const std::string separator(1, platform_path_separators()[0]);
    const std::string installed = folder + ".." + separator + "lib" + separator + "tarnfix" +
                                  separator + "stubs" + separator + platform + separator +
                                  stub_name;
    if (looked_in) *looked_in = installed;
    if (platform_is_regular_file(installed.c_str())) return installed;
    if (platform != TARNFIX_PLATFORM) return std::string();
    const std::string beside = folder + stub_name;
    if (looked_in) *looked_in += " or " + beside;
    return platform_is_regular_file(beside.c_str()) ? beside : std::string();
}

std::string own_stub_name()
{
    return std::string("tarnfix-stub") + platform_executable_suffix();
}

// The names --for takes, for a message.
std::string platform_names()
{
    std::string names;
    size_t count = 0;
    const stub_platform* platforms = stub_platforms(&count);
    for (size_t i = 0; i < count; ++i) names += std::string(i ? ", " : "") + platforms[i].name;
    return names;
}

// The platforms this builder finds a stub for, its own marked as the default.
std::string platforms_with_stubs()
{
    std::string list;
    size_t count = 0;
    const stub_platform* platforms = stub_platforms(&count);
    bool own_known = false;
    for (size_t i = 0; i < count; ++i) {
        const bool own = platforms[i].name == std::string(TARNFIX_PLATFORM);
        own_known = own_known || own;
        if (find_stub(platforms[i].name, platforms[i].stub_name, nullptr).empty()) continue;
        list += std::string(list.empty() ? "" : ", ") + platforms[i].name +
                (own ? " (the default)" : "");
    }
    if (!own_known && !find_stub(TARNFIX_PLATFORM, own_stub_name(), nullptr).empty())
        list += std::string(list.empty() ? "" : ", ") + TARNFIX_PLATFORM + " (the default)";
    return list.empty() ? "none (--stub names one)" : list;
}

// Opens a stub or self-patching file, finds its layout and reads its head (up to its data offset);
// an error was reported when false.
bool load_image(const std::string& path, input_file* file, stub_layout* layout, bytes* head)
{
    std::string problem = file->open(path);
    if (problem.empty()) problem = read_image_head(*file, layout, head);
    if (!problem.empty()) report(path, problem);
    return problem.empty();
}

// The patch a self-patching file carries, read from it; an error was reported when false.
bool load_carried_patch(const std::string& path, const input_file& file, const stub_layout& layout,
                        const bytes& head, bytes* patch)
{
    uint32_t size = 0;
    if (const char* problem = carried_patch_extent(file.size(), head, layout, &size)) {
        report(path, problem);
        return false;
    }
    const std::string problem = file.read(layout.data_offset, size, patch);
    if (!problem.empty()) report(path, problem);
    return problem.empty();
}

// Sums up a patch the builder holds; patches over 4 GiB were refused before.
patch_summary summarize(const bytes& patch)
{
    return summarize_patch(patch.data(), static_cast<uint32_t>(patch.size()));
}

// The IPS verdict of a patch as a stub reads it: a stub runs bytes of a format it does not apply
// (embedded by force) as IPS, and refuses them there.
ips_verdict read_as_ips(const bytes& patch, const patch_summary& summary)
{
    if (summary.format == FORMAT_IPS) return summary.ips;
    return judge_ips_patch({patch.data(), static_cast<uint32_t>(patch.size()), 0});
}

// What is wrong with a patch in the builder's words, by its format's own problem code, and where.
std::string describe_problem(patch_format format, uint32_t problem, uint32_t position)
{
    const char* words =
        format == FORMAT_BPS   ? describe_bps_problem(static_cast<bps_problem>(problem))
        : format == FORMAT_IPS ? describe_ips_ending(static_cast<ips_ending>(problem))
                               : nullptr;
    if (!words) return std::string("not a ") + patch_format_name(format) + " patch a stub applies";
    return std::string(words) + " at byte " + std::to_string(position);
}

std::string describe_problem(const patch_summary& summary)
{
    return describe_problem(summary.format, summary.problem, summary.problem_pos);
}

std::string describe_problem(const ips_verdict& verdict)
{
    return describe_problem(FORMAT_IPS, verdict.ending, verdict.problem_position);
}

// What an IPS patch does, for info; a patch of another format or of none was embedded by force,
// and a stub reads it as IPS; cuts tells that the file records the cut its tail gives.
void print_ips_summary(const bytes& patch, const patch_summary& summary, bool cuts)
{
    const ips_verdict verdict = read_as_ips(patch, summary);
    if (summary.format == FORMAT_IPS)
        printf("format: IPS\n");
    else
        printf("format: %s (a stub reads it as IPS)\n", patch_format_name(summary.format));
    printf("patch size: %zu bytes\n", patch.size());
    printf("data records: %u\n", verdict.data_records);
    printf("run records: %u\n", verdict.run_records);
    if (verdict.whole_reach > 0)
        printf("highest offset written: 0x%06X\n", verdict.whole_reach - 1);
    else
        printf("highest offset written: none\n");
    if (ips_patch_complete(verdict))
        printf("complete: yes\n");
    else
        printf("complete: no (%s)\n", describe_problem(verdict).c_str());
    if (ips_patch_complete(verdict) && verdict.bytes_after_end > 0 && !cuts)
        printf("bytes after the end marker: %u (ignored)\n", verdict.bytes_after_end);
}

// What a BPS patch records, for info: its sizes, its checksums and its metadata.
void print_bps_summary(const bytes& patch, const patch_summary& summary)
{
    printf("format: %s\n", patch_format_name(summary.format));
    printf("patch size: %zu bytes\n", patch.size());
    if (summary.carries_sizes) {
        printf("source: %llu bytes, CRC32 %08X\n",
               static_cast<unsigned long long>(summary.source_size), summary.source_crc);
        printf("target: %llu bytes, CRC32 %08X\n",
               static_cast<unsigned long long>(summary.target_size), summary.target_crc);
        printf("patch CRC32: %08X\n", summary.patch_crc);
        const bps_patch& header = summary.bps.patch;
        const std::string metadata(patch.begin() + header.metadata_pos,
                                   patch.begin() + header.metadata_pos + header.metadata_size);
        printf("metadata: %s\n",
               metadata.empty() ? "none" : escape_control_bytes(metadata).c_str());
    }
    if (summary.sound)
        printf("actions: %llu\ncomplete: yes\n",
               static_cast<unsigned long long>(summary.bps.actions));
    else
        printf("complete: no (%s)\n", describe_problem(summary).c_str());
}

// Options of one command: the flags it allows are checked by the command.
struct command_line {
    std::string output;
    std::string stub;
    std::string comment;
    std::string platform;
    bool force = false;
    std::string base;
    std::string name;
    bool has_name = false;
    std::string target;
    std::string metadata;
    bool has_output = false, has_stub = false, has_comment = false, has_base = false;
    bool has_platform = false, has_target = false, has_metadata = false;
    std::vector<std::string> operands;
};

// Splits the words after the command into options and operands; an error was reported when false.
bool parse_options(int argc, char** argv, int first, command_line* line)
{
    bool options_end = false;
    for (int i = first; i < argc; ++i) {
        std::string word = argv[i];
        if (options_end || word.empty() || word[0] != '-' || word == "-") {
            line->operands.push_back(word);
            continue;
        }
        if (word == "--") {
            options_end = true;
            continue;
        }
        if (word == "--force") {
            line->force = true;
            continue;
        }
        std::string name = word;
        std::string value;
        bool has_value = false;
        size_t equals = word.find('=');
        if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
            has_value = true;
        }
        std::string* target = nullptr;
        bool* seen = nullptr;
        if (name == "-o" || name == "--output")
            target = &line->output, seen = &line->has_output;
        else if (name == "--stub")
            target = &line->stub, seen = &line->has_stub;
        else if (name == "--comment")
            target = &line->comment, seen = &line->has_comment;
        else if (name == "--base")
            target = &line->base, seen = &line->has_base;
        else if (name == "--for")
            target = &line->platform, seen = &line->has_platform;
        else if (name == "--name")
            target = &line->name, seen = &line->has_name;
        else if (name == "--target")
            target = &line->target, seen = &line->has_target;
        else if (name == "--metadata")
            target = &line->metadata, seen = &line->has_metadata;
        if (!target) {
            fprintf(stderr, "tarnfix: unknown option %s\n%s", word.c_str(), USAGE);
            return false;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                fprintf(stderr, "tarnfix: %s needs a value\n%s", name.c_str(), USAGE);
                return false;
            }
            value = argv[++i];
        }
        *target = value;
        *seen = true;
    }
    return true;
}

// The web page template: the installed one, PREFIX/lib/tarnfix/stubs/web/, else the one beside
// the builder, as in the build folder. When neither is there, empty, with *looked_in naming both.
std::string find_web_template(std::string* looked_in)
{
    const std::string folder = own_folder();
    const std::string separator(1, platform_path_separators()[0]);
    const std::string installed = folder + ".." + separator + "lib" + separator + "tarnfix" +
                                  separator + "stubs" + separator + "web" + separator +
                                  WEB_TEMPLATE_NAME;
    const std::string beside = folder + WEB_TEMPLATE_NAME;
    *looked_in = installed + " or " + beside;
    if (platform_is_regular_file(installed.c_str())) return installed;
    return platform_is_regular_file(beside.c_str()) ? beside : std::string();
}

// The base record, when --base gives one; an error was reported when false.
bool record_base(const command_line& line, const bytes& patch, base_record* record)
{
    bool unchanged = false;
    if (const std::string problem = record_base_file(line.base, patch, record, &unchanged);
        !problem.empty()) {
        report(line.base, problem);
        return false;
    }
    if (unchanged)
        fprintf(stderr, "tarnfix: %s: warning: the patch leaves this file unchanged\n",
                line.base.c_str());
    return true;
}

// Writes a self-patching web page: the template with the patch, the comment and the base record.
// Writes the page that carries area (the payload as a stub would carry it) and the base record.
int make_web_page(const command_line& line, const std::string& encoded_comment, const bytes& area,
                  const base_record* record)
{
    std::string looked_in;
    const std::string template_path = find_web_template(&looked_in);
    if (template_path.empty())
        return report("web", "no page template installed: not at " + looked_in +
                                 " (a build where emscripten and Node.js are installed makes it)");
    bytes file;
    if (const std::string problem = read_patch(template_path, &file); !problem.empty())
        return report(template_path, problem);
    std::string page;
    if (const char* problem = build_web_page(std::string(file.begin(), file.end()), encoded_comment,
                                             area, record, &page))
        return report(template_path, problem);
    if (const std::string problem = write_whole_output(
            line.output, reinterpret_cast<const uint8_t*>(page.data()), page.size(), false);
        !problem.empty())
        return report(line.output, problem);
    return 0;
}

int usage_error(const char* what)
{
    fprintf(stderr, "tarnfix: %s\n%s", what, USAGE);
    return 2;
}

// Sizes past this are more than any console's storage or disc holds: a target that large is
// far more likely a mistake than a game.
constexpr uint64_t LARGEST_LIKELY_TARGET = uint64_t{64} << 30;

// A size in the largest binary unit it reaches, for a person to read ("80 GiB", "16 EiB").
std::string size_in_words(uint64_t size)
{
    const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t unit = 0;
    while (unit + 1 < sizeof units / sizeof units[0] && size >> (10 * (unit + 1)) > 0) ++unit;
    return std::to_string(size >> (10 * unit)) + " " + units[unit];
}

// Checks a BPS patch as a stub will run it; an error was reported when false.
bool check_bps_patch(const std::string& patch_path, const patch_summary& summary,
                     const command_line& line)
{
    if (!summary.sound) {
        report(patch_path, "not a sound BPS patch: " + describe_problem(summary));
        return false;
    }
    if (line.has_base) {
        report(line.base, "a BPS patch records its source itself: --base is for IPS");
        return false;
    }
    const uint64_t target = summary.target_size;
    if (target > LARGEST_LIKELY_TARGET)
        fprintf(stderr,
                "tarnfix: %s: warning: it makes a file of %s (%llu bytes), far larger than "
                "anything a console or disc holds\n",
                patch_path.c_str(), size_in_words(target).c_str(),
                static_cast<unsigned long long>(target));
    return true;
}

// Checks an IPS patch as a stub will read it, or bytes of no known format, which are refused as a
// stub would refuse them; an error was reported when false.
bool check_ips_patch(const std::string& patch_path, const bytes& patch,
                     const patch_summary& summary, bool force)
{
    const bool known_format = summary.format != FORMAT_UNKNOWN;
    const ips_verdict verdict = read_as_ips(patch, summary);
    if (!ips_patch_complete(verdict) && !force) {
        // --force is offered only for an IPS patch a stub would stop in; other bytes are no patch.
        const std::string refusal = "a stub would refuse this patch: " + describe_problem(verdict);
        report(
            patch_path,
            known_format
                ? refusal + " (--force embeds it as it is)"
                : "not a patch of a format tarnfix knows (IPS, BPS, VCDIFF, UPS, PPF): " + refusal);
        return false;
    }
    // Exactly three bytes after the marker give the result's size: the file records that cut.
    const patch_cursor whole = {patch.data(), static_cast<uint32_t>(patch.size()), 0};
    uint32_t cut_size = 0;
    if (ips_patch_complete(verdict) && verdict.bytes_after_end > 0 &&
        !ips_truncation(whole, verdict, &cut_size))
        fprintf(stderr, "tarnfix: %s: warning: %u bytes after the end marker are ignored\n",
                patch_path.c_str(), verdict.bytes_after_end);
    return true;
}

// Checks the patch by its format; an error was reported when false.
bool check_patch(const std::string& patch_path, const bytes& patch, const patch_summary& summary,
                 const command_line& line)
{
    if (summary.application == APPLIED_FRONT_TO_BACK)
        return check_bps_patch(patch_path, summary, line);
    if (summary.application == APPLIED_OVER_COPY || summary.format == FORMAT_UNKNOWN)
        return check_ips_patch(patch_path, patch, summary, line.force);
    report(patch_path, std::string("a ") + patch_format_name(summary.format) +
                           " patch: tarnfix makes files from IPS and BPS patches only");
    return false;
}

// The stub make is to use: --stub's, or the installed one of --for's platform or the builder's
// own; empty, with an error reported, when there is none.
std::string chosen_stub(const command_line& line, const stub_platform* platform)
{
    if (line.has_stub) return line.stub;
    const std::string name = platform ? platform->name : TARNFIX_PLATFORM;
    std::string looked_in;
    const std::string found =
        find_stub(name, platform ? platform->stub_name : own_stub_name(), &looked_in);
    if (found.empty())
        report(name, "no stub installed: not at " + looked_in + " (--stub names one)");
    return found;
}

// Reads the stub's own part and checks that it is a whole program of the platform asked for; an
// error was reported when false.
bool load_stub(const std::string& stub_path, const stub_platform* platform, bytes* stub_head,
               stub_layout* layout)
{
    input_file file;
    if (!load_image(stub_path, &file, layout, stub_head)) return false;
    const size_t program_size = std::min<size_t>(stub_head->size(), layout->size_offset);
    if (const char* problem = check_whole_executable(stub_head->data(), program_size)) {
        report(stub_path, std::string("not a whole program (") + problem +
                              "): a file made from it would not start");
        return false;
    }
    if (platform && identify_stub_platform(stub_head->data(), stub_head->size()) != platform) {
        report(stub_path, std::string("not a stub for ") + platform->name);
        return false;
    }
    return true;
}

// The payload make carries, and what its envelope and base record say of it.
struct made_payload {
    bytes payload;
    payload_envelope envelope = {};
    bool converted = false;
    base_record record = {};  // of a converted patch
};

// Converts a patch of a format a stub does not apply against the base into BPS; false after
// saying why not.
bool convert_payload(const command_line& line, const std::string& patch_path, patch_format format,
                     const bytes& patch, made_payload* made)
{
    const std::string name = patch_format_name(format);
    if (!line.has_base) {
        report(patch_path, "a " + name +
                               " patch is converted against the file it is for: give that file "
                               "with --base");
        return false;
    }
    const std::string problem =
        convert_to_bps(line.base, format, patch, &made->payload, &made->record);
    if (!problem.empty()) {
        // What went wrong in reading the base is the base's; anything else is the patch's.
        report(problem.rfind("the base", 0) == 0 ? line.base : patch_path, problem);
        return false;
    }
    // The stub will judge the BPS as it judges any: it must pass here first.
    if (made->payload.size() > UINT32_MAX) {
        report(patch_path, "larger than 4 GiB once converted, which a stub cannot carry");
        return false;
    }
    const patch_summary converted = summarize(made->payload);
    if (converted.format != FORMAT_BPS || !converted.sound) {
        report(patch_path, "its conversion to BPS is not sound: " + describe_problem(converted));
        return false;
    }
    made->converted = true;
    snprintf(made->envelope.source_format, sizeof made->envelope.source_format, "%s", name.c_str());
    return true;
}

// An IPS patch whose tail gives the result's size: the file records the cut, so that a stub makes
// the result its creator meant.
void record_ips_cut(const bytes& patch, const patch_summary& summary, made_payload* made)
{
    const patch_cursor whole = {patch.data(), static_cast<uint32_t>(patch.size()), 0};
    uint32_t size = 0;
    if (!ips_truncation(whole, summary.ips, &size)) return;
    made->envelope.truncates = 1;
    made->envelope.truncate_size = size;
}

// A file read as memory: mapped, or for an empty file no bytes at all.
struct mapped_input {
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    ~mapped_input()
    {
        if (size > 0) platform_unmap_file(bytes, size);
    }
};

// Maps path whole; null, or why it cannot be read.
const char* map_input(const std::string& path, mapped_input* input)
{
    static const uint8_t nothing = 0;
    intptr_t handle;
    if (!platform_is_regular_file(path.c_str()) ||
        !platform_open_for_reading(path.c_str(), &handle))
        return "not found, not a regular file, or cannot be opened for reading";
    uint64_t size = 0;
    const bool sized = platform_file_size(handle, &size) != 0;
    platform_close_file(handle);
    if (!sized) return "cannot tell its size";
    input->bytes = size == 0 ? &nothing : platform_map_file(path.c_str(), size);
    if (!input->bytes) return "cannot be mapped into memory to be read";
    input->size = size;
    return nullptr;
}

// The source may be read whole and kept while the patch is made up to this size; a larger one is
// let go every RELEASE_STEP bytes of progress, so that memory stays bounded whatever the sizes.
constexpr uint64_t SOURCE_KEPT_WHOLE = uint64_t{768} << 20;
constexpr uint64_t RELEASE_STEP = uint64_t{512} << 20;

// What the creation shows and lets go of as it goes.
struct creation_watch {
    const mapped_input* source;
    const mapped_input* target;
    uint64_t source_released_at;
    bool terminal;
    progress_line line;
};

void watch_creation(void* context, uint64_t done, uint64_t total)
{
    auto* watch = static_cast<creation_watch*>(context);
    const uint64_t source_size = watch->source->size;
    if (done > source_size) platform_release_mapped(watch->target->bytes, done - source_size);
    if (source_size > SOURCE_KEPT_WHOLE && done - watch->source_released_at >= RELEASE_STEP) {
        platform_release_mapped(watch->source->bytes, source_size);
        watch->source_released_at = done;
    }
    if (!watch->terminal) return;
    char text[PROGRESS_TEXT_CAPACITY];
    const size_t length = progress_update(&watch->line, done, total, platform_milliseconds(), text);
    fwrite(text, 1, length, stderr);
}

// True when both files hold the same bytes; compared a piece at a time, let go as it goes.
bool same_contents(const mapped_input& first, const mapped_input& second)
{
    if (first.size != second.size) return false;
    for (uint64_t at = 0; at < first.size; at += RELEASE_STEP) {
        const uint64_t piece = first.size - at < RELEASE_STEP ? first.size - at : RELEASE_STEP;
        const bool same = memcmp(first.bytes + at, second.bytes + at, piece) == 0;
        platform_release_mapped(first.bytes, at + piece);
        platform_release_mapped(second.bytes, at + piece);
        if (!same) return false;
    }
    return true;
}

// Makes the patch from original to modified: IPS when ips, else BPS with metadata. Empty, or why
// it could not, with *culprit the file it is about.
std::string patch_from_pair(const std::string& original, const std::string& modified,
                            const std::string& metadata, bool ips, bytes* patch,
                            const std::string** culprit)
{
    mapped_input source, target;
    *culprit = &original;
    if (const char* unread = map_input(original, &source)) return unread;
    *culprit = &modified;
    if (const char* unread = map_input(modified, &target)) return unread;
    if (same_contents(source, target))
        return "identical to " + original + ": there is nothing to patch";
    const char* problem = nullptr;
    if (ips) {
        problem = create_ips_patch(source.bytes, source.size, target.bytes, target.size, patch);
        return problem ? problem : "";
    }
    creation_watch watch = {&source, &target, 0, console_error_is_terminal() != 0, {}};
    progress_begin(&watch.line, "Making the patch...", platform_milliseconds());
    const creator_progress progress = {watch_creation, &watch};
    problem = create_bps_patch(source.bytes, source.size, target.bytes, target.size, metadata,
                               &progress, patch);
    char text[PROGRESS_TEXT_CAPACITY];
    fwrite(text, 1, progress_clear(&watch.line, text), stderr);
    return problem ? problem : "";
}

// The same, reporting what went wrong; false then.
bool make_patch_from_pair(const std::string& original, const std::string& modified,
                          const std::string& metadata, bool ips, bytes* patch)
{
    const std::string* culprit = nullptr;
    const std::string problem = patch_from_pair(original, modified, metadata, ips, patch, &culprit);
    if (!problem.empty()) report(*culprit, problem);
    return problem.empty();
}

bool ends_in_ips(const std::string& path)
{
    if (path.size() < 4) return false;
    std::string ending = path.substr(path.size() - 4);
    for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ending == ".ips";
}

int diff_command(const command_line& line)
{
    if (line.operands.size() != 2 || !line.has_output || line.has_stub || line.has_comment ||
        line.has_base || line.has_platform || line.force || line.has_target)
        return usage_error("diff takes ORIGINAL, MODIFIED and -o PATCH");
    const bool ips = ends_in_ips(line.output);
    if (ips && line.has_metadata) return usage_error("--metadata is for BPS; IPS has none");
    const std::string clash = output_clash(
        line.output, {{"original", line.operands[0]}, {"modified file", line.operands[1]}});
    if (!clash.empty()) return report(line.output, clash);
    bytes patch;
    if (!make_patch_from_pair(line.operands[0], line.operands[1], line.metadata, ips, &patch))
        return 1;
    const std::string problem = write_whole_output(line.output, patch.data(), patch.size(), false);
    if (!problem.empty()) return report(line.output, problem);
    return 0;
}

int make_command(const command_line& line)
{
    if (line.has_target && (!line.operands.empty() || !line.has_base || !line.has_output))
        return usage_error("make --target takes --base ORIGINAL, no PATCH, and -o OUTPUT");
    if (!line.has_target && (line.operands.size() != 1 || !line.has_output))
        return usage_error("make takes one PATCH and -o OUTPUT");
    if (line.has_metadata && !line.has_target)
        return usage_error("--metadata is for a patch tarnfix makes (diff, make --target)");
    if (line.has_stub && line.has_platform)
        return usage_error("make takes --for or --stub, not both");
    const stub_platform* platform = nullptr;
    const bool web = line.has_platform && line.platform == "web";
    if (line.has_platform && !web && !(platform = find_stub_platform(line.platform)))
        return usage_error(
            ("unknown platform " + line.platform + "; --for takes " + platform_names()).c_str());
    const std::string patch_path = line.has_target ? line.target : line.operands[0];
    // With --target the base is the source of the BPS patch made here, which pins it itself.
    const bool records_base = line.has_base && !line.has_target;

    std::string encoded;
    if (!encode_comment(line.comment, &encoded))
        return report("--comment", "the comment is " + std::to_string(encoded.size()) +
                                       " bytes with each '%' doubled; the slot holds " +
                                       std::to_string(COMMENT_SLOT_SIZE - 1) +
                                       " bytes and a terminator");

    if (line.has_name)
        if (const char* problem = output_stem_problem(line.name)) return report("--name", problem);

    if (!is_utf8(line.comment))
        fprintf(stderr,
                "tarnfix: --comment: warning: not UTF-8, so it may show as other characters on a "
                "player's console\n");

    // A page has no stub: its template is the builder's own.
    std::vector<named_input> inputs = {{line.has_target ? "modified file" : "patch", patch_path}};
    if (line.has_base) inputs.push_back({"base", line.base});
    std::string stub_path;
    if (!web) {
        stub_path = chosen_stub(line, platform);
        if (stub_path.empty()) return 1;
        inputs.push_back({"stub", stub_path});
    }
    const std::string clash = output_clash(line.output, inputs);
    if (!clash.empty()) return report(line.output, clash);

    bytes patch;
    if (line.has_target) {
        if (!make_patch_from_pair(line.base, line.target, line.metadata, false, &patch)) return 1;
    } else if (std::string problem = read_patch(patch_path, &patch); !problem.empty()) {
        return report(patch_path, problem);
    }
    // A patch of a format a stub does not apply is converted to BPS against the base; a BPS or an
    // IPS patch is checked as a stub will read it; one made here is a BPS patch from the base.
    made_payload made;
    const patch_summary summary = line.has_target ? patch_summary{} : summarize(patch);
    if (line.has_target) {
        made.payload = patch;
    } else if (converter_for(summary.format)) {
        if (!convert_payload(line, patch_path, summary.format, patch, &made)) return 1;
    } else {
        if (!check_patch(patch_path, patch, summary, line)) return 1;
        if (summary.format == FORMAT_IPS) record_ips_cut(patch, summary, &made);
        made.payload = patch;
    }

    // The base, when given, is recorded between the size field and the patch; else zeros are.
    base_record record = made.record;
    if (records_base && !made.converted && !record_base(line, patch, &record)) return 1;
    if (line.has_name) memcpy(made.envelope.name_stem, line.name.data(), line.name.size());
    const bytes area = pack_payload(made.payload, made.envelope);
    if (area.size() > UINT32_MAX)
        return report(patch_path, "larger than 4 GiB once converted, which a stub cannot carry");
    if (web) return make_web_page(line, encoded, area, records_base ? &record : nullptr);

    bytes stub_file;
    stub_layout layout;
    if (!load_stub(stub_path, platform, &stub_file, &layout)) return 1;
    bytes image = build_self_patching_file(stub_file, layout, encoded, area);
    if (const char* problem = place_base_record(&image, layout, records_base ? &record : nullptr))
        return report(stub_path, problem);
    if (const char* problem = check_built_file(image, layout, area))
        return report(stub_path, problem);
    const std::string problem = write_whole_output(line.output, image.data(), image.size(), true);
    if (!problem.empty()) return report(line.output, problem);
    return 0;
}

// What a base record of room bytes at stored says, when it records anything.
void print_base_record(const uint8_t* stored, uint32_t room)
{
    base_record record;
    switch (
        decode_base_record(stored, room < BASE_RECORD_SIZE ? room : BASE_RECORD_SIZE, &record)) {
    case BASE_NOT_RECORDED: return;
    case BASE_RECORD_DAMAGED: printf("base: damaged record (a stub refuses to run)\n"); return;
    case BASE_RECORDED: break;
    }
    printf("base: %llu bytes, CRC32 %08X\n", static_cast<unsigned long long>(record.base_size),
           record.base_crc);
    printf("result: %llu bytes, CRC32 %08X\n", static_cast<unsigned long long>(record.result_size),
           record.result_crc);
    if (has_copier_header(record.base_size))
        printf("without the 512-byte copier header: base CRC32 %08X, result CRC32 %08X\n",
               record.base_body_crc, record.result_body_crc);
}

// What the envelope around a carried patch adds, for info.
void print_envelope(const payload_envelope& envelope, size_t area_size)
{
    if (envelope.deflated)
        printf("deflated: %zu bytes in the file, %llu inflated\n",
               area_size - envelope.envelope_size,
               static_cast<unsigned long long>(envelope.inflated_size));
    if (envelope.truncates)
        printf("cut to: %llu bytes after the records (the size after the end marker)\n",
               static_cast<unsigned long long>(envelope.truncate_size));
}

// What a carried patch does and what its envelope adds, for info.
void print_carried(const payload_envelope& envelope, const bytes& patch, size_t area_size)
{
    if (envelope.name_stem[0] != '\0')
        printf("output name: %s + the input's extension\n",
               escape_control_bytes(envelope.name_stem).c_str());
    if (envelope.source_format[0] != '\0') printf("converted from: %s\n", envelope.source_format);
    const patch_summary summary = summarize(patch);
    if (summary.application == APPLIED_FRONT_TO_BACK)
        print_bps_summary(patch, summary);
    else
        print_ips_summary(patch, summary, envelope.truncates != 0);
    print_envelope(envelope, area_size);
}

int stub_info(const std::string& path, const bytes& head, const stub_layout& layout,
              const bytes& area)
{
    payload_envelope envelope;
    bytes patch;
    if (const char* problem = unpack_payload(area, &envelope, &patch)) return report(path, problem);

    const stub_platform* platform = identify_stub_platform(head.data(), head.size());
    printf("platform: %s\n", platform ? platform->name : "unknown");
    printf("comment: %s\n", escape_control_bytes(decode_comment(head, layout)).c_str());
    print_carried(envelope, patch, area.size());
    const size_t at = layout.size_offset + PATCH_SIZE_FIELD_SIZE;
    print_base_record(head.data() + at, layout.data_offset - static_cast<uint32_t>(at));
    return 0;
}

// The first bytes of the file at path, enough to tell a web page; none when it cannot be read,
// which the command's own reading then reports.
bytes file_start(const std::string& path)
{
    input_file file;
    bytes start;
    if (!file.open(path).empty() ||
        !file.read(0, std::min<uint64_t>(file.size(), 64), &start).empty())
        start.clear();
    return start;
}

// The contents of the self-patching web page at path; false after reporting why not.
bool load_web_page(const std::string& path, web_page_contents* contents)
{
    bytes file;
    std::string problem = read_patch(path, &file);
    if (problem.empty()) problem = read_web_page(std::string(file.begin(), file.end()), contents);
    if (!problem.empty()) report(path, problem);
    return problem.empty();
}

// The comment as a stub prints it: up to the terminator, "%%" as one '%'.
std::string decoded_web_comment(const std::string& encoded)
{
    std::string text;
    for (size_t i = 0; i < encoded.size() && encoded[i] != '\0'; ++i) {
        text.push_back(encoded[i]);
        if (encoded[i] == '%' && i + 1 < encoded.size() && encoded[i + 1] == '%') ++i;
    }
    return text;
}

// A page read and its payload unpacked as a stub unpacks it; false after saying why not.
bool unpack_web_page(const std::string& path, web_page_contents* page, payload_envelope* envelope,
                     bytes* patch)
{
    if (!load_web_page(path, page)) return false;
    if (const char* problem = unpack_payload(page->area, envelope, patch)) {
        report(path, problem);
        return false;
    }
    return true;
}

int web_page_info(const std::string& path)
{
    web_page_contents page;
    payload_envelope envelope;
    bytes patch;
    if (!unpack_web_page(path, &page, &envelope, &patch)) return 1;
    printf("platform: web page\n");
    printf("comment: %s\n",
           escape_control_bytes(decoded_web_comment(page.encoded_comment)).c_str());
    print_carried(envelope, patch, page.area.size());
    print_base_record(page.record.data(), static_cast<uint32_t>(page.record.size()));
    return 0;
}

int info_command(const command_line& line)
{
    if (line.operands.size() != 1 || line.has_output || line.has_stub || line.has_comment ||
        line.has_base || line.has_platform || line.force || line.has_name || line.has_target ||
        line.has_metadata)
        return usage_error("info takes one FILE");
    const std::string& path = line.operands[0];
    if (starts_like_web_page(file_start(path))) return web_page_info(path);
    input_file file;
    bytes head;
    stub_layout layout;
    if (!load_image(path, &file, &layout, &head)) return 1;
    bytes area;
    if (!load_carried_patch(path, file, layout, head, &area)) return 1;
    return stub_info(path, head, layout, area);
}

// A page's patch goes out as a stub applies it: unwrapped, and inflated.
int extract_from_web_page(const std::string& path, const std::string& output)
{
    web_page_contents page;
    payload_envelope envelope;
    bytes patch;
    if (!unpack_web_page(path, &page, &envelope, &patch)) return 1;
    const std::string problem = write_whole_output(output, patch.data(), patch.size(), false);
    if (!problem.empty()) return report(output, problem);
    return 0;
}

int extract_command(const command_line& line)
{
    if (line.operands.size() != 1 || !line.has_output || line.has_stub || line.has_comment ||
        line.has_base || line.has_platform || line.force || line.has_name || line.has_target ||
        line.has_metadata)
        return usage_error("extract takes one FILE and -o PATCH");
    const std::string& path = line.operands[0];
    const std::string clash = output_clash(line.output, {{"self-patching file", path}});
    if (!clash.empty()) return report(line.output, clash);
    if (starts_like_web_page(file_start(path))) return extract_from_web_page(path, line.output);
    input_file file;
    bytes head;
    stub_layout layout;
    if (!load_image(path, &file, &layout, &head)) return 1;
    uint32_t size = 0;
    if (const char* problem = carried_patch_extent(file.size(), head, layout, &size))
        return report(path, problem);

    // A payload in an envelope goes out as a stub applies it: unwrapped, and inflated.
    bytes start;
    const uint32_t magic_size = sizeof PAYLOAD_ENVELOPE_MAGIC - 1;
    if (std::string problem = file.read(layout.data_offset, std::min(size, magic_size), &start);
        !problem.empty())
        return report(path, problem);
    if (start.size() == magic_size &&
        memcmp(start.data(), PAYLOAD_ENVELOPE_MAGIC, magic_size) == 0) {
        bytes area;
        if (!load_carried_patch(path, file, layout, head, &area)) return 1;
        payload_envelope envelope;
        bytes patch;
        if (const char* problem = unpack_payload(area, &envelope, &patch))
            return report(path, problem);
        const std::string problem =
            write_whole_output(line.output, patch.data(), patch.size(), false);
        if (!problem.empty()) return report(line.output, problem);
        return 0;
    }

    // The patch goes out piece by piece, so that none of it need be held whole.
    constexpr uint32_t PIECE_SIZE = uint32_t{1} << 20;
    output_file output;
    if (std::string problem = output.create(line.output); !problem.empty())
        return report(line.output, problem);
    bytes piece;
    for (uint32_t done = 0; done < size;) {
        const uint32_t length = std::min(PIECE_SIZE, size - done);
        if (std::string problem = file.read(layout.data_offset + uint64_t{done}, length, &piece);
            !problem.empty())
            return report(path, problem);
        if (std::string problem = output.write(piece.data(), length); !problem.empty())
            return report(line.output, problem);
        done += length;
    }
    if (std::string problem = output.place(false); !problem.empty())
        return report(line.output, problem);
    return 0;
}

// The command line's command, carried out; the process exit status.
int run_command(int argc, char** argv)
{
    if (argc < 2) {
        fputs(USAGE, stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        printf("%s%s\nStubs found for: %s\n", USAGE, HELP, platforms_with_stubs().c_str());
        return 0;
    }
    if (command == "--version") {
        printf("tarnfix %s\n", TARNFIX_VERSION);
        return 0;
    }
    command_line line;
    if (command == "make" || command == "info" || command == "extract" || command == "diff") {
        if (!parse_options(argc, argv, 2, &line)) return 2;
        if (command == "make") return make_command(line);
        if (command == "diff") return diff_command(line);
        if (command == "info") return info_command(line);
        return extract_command(line);
    }
    fprintf(stderr, "tarnfix: unknown command %s\n%s", command.c_str(), USAGE);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned saved_code_page = console_use_utf8();
    // Every failure is a message: the commands report their own, and whatever else is thrown
    // (memory running out where no command expected it) ends here, not in an abort.
    int status = 1;
    try {
        status = run_command(argc, argv);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "tarnfix: out of memory\n");
    } catch (const std::exception& failure) {
        fprintf(stderr, "tarnfix: %s\n", failure.what());
    }
    fflush(stdout);
    console_restore_code_page(saved_code_page);
    return status;
}
