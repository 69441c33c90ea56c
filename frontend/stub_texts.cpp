// The stub's texts for what the engine reports. The leading '\r' clears a progress line that may
// stand on the console when the run fails midway.
#include "frontend/stub_texts.h"

#include "platform/platform.h"

void say_apply_result(const apply_result& result, const char* input_name, const char* output_name)
{
    const char* file = result.file == APPLY_FILE_INPUT ? input_name : output_name;
    switch (result.status) {
    case APPLY_DONE:
    case APPLY_INTERRUPTED: return;
    case APPLY_READ_FAILED: console_printf("\rERROR : Failed to read %s\n", file); return;
    case APPLY_WRITE_FAILED: console_printf("\rERROR : Failed to write %s\n", output_name); return;
    case APPLY_NO_MEMORY: console_print("\rERROR : Failed to allocate memory\n"); return;
    case APPLY_DAMAGED: console_print("\rERROR : The patch is damaged\n"); return;
    // Said before anything was written: no progress line stands.
    case APPLY_NO_IPS_HEADER: console_print("ERROR : Can't find IPS header\n"); return;
    case APPLY_NO_IPS_END:
        console_printf("\rERROR : Can't find EOF[0x%.4x]\n",
                       static_cast<unsigned>(result.position));
        return;
    }
}
