// The stub's own inflate against streams zlib writes: every block type, and streams that must be
// refused.
#include "engine/inflate.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <vector>

#include "engine/payload_unwrap.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes sample_payload()
{
    bytes data;
    uint32_t state = 7;
    for (int i = 0; i < 40000; ++i) {
        state = state * 1103515245u + 12345u;
        // Stretches of text, of repeats and of noise, so that every kind of block and code shows.
        data.push_back(i % 3000 < 1000   ? uint8_t("a patch payload "[i % 16])
                       : i % 3000 < 2000 ? uint8_t(i / 7)
                                         : uint8_t(state >> 16));
    }
    return data;
}

bytes deflated(const bytes& data, int level, int strategy)
{
    z_stream stream = {};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    bytes out(deflateBound(&stream, uLong(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = uInt(data.size());
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

int inflates_to(const bytes& stream, const bytes& expected, uint64_t stated)
{
    bytes out(stated);
    return inflate_zlib(stream.data(), stream.size(), out.data(), out.size()) && out == expected;
}

TEST(Inflate, TakesWhatZlibWrites)
{
    const bytes data = sample_payload();
    const struct {
        int level, strategy;
    } ways[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY},
                {9, Z_DEFAULT_STRATEGY}, {9, Z_FIXED},
                {9, Z_HUFFMAN_ONLY},     {6, Z_RLE}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.level * 10 + way.strategy);
        const bytes stream = deflated(data, way.level, way.strategy);
        EXPECT_TRUE(inflates_to(stream, data, data.size()));
        EXPECT_LE(data.size(), largest_inflated_size(stream.size()));
    }
    EXPECT_TRUE(inflates_to(deflated({}, 9, Z_DEFAULT_STRATEGY), {}, 0));
}

TEST(Inflate, RefusesBrokenStreamsAndWrongSizes)
{
    const bytes data = sample_payload();
    const bytes stream = deflated(data, 9, Z_DEFAULT_STRATEGY);
    bytes cut(stream.begin(), stream.end() - 1);
    bytes longer = stream;
    longer.push_back(0);
    bytes wrong_check = stream;
    wrong_check[stream.size() - 1] ^= 1;
    bytes damaged = stream;
    damaged[stream.size() / 2] ^= 0x10;
    bytes dictionary = stream;
    dictionary[1] = 0xBB;  // FDICT set, the header's check still right (0x78BB % 31 == 0)
    for (const bytes& bad : {cut, longer, wrong_check, damaged, dictionary})
        EXPECT_FALSE(inflates_to(bad, data, data.size()));
    EXPECT_FALSE(inflates_to(stream, data, data.size() - 1));
    EXPECT_FALSE(inflates_to(stream, data, data.size() + 1));
}

}  // namespace
