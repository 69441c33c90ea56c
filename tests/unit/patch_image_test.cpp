// The loader of the patch carried in a stub's own file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/patch_image.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;

namespace {

// Offsets of a small image of the tests' own; a stub build fixes its own.
constexpr uint32_t PATCH_SIZE_OFFSET = 4096;
// The patch starts after the 4-byte size field and a base record of BASE_RECORD_SIZE bytes, so the
// record fills exactly the gap between them.
constexpr uint32_t PATCH_DATA_OFFSET = PATCH_SIZE_OFFSET + 4 + BASE_RECORD_SIZE;
constexpr image_offsets OFFSETS = {PATCH_SIZE_OFFSET, PATCH_DATA_OFFSET};

// Builds a stub image: 0x90 filler up to the data offset, declared_size at the size offset, then
// the patch. Because declared_size is separate from patch.size(), a test can make the size field
// disagree with the bytes present. The record area keeps its 0x90 filler unless a test overwrites
// it.
bytes image_with(const bytes& patch, uint32_t declared_size)
{
    bytes file(PATCH_DATA_OFFSET + patch.size(), 0x90);
    // Stores the size least significant byte first; 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) file[PATCH_SIZE_OFFSET + i] = uint8_t(declared_size >> (8 * i));
    std::copy(patch.begin(), patch.end(), file.begin() + PATCH_DATA_OFFSET);
    return file;
}

TEST(Loader, ReadsExactlyThePatch)
{
    temporary_folder folder;
    const bytes patch = ips_builder().data(1, {7, 8}).end();
    write_file(folder / "stub", image_with(patch, uint32_t(patch.size())));
    embedded_patch loaded;
    // A return of 1 means loaded; the bytes handed back must equal the patch exactly, with nothing
    // from the filler before it.
    ASSERT_EQ(load_embedded_patch((folder / "stub").c_str(), OFFSETS, &loaded), 1);
    EXPECT_EQ(bytes(loaded.data, loaded.data + loaded.size), patch);
    release_embedded_patch(&loaded);
}

TEST(Loader, EmptyPatchIsAValidBlock)
{
    temporary_folder folder;
    write_file(folder / "stub", image_with({}, 0));
    embedded_patch loaded;
    ASSERT_EQ(load_embedded_patch((folder / "stub").c_str(), OFFSETS, &loaded), 1);
    EXPECT_EQ(loaded.size, 0u);
    // A zero-length patch still loads, and its data pointer must not be null.
    EXPECT_NE(loaded.data, nullptr);
    release_embedded_patch(&loaded);
}

// A file shorter than its size field says hands nothing on, and leaves the record alone.
TEST(Loader, RefusesShortAndMissingFiles)
{
    temporary_folder folder;
    const bytes patch = ips_builder().end();
    const bytes whole = image_with(patch, uint32_t(patch.size()));
    // Each image fails in its own way: it claims one byte more than it holds, claims a size near 4
    // GiB, ends two bytes into the size field, or ends 100 bytes in, well before the size offset.
    const std::vector<bytes> damaged = {
        image_with(patch, uint32_t(patch.size()) + 1),
        image_with(patch, 0xFFFFFFF0u),
        bytes(whole.begin(), whole.begin() + PATCH_SIZE_OFFSET + 2),
        bytes(100, 0),
    };
    for (const bytes& file : damaged) {
        write_file(folder / "stub", file);
        // The record starts with a size of 12345, so a failed load that wrote to it shows up in
        // the check below.
        embedded_patch loaded = {nullptr, 12345, nullptr, 0, BASE_NOT_RECORDED, {}};
        EXPECT_EQ(load_embedded_patch((folder / "stub").c_str(), OFFSETS, &loaded), 0);
        EXPECT_EQ(loaded.size, 12345u);
    }
    embedded_patch loaded;
    // Both a path that does not exist and a path that names a folder must fail.
    EXPECT_EQ(load_embedded_patch((folder / "missing").c_str(), OFFSETS, &loaded), 0);
    EXPECT_EQ(load_embedded_patch(folder.path().c_str(), OFFSETS, &loaded), 0);
}

// The base record between the size field and the patch: nothing where it is zeros or where a stub
// leaves no room for it, the fields where it is sound, and damaged wherever it is not.
TEST(Loader, ReadsTheBaseRecord)
{
    temporary_folder folder;
    const bytes patch = ips_builder().end();
    const base_record recorded = {0x100000200ull, 0xDEADBEEF, 0x01234567,
                                  0x100000210ull, 0x89ABCDEF, 0x76543210};
    uint8_t stored[BASE_RECORD_SIZE];
    encode_base_record(recorded, stored);
    const bytes sound(stored, stored + BASE_RECORD_SIZE);

    struct record_case {
        const char* name;
        bytes record;  // written after the size field
        base_record_state state;
    };
    bytes flipped = sound;
    // Changes one bit inside an otherwise sound encoded record.
    flipped[13] ^= 0x40;
    bytes other_tag = sound;
    // Keeps every field but replaces the record's first byte.
    other_tag[0] = 'b';
    const record_case cases[] = {
        {"zeros", bytes(BASE_RECORD_SIZE, 0), BASE_NOT_RECORDED},
        {"sound", sound, BASE_RECORDED},
        {"a field changed", flipped, BASE_RECORD_DAMAGED},
        {"another tag", other_tag, BASE_RECORD_DAMAGED},
        {"one stray byte", bytes(BASE_RECORD_SIZE - 1, 0), BASE_RECORD_DAMAGED},
    };
    for (const record_case& test : cases) {
        bytes file = image_with(patch, uint32_t(patch.size()));
        bytes record = test.record;
        // The "one stray byte" case becomes BASE_RECORD_SIZE - 1 zeros and a final 1. It is
        // neither all zeros nor sound, so it must read as damaged.
        if (record.size() < BASE_RECORD_SIZE) record.push_back(1);
        // Overwrites the filler between the size field and the patch with the case's record.
        std::copy(record.begin(), record.end(), file.begin() + PATCH_SIZE_OFFSET + 4);
        write_file(folder / "stub", file);
        embedded_patch loaded;
        ASSERT_EQ(load_embedded_patch((folder / "stub").c_str(), OFFSETS, &loaded), 1) << test.name;
        EXPECT_EQ(loaded.base_state, test.state) << test.name;
        if (test.state == BASE_RECORDED) {
            EXPECT_EQ(loaded.base.base_size, recorded.base_size);
            EXPECT_EQ(loaded.base.base_crc, recorded.base_crc);
            EXPECT_EQ(loaded.base.base_body_crc, recorded.base_body_crc);
            EXPECT_EQ(loaded.base.result_size, recorded.result_size);
            EXPECT_EQ(loaded.base.result_crc, recorded.result_crc);
            EXPECT_EQ(loaded.base.result_body_crc, recorded.result_body_crc);
        }
        // Whatever state the record is in, the patch after it must still come back unchanged.
        EXPECT_EQ(bytes(loaded.data, loaded.data + loaded.size), patch);
        release_embedded_patch(&loaded);
    }

    // A stub whose patch follows its size field directly has no record.
    bytes old_layout(PATCH_SIZE_OFFSET + 4 + patch.size(), 0x90);
    for (int i = 0; i < 4; ++i)
        old_layout[PATCH_SIZE_OFFSET + i] = uint8_t(patch.size() >> (8 * i));
    std::copy(patch.begin(), patch.end(), old_layout.begin() + PATCH_SIZE_OFFSET + 4);
    write_file(folder / "old", old_layout);
    embedded_patch loaded;
    // A data offset of size offset + 4 leaves no bytes for a record, so the loader must report
    // none rather than read patch bytes as one.
    ASSERT_EQ(load_embedded_patch((folder / "old").c_str(),
                                  {PATCH_SIZE_OFFSET, PATCH_SIZE_OFFSET + 4}, &loaded),
              1);
    EXPECT_EQ(loaded.base_state, BASE_NOT_RECORDED);
    EXPECT_EQ(bytes(loaded.data, loaded.data + loaded.size), patch);
    release_embedded_patch(&loaded);
}

}  // namespace
