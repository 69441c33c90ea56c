// The stems `make --name` takes: names every platform can give a player's output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/output_stem.h"

namespace {

// These are all accepted: device-like names that are not exact device names ("CONSOLE", "COM0"), a
// leading space or dot, UTF-8 text and a 255-byte name.
TEST(OutputStem, TakesNamesEveryPlatformCanMake)
{
    for (const std::string& stem : std::vector<std::string>{
             "MyHack v1.2", "Pok\xC3\xA9mon \xE2\x9C\x93 \xE7\xBF\xBB\xE8\xA8\xB3", ".hidden",
             "CONSOLE", "COM0", "nul-hack", " lead", std::string(255, 'n')})
        EXPECT_EQ(output_stem_problem(stem), nullptr) << stem;
}

// These are refused: separators and characters Windows reserves, control bytes, a trailing dot or
// space, "." and "..", device names in any case or with an extension, 256 bytes, and a lone 0xE9
// byte that is not valid UTF-8.
TEST(OutputStem, RefusesWhatSomePlatformCannotName)
{
    for (const std::string& stem : std::vector<std::string>{
             "",          "a/b",   "a\\b",        "a:b",  "a<b",  "a>b",
             "a\"b",      "a|b",   "a?b",         "a*b",  "a\tb", std::string("a\x7F", 2),
             "hack.",     "hack ", ".",           "..",   "CON",  "con",
             "Nul.txt",   "AUX ",  "prn.hack.v1", "COM1", "lpt9", std::string(256, 'n'),
             "Pok\xE9mon"})
        EXPECT_NE(output_stem_problem(stem), nullptr) << stem;
}

}  // namespace
