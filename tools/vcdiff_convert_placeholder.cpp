// VCDIFF is converted by a decoder of its own; until it is built in, a VCDIFF patch is refused.
#include "tools/patch_convert.h"

int convert_vcdiff(const uint8_t*, uint64_t, const conversion_base&, const delta_sink&,
                   conversion_outcome* outcome)
{
    outcome->problem = "VCDIFF is not supported yet";
    return 0;
}
