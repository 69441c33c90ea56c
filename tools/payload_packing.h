// The patch area of a self-patching file as the builder writes and reads it: the payload bare, or
// after an envelope that says what the payload alone cannot (engine/payload_envelope.h).
#pragma once

#include <string>

#include "engine/payload_envelope.h"
#include "tools/self_patching_file.h"

// The area for payload with the envelope's fields set in fields (deflated is decided here): the
// payload deflated where that makes the area smaller by a sixteenth or more, bare where no field
// is left to record.
bytes pack_payload(const bytes& payload, const payload_envelope& fields);

// The envelope of a patch area (present 0 when it has none) and its payload as a stub applies it,
// inflated; null, or why it cannot be read.
[[nodiscard]] const char* unpack_payload(const bytes& area, payload_envelope* envelope,
                                         bytes* payload);
