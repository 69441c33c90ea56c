// tarnfix: makes self-patching files from an IPS patch, and inspects and unpacks them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bps_format.h"
#include "engine/ips_format.h"
#include "frontend/progress_line.h"
#include "platform/platform.h"
#include "tools/base_file.h"
#include "tools/bps_creator.h"
#include "tools/ips_creator.h"
#include "tools/self_patching_file.h"
#include "tools/stub_platform.h"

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
    "Turns an IPS patch into a self-patching file: a small program that a player runs with\n"
    "the file to patch as its argument. It copies that file beside itself under its own\n"
    "name with the file's extension, patches the copy, and never touches the original.\n"
    "\n"
    "Commands:\n"
    "  make     write OUTPUT: the stub with PATCH and the comment inside, made executable.\n"
    "           --for PLATFORM  the installed stub for PLATFORM (default: tarnfix's own)\n"
    "           --stub STUB     the stub to use instead; a self-patching file works too, its\n"
    "                           comment and patch replaced\n"
    "           --comment TEXT  shown to the player after the banner (67 bytes at most,\n"
    "                           each '%' counting twice)\n"
    "           --base FILE     the clean file PATCH was made for: the stub then patches\n"
    "                           only that file, and checks its own result\n"
    "           --force         embed PATCH even when a stub would refuse it\n"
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

// Reads a whole regular file; null or the reason it could not.
const char* read_file(const std::string& path, bytes* contents)
{
    if (!platform_is_regular_file(path.c_str())) return "not found or not a regular file";
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return "cannot be opened for reading";
    contents->clear();
    char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        contents->insert(contents->end(), chunk, chunk + got);
    bool failed = ferror(file) != 0;
    fclose(file);
    return failed ? "read error" : nullptr;
}

