// Game key names: every code of the game's range and beyond, as one table.
#include "plugin/linux/pluginthreadprocs_local.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace {

// The name of every code 0 to 255, written out from the key-binding definition.
// clang-format off
const char* const kNameOfCode[256] = {
    /*   0 */ "0x00", "0x01", "0x02", "0x03", "0x04", "0x05", "0x06", "0x07",
    /*   8 */ "0x08", "TAB", "0x0a", "0x0b", "0x0c", "ENTER", "0x0e", "0x0f",
    /*  16 */ "0x10", "0x11", "0x12", "0x13", "0x14", "0x15", "0x16", "0x17",
    /*  24 */ "0x18", "0x19", "0x1a", "ESCAPE", "0x1c", "0x1d", "0x1e", "0x1f",
    /*  32 */ "SPACE", "!", "0x22", "#", "$", "%", "&", "'",
    /*  40 */ "(", ")", "*", "+", ",", "-", ".", "/",
    /*  48 */ "0", "1", "2", "3", "4", "5", "6", "7",
    /*  56 */ "8", "9", ":", "SEMICOLON", "<", "=", ">", "?",
    /*  64 */ "@", "A", "B", "C", "D", "E", "F", "G",
    /*  72 */ "H", "I", "J", "K", "L", "M", "N", "O",
    /*  80 */ "P", "Q", "R", "S", "T", "U", "V", "W",
    /*  88 */ "X", "Y", "Z", "[", "\\", "]", "^", "_",
    /*  96 */ "`", "a", "b", "c", "d", "e", "f", "g",
    /* 104 */ "h", "i", "j", "k", "l", "m", "n", "o",
    /* 112 */ "p", "q", "r", "s", "t", "u", "v", "w",
    /* 120 */ "x", "y", "z", "{", "|", "}", "~", "BACKSPACE",
    /* 128 */ "COMMAND", "CAPSLOCK", "0x82", "PAUSE", "UPARROW", "DOWNARROW", "LEFTARROW", "RIGHTARROW",
    /* 136 */ "ALT", "CTRL", "SHIFT", "INS", "DEL", "PGDN", "PGUP", "HOME",
    /* 144 */ "END", "F1", "F2", "F3", "F4", "F5", "F6", "F7",
    /* 152 */ "F8", "F9", "F10", "F11", "F12", "0x9d", "0x9e", "0x9f",
    /* 160 */ "KP_HOME", "KP_UPARROW", "KP_PGUP", "KP_LEFTARROW", "KP_5", "KP_RIGHTARROW", "KP_END", "KP_DOWNARROW",
    /* 168 */ "KP_PGDN", "KP_ENTER", "KP_INS", "KP_DEL", "KP_SLASH", "KP_MINUS", "KP_PLUS", "KP_NUMLOCK",
    /* 176 */ "KP_STAR", "KP_EQUALS", "MOUSE1", "MOUSE2", "MOUSE3", "MOUSE4", "MOUSE5", "MOUSE6",
    /* 184 */ "MOUSE7", "MOUSE8", "MOUSE9", "MWHEELDOWN", "MWHEELUP", "JOY1", "JOY2", "JOY3",
    /* 192 */ "JOY4", "JOY5", "JOY6", "JOY7", "JOY8", "JOY9", "JOY10", "JOY11",
    /* 200 */ "JOY12", "JOY13", "JOY14", "JOY15", "JOY16", "JOY17", "JOY18", "JOY19",
    /* 208 */ "JOY20", "JOY21", "JOY22", "JOY23", "JOY24", "JOY25", "JOY26", "JOY27",
    /* 216 */ "JOY28", "JOY29", "JOY30", "JOY31", "JOY32", "AUX1", "AUX2", "AUX3",
    /* 224 */ "AUX4", "AUX5", "AUX6", "AUX7", "AUX8", "AUX9", "AUX10", "AUX11",
    /* 232 */ "AUX12", "AUX13", "AUX14", "AUX15", "AUX16", "0xed", "0xee", "0xef",
    /* 240 */ "0xf0", "0xf1", "0xf2", "0xf3", "0xf4", "0xf5", "0xf6", "0xf7",
    /* 248 */ "0xf8", "0xf9", "0xfa", "0xfb", "0xfc", "0xfd", "0xfe", "0xff",
};
// clang-format on

TEST(KeyCodeName, NamesEveryCodeOfTheGameRange) {
    // The table's index is the code itself. A code without a name must give its value as two
    // lower-case hex digits after 0x, for example "0x82" for 130; the quote character, code 34, is
    // such a case too.
    for (int32_t code = 0; code < 256; ++code) {
        EXPECT_STREQ(KeyCodeName(code), kNameOfCode[code]) << "code " << code;
    }
}

// Only -1 means "not found"; other negative codes are out of range. 256 is the first code past the
// table, and the two integer extremes would expose a range check that overflows or looks at one
// end only.
TEST(KeyCodeName, AnswersNotFoundAndOutOfRangeOutsideIt) {
    const struct {
        int32_t code;
        const char* name;
    } cases[] = {
        {-1, "<KEY NOT FOUND>"}, {-2, "<OUT OF RANGE>"},      {-5, "<OUT OF RANGE>"},
        {256, "<OUT OF RANGE>"}, {INT_MAX, "<OUT OF RANGE>"}, {INT_MIN, "<OUT OF RANGE>"},
    };
    for (const auto& c : cases) EXPECT_STREQ(KeyCodeName(c.code), c.name) << "code " << c.code;
}

// Sets drop duplicates, so when both sets are as large as the row count, no code and no name
// occurs twice. The names go in as std::string, which compares their text and not their addresses.
TEST(KeyNameTable, HoldsEachNameAndCodeOnceAndEndsWithANullRow) {
    std::set<int32_t> codes;
    std::set<std::string> names;
    int rows = 0;
    // The walk relies on the closing row with a null name; without that row it would read past the
    // end of the table.
    for (; KeyNameTable[rows].name; ++rows) {
        codes.insert(KeyNameTable[rows].code);
        names.insert(KeyNameTable[rows].name);
    }
    EXPECT_EQ(rows, 111);
    EXPECT_EQ(codes.size(), 111u);
    EXPECT_EQ(names.size(), 111u);
    // Fixes the first and last rows, so a reordered table fails even if its contents are
    // unchanged. Index 110 is the last of the 111 rows; the null row follows it.
    EXPECT_STREQ(KeyNameTable[0].name, "TAB");
    EXPECT_STREQ(KeyNameTable[110].name, "SEMICOLON");
}

}  // namespace
