// The console's progress line, on a clock the test sets.
#include <gtest/gtest.h>

#include <string>

#include "frontend/progress_line.h"

namespace {

struct progress_step {
    uint64_t done;
    uint32_t now_ms;
    const char* text;  // what the update writes
};

std::string update(progress_line* line, uint64_t done, uint64_t total, uint32_t now_ms)
{
    char text[PROGRESS_TEXT_CAPACITY];
    return std::string(text, progress_update(line, done, total, now_ms, text));
}

std::string clear(progress_line* line)
{
    char text[PROGRESS_TEXT_CAPACITY];
    return std::string(text, progress_clear(line, text));
}

// Nothing in the first second; then the percentage when it changes, each rewrite as wide as the
// last; the clock may wrap.
TEST(ProgressLine, ShowsALongStepOnlyAndEachPercentOnce)
{
    const uint64_t total = 6ull << 30;  // past 32 bits
    const uint32_t start = 0xFFFFFF00u;
    const progress_step steps[] = {
        {total / 2, start + 10, ""},
        {total / 2, start + 999, ""},
        {total / 1000 * 71, start + 1000, "\rCopying...   7%"},
        {total / 1000 * 75, start + 1200, ""},
        {total / 1000 * 255, start + 1300, "\rCopying...  25%"},
        {total + 1, start + 2000, "\rCopying... 100%"},
        {total, start + 2100, ""},
    };
    progress_line line;
    progress_begin(&line, "Copying...", start);
    for (const progress_step& step : steps)
        EXPECT_EQ(update(&line, step.done, total, step.now_ms), step.text) << step.now_ms - start;
    EXPECT_EQ(clear(&line), "\r" + std::string(15, ' ') + "\r");
    EXPECT_EQ(clear(&line), "");
}

TEST(ProgressLine, AShortStepLeavesNothingToClear)
{
    progress_line line;
    progress_begin(&line, "Copying...", 5000);
    EXPECT_EQ(update(&line, 10, 100, 5999), "");
    EXPECT_EQ(update(&line, 100, 100, 5999), "");
    EXPECT_EQ(clear(&line), "");
    EXPECT_EQ(update(&line, 0, 0, 9000), "") << "an empty file has no percentage";
}

}  // namespace
