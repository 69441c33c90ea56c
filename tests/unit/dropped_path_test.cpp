// The path in a line dropped or typed at the stub's prompt.
#include <gtest/gtest.h>

#include <string>

#include "frontend/dropped_path.h"

namespace {

struct dropped_case {
    const char* line;
    int shell_quoted;  // a POSIX terminal's line, or a Windows console's
    const char* path;
};

TEST(DroppedPath, TakesThePathOutOfWhatTheConsoleTyped)
{
    const dropped_case cases[] = {
        {"/home/ana/roms/game.gb", 1, "/home/ana/roms/game.gb"},
        {"  /roms/game.gb \t\r\n", 1, "/roms/game.gb"},
        {"'/home/ana/my games/Pok\xC3\xA9mon.gb' ", 1, "/home/ana/my games/Pok\xC3\xA9mon.gb"},
        {"\"/my games/game.gb\"", 1, "/my games/game.gb"},
        {"'/a b/it\\ s.gb'", 1, "/a b/it\\ s.gb"},  // inside quotes a backslash is a name's own
        {"/home/ana/my\\ games/game\\ \\(1\\).gb ", 1, "/home/ana/my games/game (1).gb"},
        {"/roms/game.gb\\", 1, "/roms/game.gb\\"},  // a last backslash escapes nothing
        {"file:///home/ana/my%20games/Pok%C3%A9mon.gb", 1, "/home/ana/my games/Pok\xC3\xA9mon.gb"},
        {"'file:///my%20games/game.gb'", 1, "/my games/game.gb"},
        {"file://localhost/roms/game.gb", 1, "/roms/game.gb"},
        {"file:///roms/100%25.gb", 1, "/roms/100%.gb"},
        {"file:///roms/a%2.gb", 1, "/roms/a%2.gb"},    // not an escape
        {"file:///roms/a%00.gb", 1, "/roms/a%00.gb"},  // no name holds a zero byte
        {"file://server/roms/game.gb", 1, "file://server/roms/game.gb"},
        {"\"C:\\My Games\\game.gb\"", 0, "C:\\My Games\\game.gb"},
        {"C:\\Games\\game.gb\r\n", 0, "C:\\Games\\game.gb"},
        {"file:///C:/game.gb", 0, "file:///C:/game.gb"},
        {"'game.gb\"", 1, "'game.gb\""},  // quotes that do not pair
        {"\"", 1, "\""},
        {"", 1, ""},
        {"   \r\n", 0, ""},
        {"\"\"", 0, ""},
        {"''", 1, ""},
    };
    for (const dropped_case& test : cases) {
        std::string line = test.line;
        size_t length = take_dropped_path(line.data(), test.shell_quoted);
        EXPECT_STREQ(line.c_str(), test.path) << test.line;
        EXPECT_EQ(length, std::string(test.path).size()) << test.line;
    }
}

}  // namespace
