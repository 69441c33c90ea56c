// The stub's anchor in its initialised data: the tag, this build's offsets and the comment slot,
// which the builder fills in the stub's file after the build. The offsets are this stub build's
// own, set by its build for its executable layout.
#include "engine/patch_image.h"

constexpr uint32_t PATCH_SIZE_OFFSET = TARNFIX_PATCH_SIZE_OFFSET;
constexpr uint32_t PATCH_DATA_OFFSET = TARNFIX_PATCH_DATA_OFFSET;
static_assert(PATCH_DATA_OFFSET >= PATCH_SIZE_OFFSET + PATCH_SIZE_FIELD_SIZE + BASE_RECORD_SIZE,
              "the size field, the base record and the patch overlap");

extern const stub_image_anchor stub_image = {
    STUB_IMAGE_TAG_TEXT,
    {PATCH_SIZE_OFFSET & 0xFF, PATCH_SIZE_OFFSET >> 8 & 0xFF, PATCH_SIZE_OFFSET >> 16 & 0xFF,
     PATCH_SIZE_OFFSET >> 24},
    {PATCH_DATA_OFFSET & 0xFF, PATCH_DATA_OFFSET >> 8 & 0xFF, PATCH_DATA_OFFSET >> 16 & 0xFF,
     PATCH_DATA_OFFSET >> 24},
    {},
};
