// The stub's texts. Every transcript a run prints is made of these, byte for byte; the end-to-end
// tests compare them.
#include "frontend/stub_texts.h"

#include "platform/platform.h"

namespace {

// In the order of stub_line.
const char* const LINES[] = {
    "ERROR : Failed to copy file\n",
    "Error : Can't copy file\n",
    "ERROR : The patch is damaged\n",
    "ERROR : Failed to allocate memory\n",
    "ERROR : Failed to initialize\n",
    "ERROR : Output name too long\n",
    "ERROR : This file is already patched\n",
    "\rERROR : The file changed while it was being patched\n",
    "Warning : The file has a 512-byte copier header; the patched copy keeps it\n",
    "Warning : The file has no copier header; the patched copy has none either\n",
    "\rOK\n",
    "\nPress any key to exit...\n",
    "Drop the file to patch here, then press Enter: ",
    "Copying...",
    "Checking...",
    "Patching...",
};
// This holds the count at LINE_PATCHING + 1, so LINE_PATCHING must stay the last stub_line.
static_assert(sizeof LINES / sizeof *LINES == LINE_PATCHING + 1, "a text for every stub_line");

// A count of bytes in decimal, whatever its size: the platforms' formatters differ for 64 bits.
const char* decimal(uint64_t value, char text[21])
{
    // Digits are written backward from the end of the 21-byte buffer. A uint64_t has at most 20
    // decimal digits, and the 21st byte holds the terminator. For example, 305 puts '5', '0' and
    // '3' at 19, 18 and 17, and the result starts at text + 17. The do-while writes "0" for zero.
    char* at = text + 20;
    *at = '\0';
    do *--at = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    // The result points into the caller's buffer and lasts only as long as it does.
    return at;
}

}  // namespace

const char* stub_text(stub_line line)
{
    // There is no range check: line must be one of the stub_line values.
    return LINES[line];
}

void say(stub_line line)
{
    console_print(LINES[line]);
}

void say_title(int version_major, int version_minor)
{
    console_printf("Tarnfix Self-patching file v%d.%d\n", version_major, version_minor);
    console_print("\n");
}

void say_usage(const char* stub_path)
{
    console_printf("Usage : %s < file >\n", stub_path);
}

void say_failed_to_write(const char* output_name)
{
    // The leading '\r' clears a progress line that may still stand.
    console_printf("\rERROR : Failed to write %s\n", output_name);
}

void say_no_room(const char* output_name, uint64_t size)
{
    // decimal is used rather than a 64-bit printf conversion, because the platforms' formatters
    // differ for 64 bits.
    char size_text[21];
    console_printf("ERROR : Not enough disk space for %s (%s bytes)\n", output_name,
                   decimal(size, size_text));
}

void say_not_the_file(const input_measure& measure, const base_record& record)
{
    // Each number needs its own buffer, because both results of decimal are read by the same
    // console_printf call.
    char size_text[21];
    char needed_text[21];
    console_print("ERROR : Not the file this patch is for\n");
    // %08X pads the CRC to eight hex digits: 0x1F prints as 0000001F.
    console_printf("        This file : %s bytes, CRC32 %08X\n", decimal(measure.size, size_text),
                   measure.crc);
    console_printf("        Needed    : %s bytes, CRC32 %08X\n",
                   decimal(record.base_size, needed_text), record.base_crc);
}

void say_check_failed(uint32_t crc, uint32_t needed_crc)
{
    console_printf("\rERROR : The patched copy failed its check (CRC32 %08X, needed %08X)\n", crc,
                   needed_crc);
}

void say_patch_size(const char* format_name, uint32_t size)
{
    // The cast makes the argument match %u.
    console_printf("%s size - %u Bytes\n", format_name, static_cast<unsigned>(size));
}

void say_checked(uint64_t size, uint32_t crc)
{
    char size_text[21];
    console_printf("Checked : %s bytes, CRC32 %08X\n", decimal(size, size_text), crc);
}

void say_output(const char* output_name)
{
    console_printf("Output : %s\n", output_name);
}

void say_replace_question(const char* output_name)
{
    // No newline is printed, so the typed answer follows on the same line.
    console_printf("Warning : %s already exists. Overwrite?[y/n]", output_name);
}

void say_measure_result(const input_measure_job& job)
{
    switch (job.result) {
    case input_measure_job::MEASURED:
    // These results say nothing. An interruption is handled by the caller.
    case input_measure_job::INTERRUPTED: return;
    case input_measure_job::CANT_OPEN:
        console_printf("ERROR : Can't open %s\n", job.input_name);
        return;
    case input_measure_job::CANT_READ:
        console_printf("ERROR : Failed to read %s\n", job.input_name);
        return;
    case input_measure_job::NO_MEMORY: say(LINE_NO_MEMORY); return;
    }
}

void say_apply_result(const apply_result& result, const char* input_name, const char* output_name)
{
    // Only a failure on the input names the input. Write failures always name the output.
    const char* file = result.file == APPLY_FILE_INPUT ? input_name : output_name;
    switch (result.status) {
    case APPLY_DONE:
    case APPLY_INTERRUPTED: return;
    case APPLY_READ_FAILED: console_printf("\rERROR : Failed to read %s\n", file); return;
    case APPLY_WRITE_FAILED: say_failed_to_write(output_name); return;
    // This is printed here with a leading '\r', unlike LINE_NO_MEMORY, because a progress line may
    // stand once writing has begun.
    case APPLY_NO_MEMORY: console_print("\rERROR : Failed to allocate memory\n"); return;
    case APPLY_DAMAGED: console_print("\rERROR : The patch is damaged\n"); return;
    // Said before anything was written: no progress line stands.
    case APPLY_NO_IPS_HEADER: console_print("ERROR : Can't find IPS header\n"); return;
    case APPLY_NO_IPS_END:
        // %.4x gives at least four lowercase digits: position 26 prints as EOF[0x001a].
        console_printf("\rERROR : Can't find EOF[0x%.4x]\n",
                       static_cast<unsigned>(result.position));
        return;
    }
}
