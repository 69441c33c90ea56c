// Output naming under Windows and Linux path rules.
#include <gtest/gtest.h>

#include <string>

#include "frontend/output_name.h"
#include "platform/platform.h"

namespace {

// separators lists the characters that end a folder name. The extension is taken from input, and
// the output name is built from stub with that extension.
struct naming_case {
    const char* separators;
    const char* stub;
    const char* input;
    const char* extension;
    const char* output;
};

// Windows rules treat backslash, slash and colon as folder ends; Linux rules treat only slash. So
// in the table's last row the whole Windows-style input is one dotless file name and becomes its
// own extension.
const char* const WINDOWS = "\\/:";
const char* const LINUX = "/";

// Only the file name's last dot counts. Dots in folders are skipped. A dotless name gives itself
// as the extension ("GAME"), and a trailing dot or an empty name gives an empty one. For the stub,
// its own extension is replaced ("HACK.EXE" becomes "HACK.SFC"), while a dot that starts its file
// name is kept, so "./.hack" gains ".gb".
const naming_case NAMING_CASES[] = {
    {WINDOWS, "C:\\PATCH\\HACK.EXE", "D:\\ROMS\\GAME.SFC", "SFC", "C:\\PATCH\\HACK.SFC"},
    {WINDOWS, "C:\\Tools 2.0\\hack.exe", "C:\\roms\\game.smc", "smc", "C:\\Tools 2.0\\hack.smc"},
    {WINDOWS, "hack", "game.bin", "bin", "hack.bin"},
    {WINDOWS, "C:\\P\\HACK.EXE", "D:\\ROMS.OLD\\GAME", "GAME", "C:\\P\\HACK.GAME"},
    {WINDOWS, ".\\hack", "game.gb", "gb", ".\\hack.gb"},
    {WINDOWS, "..\\hack", "game.gb", "gb", "..\\hack.gb"},
    {WINDOWS, "C:\\Tools 2.0\\hack", "game.gb", "gb", "C:\\Tools 2.0\\hack.gb"},
    {WINDOWS, "C:\\P\\HACK.EXE", "game.", "", "C:\\P\\HACK."},
    {WINDOWS, "C:\\P\\HACK.EXE", ".gb", "gb", "C:\\P\\HACK.gb"},
    {WINDOWS, "C:\\P\\HACK.EXE", "D:\\ROMS\\GAME", "GAME", "C:\\P\\HACK.GAME"},
    {WINDOWS, "C:hack.exe", "D:game.sfc", "sfc", "C:hack.sfc"},
    {WINDOWS, "C:/P/HACK.EXE", "D:/ROMS.OLD/GAME", "GAME", "C:/P/HACK.GAME"},
    {LINUX, "../tools-1.2/hack", "game.sfc", "sfc", "../tools-1.2/hack.sfc"},
    {LINUX, "./.hack", "game.gb", "gb", "./.hack.gb"},
    {LINUX, "/opt/roms.d/hack.run", "/home/p/My Games.v2/zelda.sfc", "sfc", "/opt/roms.d/hack.sfc"},
    {LINUX, "hack", "/home/p/roms.old/game", "game", "hack.game"},
    {LINUX, "hack", "", "", "hack."},
    {LINUX, "hack", "dir/", "", "hack."},
    {LINUX, "C:\\P\\HACK.EXE", "D:\\ROMS\\GAME", "D:\\ROMS\\GAME", "C:\\P\\HACK.D:\\ROMS\\GAME"},
};

class Naming : public ::testing::TestWithParam<naming_case> {};

TEST_P(Naming, TakesOnlyTheFileNamesDots)
{
    const naming_case& test = GetParam();
    // Both buffers start zeroed and hold NAME_CAPACITY bytes, the same room the calls are told of.
    char extension[NAME_CAPACITY] = {};
    char output[NAME_CAPACITY] = {};
    // ASSERT stops the case if the extension is refused, since the output name is built from it.
    ASSERT_EQ(get_extension_under(test.separators, test.input, extension, NAME_CAPACITY), 1);
    EXPECT_STREQ(extension, test.extension);
    ASSERT_EQ(make_output_name_under(test.separators, test.stub, output, NAME_CAPACITY, extension),
              1);
    EXPECT_STREQ(output, test.output);
}

INSTANTIATE_TEST_SUITE_P(Table, Naming, ::testing::ValuesIn(NAMING_CASES));

// The unsuffixed calls use this platform's separators; these names hold only slashes and dots in
// folders.
TEST(Naming, ThisPlatformsRulesSeparateBySlash)
{
    char extension[NAME_CAPACITY] = {};
    char output[NAME_CAPACITY] = {};
    ASSERT_EQ(get_extension("roms.v1/game.sfc", extension, NAME_CAPACITY), 1);
    EXPECT_STREQ(extension, "sfc");
    ASSERT_EQ(make_output_name("tools-1.2/hack", output, NAME_CAPACITY, extension), 1);
    EXPECT_STREQ(output, "tools-1.2/hack.sfc");
}

// A name fits when it and its terminator fit; one byte more is refused and nothing is written.
TEST(Naming, RefusesWhatDoesNotFit)
{
    // NAME_CAPACITY - 1 characters plus the terminator exactly fill the buffer.
    char buffer[NAME_CAPACITY];
    const std::string longest_extension(NAME_CAPACITY - 1, 'x');
    EXPECT_EQ(get_extension(("game." + longest_extension).c_str(), buffer, NAME_CAPACITY), 1);
    EXPECT_EQ(get_extension(("game." + longest_extension + "x").c_str(), buffer, NAME_CAPACITY), 0);

    // ".exe" is dropped and ".sfc" takes its place, so this stem fills the buffer exactly, and one
    // more stem byte overflows it by one.
    const std::string stem(NAME_CAPACITY - 1 - 1 - 3, 's');  // stem, '.', "sfc", terminator
    EXPECT_EQ(make_output_name((stem + ".exe").c_str(), buffer, NAME_CAPACITY, "sfc"), 1);
    EXPECT_EQ(std::string(buffer), stem + ".sfc");
    EXPECT_EQ(make_output_name((stem + "s.exe").c_str(), buffer, NAME_CAPACITY, "sfc"), 0);
    // A dotless 400-byte stub still gains a '.' even with an empty extension, and 401 bytes plus a
    // terminator do not fit.
    EXPECT_EQ(make_output_name(std::string(400, 'h').c_str(), buffer, NAME_CAPACITY, ""), 0);
}

// A name typed without the program's ".exe" is made whole, so that its dots are the file's.
struct started_case {
    const char* separators;
    const char* started_as;
    const char* own_file;
    const char* suffix;
    const char* whole;
};

// A name is completed only when own_file's file name equals started_as plus suffix, compared
// without regard to case. The suffix is then added as given, keeping the typed case ("myhack
// V1.2.exe"). A name already ending in the suffix is returned unchanged, as is one naming another
// file, one that would need the suffix twice, an empty name, or any name under an empty suffix.
const started_case STARTED_CASES[] = {
    {WINDOWS, "MyHack v1.2", "C:\\games\\MyHack v1.2.exe", ".exe", "MyHack v1.2.exe"},
    {WINDOWS, "myhack V1.2", "C:\\games\\MyHack v1.2.EXE", ".exe", "myhack V1.2.exe"},
    {WINDOWS, "C:\\games\\hack", "C:\\games\\hack.exe", ".exe", "C:\\games\\hack.exe"},
    {WINDOWS, "MyHack v1.2.exe", "C:\\games\\MyHack v1.2.exe", ".exe", "MyHack v1.2.exe"},
    {WINDOWS, "hack v1.2", "C:\\games\\other v1.2.exe", ".exe", "hack v1.2"},
    {WINDOWS, "hack", "C:\\games\\hack.exe.exe", ".exe", "hack"},
    {WINDOWS, "", "C:\\games\\hack.exe", ".exe", ""},
    {LINUX, "./MyHack v1.2", "/home/p/MyHack v1.2", "", "./MyHack v1.2"},
};

class StartedName : public ::testing::TestWithParam<started_case> {};

TEST_P(StartedName, IsMadeWholeOnlyForTheProgramsOwnFile)
{
    const started_case& test = GetParam();
    char whole[NAME_CAPACITY] = {};
    ASSERT_EQ(whole_started_name_under(test.separators, test.started_as, test.own_file, test.suffix,
                                       whole, NAME_CAPACITY),
              1);
    EXPECT_STREQ(whole, test.whole);
}

INSTANTIATE_TEST_SUITE_P(Table, StartedName, ::testing::ValuesIn(STARTED_CASES));

// The stem an author chose takes the place of the stub's own name, in the stub's folder.
TEST(Naming, ChosenStemGoesInTheStubsFolder)
{
    // The stem replaces only the text after the stub's last separator. A drive prefix such as "C:"
    // counts as a folder and is kept, and a stub with no separator gives just the stem.
    struct stem_case {
        const char* separators;
        const char* stub;
        const char* stem;
        const char* output;
    };
    const stem_case cases[] = {
        {WINDOWS, "C:\\Tools 2.0\\hack.exe", "MyHack v1.2", "C:\\Tools 2.0\\MyHack v1.2.sfc"},
        {WINDOWS, "C:hack", "Name", "C:Name.sfc"},
        {WINDOWS, "hack", "Name", "Name.sfc"},
        {LINUX, "../tools-1.2/hack", "MyHack v1.2", "../tools-1.2/MyHack v1.2.sfc"},
        {LINUX, "hack", ".hidden", ".hidden.sfc"},
        {LINUX, "/hack", "Name", "/Name.sfc"},
    };
    for (const stem_case& test : cases) {
        char output[NAME_CAPACITY] = {};
        ASSERT_EQ(make_output_name_from_stem_under(test.separators, test.stub, test.stem, output,
                                                   NAME_CAPACITY, "sfc"),
                  1)
            << test.stub;
        EXPECT_STREQ(output, test.output);
    }
    // Eight bytes exactly hold "d/abc.x" and its terminator; a two-letter extension needs nine
    // bytes and is refused.
    char output[8];
    EXPECT_EQ(make_output_name_from_stem_under(LINUX, "d/hack", "abc", output, sizeof output, "x"),
              1);
    EXPECT_STREQ(output, "d/abc.x");
    EXPECT_EQ(make_output_name_from_stem_under(LINUX, "d/hack", "abc", output, sizeof output, "xy"),
              0);
}

// Linux takes any path up to PATH_MAX whose file names each fit NAME_MAX: a stub started by a full
// path far longer than Windows' 260 bytes names its output.
TEST(Naming, LinuxTakesWhatItsFileSystemsTake)
{
    char output[PLATFORM_PATH_ROOM];
    // Two 250-byte folder names, each within NAME_MAX, together run far past 260 bytes.
    const std::string deep = "/home/player/" + std::string(250, 'f') + "/" + std::string(250, 'g');
    // With no chosen stem, the stub's own name takes the input's extension. When a stem is given,
    // it replaces that name in the stub's folder.
    ASSERT_EQ(name_output((deep + "/hack").c_str(), (deep + "/hack").c_str(), nullptr, "game.sfc",
                          output),
              1);
    EXPECT_EQ(std::string(output), deep + "/hack.sfc");
    ASSERT_EQ(name_output((deep + "/hack").c_str(), "/proc/x", "MyHack v1.2", "g.gb", output), 1);
    EXPECT_EQ(std::string(output), deep + "/MyHack v1.2.gb");

    // "hack." is 5 bytes, so 250 extension bytes make a 255-byte file name. The next call's one
    // extra byte passes NAME_MAX and is refused.
    const std::string longest_name(255 - 5, 'x');  // "hack." and the extension fill NAME_MAX
    EXPECT_EQ(name_output("./hack", "/x/hack", nullptr, ("g." + longest_name).c_str(), output), 1);
    EXPECT_EQ(
        name_output("./hack", "/x/hack", nullptr, ("g." + longest_name + "x").c_str(), output), 0);
    // The path grows in 201-byte steps until it alone fills PLATFORM_PATH_ROOM, so the output name
    // cannot fit even though each file name would.
    std::string too_deep;
    while (too_deep.size() < PLATFORM_PATH_ROOM) too_deep += "/" + std::string(200, 'd');
    EXPECT_EQ(name_output((too_deep + "/hack").c_str(), "/x/hack", nullptr, "g.sfc", output), 0);
}

}  // namespace
