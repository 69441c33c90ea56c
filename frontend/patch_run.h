// One run of the stub from its banner to its closing line.
#pragma once

#include "engine/patch_image.h"
#include "engine/payload_envelope.h"

// Prints the banner and comment, checks the arguments (without one, asks for a file to be dropped
// where there is a console to type it on), names and guards the output, loads the patch, copies the
// input and applies the patch to the copy, which takes the output's name only once it is whole.
// Every failure is reported on the console and ends the run here, leaving the output's name as it
// was. own_image is the stub's own anchor: its comment, and where its file carries the patch.
void run_patch(int argc, char** argv, const stub_image_anchor& own_image);

// The run from a loaded patch on, as run_patch goes on once it has named and guarded the output:
// its payload unwrapped (which may replace the patch's bytes; the caller still releases it), then
// the checked or the plain run. patch is null when it could not be loaded. The web page runs this
// with the patch it carries.
void run_loaded_patch(embedded_patch* patch, const char* input, const char* output_name);

// The same for a patch whose envelope was read already: the checked or the plain run.
void run_unwrapped_patch(const embedded_patch* patch, const payload_envelope& envelope,
                         const char* input, const char* output_name);

// Prints the comment up to its terminator (or the slot's end), each "%%" as one '%'.
void print_comment(const char* comment_slot, unsigned slot_size);

// The banner, then the comment, each followed by an empty line.
void print_banner(const char* comment_slot, unsigned slot_size);

// The closing line and the key wait that end every run.
void finish_run();
