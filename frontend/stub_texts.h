// The stub's own texts: what the front end says for what the engine reports.
#pragma once

#include "engine/apply_result.h"

// Says what an applier's run came to, when it failed: the input and output are named as the
// player knows them. Nothing for APPLY_DONE or APPLY_INTERRUPTED.
void say_apply_result(const apply_result& result, const char* input_name, const char* output_name);
