// tarnfix: makes self-patching files from an IPS patch, and inspects and unpacks them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bps_format.h"
#include "engine/ips_format.h"
#include "engine/payload_envelope.h"
#include "platform/platform.h"
#include "tools/base_file.h"
#include "tools/output_stem.h"
#include "tools/self_patching_file.h"
#include "tools/stub_platform.h"

namespace {

const char* const USAGE =
    "Usage: tarnfix make [--for PLATFORM|--stub STUB] [--comment TEXT] [--base FILE] [--force]\n"
    "                    -o OUTPUT PATCH\n"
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
    "           --name STEM     name the player's output STEM plus the input's extension,\n"
    "                           whatever OUTPUT is called\n"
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
    std::string name;
    bool has_name = false;
    bool has_output = false, has_stub = false, has_comment = false, has_base = false;
    bool has_platform = false;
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

// The patch with an envelope in front that names the player's output.
bytes with_chosen_name(const bytes& patch, const std::string& stem)
{
    payload_envelope envelope = {};
    memcpy(envelope.name_stem, stem.data(), stem.size());
    bytes carried(PAYLOAD_ENVELOPE_LARGEST);
    carried.resize(write_payload_envelope(envelope, carried.data()));
    carried.insert(carried.end(), patch.begin(), patch.end());
    return carried;
}

// The patch in a self-patching file's patch area, past the envelope in front of it if any; null or
// the reason there is none.
const char* unwrap_carried(const bytes& area, payload_envelope* envelope, bytes* patch)
{
    switch (read_payload_envelope(area.data(), static_cast<uint32_t>(area.size()), envelope)) {
    case ENVELOPE_ABSENT: *patch = area; return nullptr;
    case ENVELOPE_DAMAGED: return "the envelope in front of its patch is damaged";
    case ENVELOPE_READ: break;
    }
    patch->assign(area.begin() + envelope->envelope_size, area.end());
    return nullptr;
}

int make_command(const command_line& line)
{
    if (line.operands.size() != 1 || !line.has_output)
        return usage_error("make takes one PATCH and -o OUTPUT");
    if (line.has_stub && line.has_platform)
        return usage_error("make takes --for or --stub, not both");
    const stub_platform* platform = nullptr;
    if (line.has_platform && !(platform = find_stub_platform(line.platform)))
        return usage_error(
            ("unknown platform " + line.platform + "; --for takes " + platform_names()).c_str());
    const std::string& patch_path = line.operands[0];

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

    bytes patch;
    if (const char* problem = read_file(patch_path, &patch)) return report(patch_path, problem);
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
        if (line.has_base)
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
    if (line.has_base) {
        bool unchanged = false;
        if (const char* problem = record_base_file(line.base, patch, &record, &unchanged))
            return report(line.base, problem);
        if (unchanged)
            fprintf(stderr, "tarnfix: %s: warning: the patch leaves this file unchanged\n",
                    line.base.c_str());
    }
    const bytes carried = line.has_name ? with_chosen_name(patch, line.name) : patch;
    if (carried.size() > UINT32_MAX)
        return report(patch_path, "larger than 4 GiB, which a stub cannot carry");
    bytes image = build_self_patching_file(stub_file, layout, encoded, carried);
    if (const char* problem = place_base_record(&image, layout, line.has_base ? &record : nullptr))
        return report(stub_path, problem);
    if (const char* problem = check_built_file(image, layout, carried))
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
        line.has_base || line.has_platform || line.force || line.has_name)
        return usage_error("info takes one FILE");
    const std::string& path = line.operands[0];
    bytes file;
    stub_layout layout;
    if (!load_image(path, &file, &layout)) return 1;
    bytes area;
    if (const char* problem = carried_patch(file, layout, &area)) return report(path, problem);
    payload_envelope envelope;
    bytes patch;
    if (const char* problem = unwrap_carried(area, &envelope, &patch)) return report(path, problem);

    const stub_platform* platform = identify_stub_platform(file.data(), file.size());
    printf("platform: %s\n", platform ? platform->name : "unknown");
    printf("comment: %s\n", decode_comment(file, layout).c_str());
    if (envelope.present && envelope.name_stem[0])
        printf("output name: %s + the input's extension\n", envelope.name_stem);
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
        line.has_base || line.has_platform || line.force || line.has_name)
        return usage_error("extract takes one FILE and -o PATCH");
    const std::string& path = line.operands[0];
    bytes file;
    stub_layout layout;
    if (!load_image(path, &file, &layout)) return 1;
    bytes area;
    if (const char* problem = carried_patch(file, layout, &area)) return report(path, problem);
    payload_envelope envelope;
    bytes patch;
    if (const char* problem = unwrap_carried(area, &envelope, &patch)) return report(path, problem);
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
    if (command == "make" || command == "info" || command == "extract") {
        if (!parse_options(argc, argv, 2, &line)) return 2;
        if (command == "make") return make_command(line);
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