// Writes contents to path through a temporary file beside it, so that path is either the old file
// or the whole new one; null or the reason it failed.
const char* write_file(const std::string& path, const bytes& contents, bool executable)
{
    const std::string temporary = path + ".tarnfix-part";
    FILE* file = fopen(temporary.c_str(), "wb");
    if (!file) return "cannot be created";
    bool ok = fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    ok = fclose(file) == 0 && ok;
    if (ok && executable) ok = platform_make_executable(temporary.c_str()) != 0;
    if (ok) ok = platform_replace_file(temporary.c_str(), path.c_str()) != 0;
    if (!ok) {
        platform_delete_file(temporary.c_str());
        return "write failed";
    }
    return nullptr;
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

// Reads a stub or self-patching file and finds its layout; an error was reported when false.
bool load_image(const std::string& path, bytes* file, stub_layout* layout)
{
    const char* problem = read_file(path, file);
    if (!problem) problem = find_stub_layout(*file, layout);
    if (problem) report(path, problem);
    return problem == nullptr;
}

// Judges a patch the builder holds; patches over 4 GiB were refused before.
ips_verdict judge(const bytes& patch)
{
    return judge_ips_patch({patch.data(), static_cast<uint32_t>(patch.size()), 0});
}

std::string describe_problem(const ips_verdict& verdict)
{
    return std::string(describe_ips_ending(verdict.ending)) + " at byte " +
           std::to_string(verdict.problem_position);
}

// What an IPS patch does, for info.
void print_ips_summary(const bytes& patch)
{
    const ips_verdict verdict = judge(patch);
    printf("format: IPS\n");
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
    if (ips_patch_complete(verdict) && verdict.bytes_after_end > 0)
        printf("bytes after the end marker: %u (ignored)\n", verdict.bytes_after_end);
}

std::string describe_problem(const bps_verdict& verdict)
{
    return std::string(describe_bps_problem(verdict.problem)) + " at byte " +
           std::to_string(verdict.problem_pos);
}

// What a BPS patch records, for info: its sizes, its checksums and its metadata.
void print_bps_summary(const bytes& patch)
{
    const bps_verdict verdict = judge_bps_patch(patch.data(), static_cast<uint32_t>(patch.size()));
    printf("format: BPS\n");
    printf("patch size: %zu bytes\n", patch.size());
    const bps_patch& header = verdict.patch;
    if (verdict.problem == BPS_SOUND || verdict.problem > BPS_METADATA_PAST_END) {
        printf("source: %llu bytes, CRC32 %08X\n",
               static_cast<unsigned long long>(header.source_size), header.source_crc);
        printf("target: %llu bytes, CRC32 %08X\n",
               static_cast<unsigned long long>(header.target_size), header.target_crc);
        printf("patch CRC32: %08X\n", header.patch_crc);
        const std::string metadata(patch.begin() + header.metadata_pos,
                                   patch.begin() + header.metadata_pos + header.metadata_size);
        printf("metadata: %s\n", metadata.empty() ? "none" : metadata.c_str());
    }
    if (verdict.problem == BPS_SOUND)
        printf("actions: %llu\ncomplete: yes\n", static_cast<unsigned long long>(verdict.actions));
    else
        printf("complete: no (%s)\n", describe_problem(verdict).c_str());
}

// Options of one command: the flags it allows are checked by the command.
struct command_line {
    std::string output;
    std::string stub;
    std::string comment;
    std::string platform;
    bool force = false;
    std::string base;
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

int usage_error(const char* what)
{
    fprintf(stderr, "tarnfix: %s\n%s", what, USAGE);
    return 2;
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
    bytes patch;
    if (!make_patch_from_pair(line.operands[0], line.operands[1], line.metadata, ips, &patch))
        return 1;
    if (const char* problem = write_file(line.output, patch, false))
        return report(line.output, problem);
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
    if (line.has_platform && !(platform = find_stub_platform(line.platform)))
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

    if (!is_utf8(line.comment))
        fprintf(stderr,
                "tarnfix: --comment: warning: not UTF-8, so it may show as other characters on a "
                "player's console\n");

    bytes patch;
    if (line.has_target) {
        if (!make_patch_from_pair(line.base, line.target, line.metadata, false, &patch)) return 1;
    } else if (const char* problem = read_file(patch_path, &patch)) {
        return report(patch_path, problem);
    }
    if (patch.size() > UINT32_MAX)
        return report(patch_path, "larger than 4 GiB, which a stub cannot carry");
    // A BPS patch is checked whole, with its own checksum, and carries its source and target; an
    // IPS patch is checked as a stub will read it.
    const bool bps = is_bps_patch(patch.data(), static_cast<uint32_t>(patch.size()));
    if (bps) {
        const bps_verdict verdict =
            judge_bps_patch(patch.data(), static_cast<uint32_t>(patch.size()));
        if (verdict.problem != BPS_SOUND)
            return report(patch_path, "not a sound BPS patch: " + describe_problem(verdict));
        if (records_base)
            return report(line.base, "a BPS patch records its source itself: --base is for IPS");
    } else {
        const ips_verdict verdict = judge(patch);
        if (!ips_patch_complete(verdict) && !line.force)
            return report(patch_path,
                          "a stub would refuse this patch: " + describe_problem(verdict) +
                              " (--force embeds it as it is)");
        if (ips_patch_complete(verdict) && verdict.bytes_after_end > 0)
            fprintf(stderr, "tarnfix: %s: warning: %u bytes after the end marker are ignored\n",
                    patch_path.c_str(), verdict.bytes_after_end);
    }

    std::string stub_path = line.stub;
    if (!line.has_stub) {
        const std::string name = platform ? platform->name : TARNFIX_PLATFORM;
        std::string looked_in;
        stub_path = find_stub(name, platform ? platform->stub_name : own_stub_name(), &looked_in);
        if (stub_path.empty())
            return report(name, "no stub installed: not at " + looked_in + " (--stub names one)");
    }
    bytes stub_file;
    stub_layout layout;
    if (!load_image(stub_path, &stub_file, &layout)) return 1;
    if (platform && identify_stub_platform(stub_file.data(), stub_file.size()) != platform)
        return report(stub_path, std::string("not a stub for ") + platform->name);

    // The base, when given, is recorded between the size field and the patch; else zeros are.
    base_record record;
    if (records_base) {
        bool unchanged = false;
        if (const char* problem = record_base_file(line.base, patch, &record, &unchanged))
            return report(line.base, problem);
        if (unchanged)
            fprintf(stderr, "tarnfix: %s: warning: the patch leaves this file unchanged\n",
                    line.base.c_str());
    }
    bytes image = build_self_patching_file(stub_file, layout, encoded, patch);
    if (const char* problem = place_base_record(&image, layout, records_base ? &record : nullptr))
        return report(stub_path, problem);
    if (const char* problem = check_built_file(image, layout, patch))
        return report(stub_path, problem);
    if (const char* problem = write_file(line.output, image, true))
        return report(line.output, problem);
    return 0;
}

// What a self-patching file records of its base, when it records anything.
void print_base_record(const bytes& file, const stub_layout& layout)
{
    const size_t at = layout.size_offset + PATCH_SIZE_FIELD_SIZE;
    const uint32_t room = layout.data_offset - static_cast<uint32_t>(at);
    base_record record;
    switch (decode_base_record(file.data() + at, room < BASE_RECORD_SIZE ? room : BASE_RECORD_SIZE,
                               &record)) {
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

int info_command(const command_line& line)
{
    if (line.operands.size() != 1 || line.has_output || line.has_stub || line.has_comment ||
        line.has_base || line.has_platform || line.force || line.has_target || line.has_metadata)
        return usage_error("info takes one FILE");
    const std::string& path = line.operands[0];
    bytes file;
    stub_layout layout;
    if (!load_image(path, &file, &layout)) return 1;
    bytes patch;
    if (const char* problem = carried_patch(file, layout, &patch)) return report(path, problem);

    const stub_platform* platform = identify_stub_platform(file.data(), file.size());
    printf("platform: %s\n", platform ? platform->name : "unknown");
    printf("comment: %s\n", decode_comment(file, layout).c_str());
    if (is_bps_patch(patch.data(), static_cast<uint32_t>(patch.size())))
        print_bps_summary(patch);
    else
        print_ips_summary(patch);
    print_base_record(file, layout);
    return 0;
}

int extract_command(const command_line& line)
{
    if (line.operands.size() != 1 || !line.has_output || line.has_stub || line.has_comment ||
        line.has_base || line.has_platform || line.force || line.has_target || line.has_metadata)
        return usage_error("extract takes one FILE and -o PATCH");
    const std::string& path = line.operands[0];
    bytes file;
    stub_layout layout;
    if (!load_image(path, &file, &layout)) return 1;
    bytes patch;
    if (const char* problem = carried_patch(file, layout, &patch)) return report(path, problem);
    if (const char* problem = write_file(line.output, patch, false))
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
    const int status = run_command(argc, argv);
    fflush(stdout);
    console_restore_code_page(saved_code_page);
    return status;
}
