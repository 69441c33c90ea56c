// The stub: applies the IPS patch carried in its own file to a copy of the file it is given.
#include "engine/patch_image.h"
#include "frontend/patch_run.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    // Opened from a file manager, the run goes into a terminal window where the player sees it.
    platform_show_in_terminal(argc, argv);
    char console_buffer[4096];
    const unsigned saved_code_page = console_use_utf8();
    console_begin(console_buffer, sizeof console_buffer);
    run_patch(argc, argv, stub_image);
    finish_run();
    console_end();
    console_restore_code_page(saved_code_page);
    return 0;
}
