// The argument readers and results of the one door to the browser.
#include <cmath>
#include <limits>

#include "plugintest.h"

namespace {

using browser::BoolValue;
using browser::DoubleValue;
using browser::Int32Value;
using browser::StringValue;

// Adds nothing to its base; the before_ that the string result test measures against comes from
// there.
class BrowserDoor : public BrowserMemoryTest {};

// The rows sit on both sides of the int32_t range. 2147483647.0 is the largest value accepted, and
// 2147483648.0, one more, must be refused: converting an out-of-range double, NaN or infinity to
// int32_t is undefined in C++, so the range has to be checked before the cast. Booleans and
// numeric text are not converted either.
TEST_F(BrowserDoor, IntegersComeAsInt32OrAsDoubleTruncatedTowardZero) {
    const struct {
        NPVariant arg;
        bool ok;
        int32_t value;
    } cases[] = {
        {Int32Value(-7), true, -7},
        {DoubleValue(13.9), true, 13},
        {DoubleValue(-13.9), true, -13},
        {DoubleValue(2147483647.0), true, INT32_MAX},
        {DoubleValue(-2147483648.0), true, INT32_MIN},
        {DoubleValue(2147483648.0), false, 0},
        {DoubleValue(1e20), false, 0},
        {DoubleValue(std::numeric_limits<double>::quiet_NaN()), false, 0},
        {DoubleValue(std::numeric_limits<double>::infinity()), false, 0},
        {BoolValue(true), false, 0},
        {StringValue("5", 1), false, 0},
        {browser::VoidValue(), false, 0},
    };
    for (const auto& c : cases) {
        int32_t value = 0;
        EXPECT_EQ(browser::ReadInt32Arg(&c.arg, 1, 0, value), c.ok);
        // After a refusal the content of the output is left open here; callers should go by the
        // returned flag.
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    int32_t value = 0;
    const NPVariant one = Int32Value(1);
    EXPECT_FALSE(browser::ReadInt32Arg(&one, 1, 1, value));  // past the count
    // With a count of zero the array pointer may be null, so the index has to be checked before
    // anything is read.
    EXPECT_FALSE(browser::ReadInt32Arg(nullptr, 0, 0, value));
}

TEST_F(BrowserDoor, StringsAreCopiedByTheirLength) {
    // Length 4 covers 'a', 'b', the zero and 'c'. A reader that stopped at the zero would give
    // "ab", and one that read too far would pick up an X.
    const char bytes[] = {'a', 'b', '\0', 'c', 'X', 'X'};
    const NPVariant args[] = {StringValue(bytes, 4), DoubleValue(1), StringValue(nullptr, 0)};
    std::string s;
    EXPECT_TRUE(browser::ReadStringArg(args, 3, 0, s));
    EXPECT_EQ(s, std::string("ab\0c", 4));
    EXPECT_FALSE(browser::ReadStringArg(args, 3, 1, s));
    // Null characters with length zero are a valid empty string, not a refusal.
    EXPECT_TRUE(browser::ReadStringArg(args, 3, 2, s));
    EXPECT_EQ(s, "");
    // The array does hold a third entry, but the count passed in is what limits the index.
    EXPECT_FALSE(browser::ReadStringArg(args, 2, 2, s));

    // The copy gets a terminator after its four bytes, which is why five are compared.
    auto copy = browser::CopyNPString(args[0].value.stringValue);
    EXPECT_EQ(std::string(copy.get(), 5), std::string("ab\0c\0", 5));
}

// An integer 1 is refused rather than taken as true, unlike the integer reader, which does accept
// a second numeric type.
TEST_F(BrowserDoor, BoolsAreBoolsOnly) {
    const NPVariant args[] = {BoolValue(true), Int32Value(1)};
    bool b = false;
    EXPECT_TRUE(browser::ReadBoolArg(args, 2, 0, b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(browser::ReadBoolArg(args, 2, 1, b));
    EXPECT_FALSE(browser::ReadBoolArg(args, 1, 1, b));
}

TEST_F(BrowserDoor, StringResultsLiveInBrowserMemory) {
    NPVariant result = browser::VoidValue();
    ASSERT_TRUE(browser::SetStringResult(&result, std::string("hello")));
    // One more live block: the text was copied into an allocation of the browser's, as the browser
    // will free it with its own functions.
    EXPECT_EQ(testhost::Memory().live, before_.live + 1);
    EXPECT_EQ(result.value.stringValue.UTF8Length, 5u);
    // The terminator lies past the reported length of 5 and is not counted in it.
    EXPECT_EQ(result.value.stringValue.UTF8Characters[5], '\0');
    testhost::BrowserTable()->releasevariantvalue(&result);
}

TEST_F(BrowserDoor, IdentifierTextFreesTheBrowsersCopy) {
    NPIdentifier id = browser::Identifier("IM_GetRoster");
    EXPECT_EQ(browser::IdentifierText(id), "IM_GetRoster");
    // An integer identifier has no name, so its text comes back empty.
    EXPECT_EQ(browser::IdentifierText(testhost::BrowserTable()->getintidentifier(3)), "");
}

// The installed table is a copy cut off after construct. The marker put into getvalueforurl, which
// lies beyond that point, must therefore read as null afterwards; it is never called.
TEST(BrowserTable, KeepsExactly368Bytes) {
    NPNetscapeFuncs table = *testhost::BrowserTable();
    table.getvalueforurl = reinterpret_cast<NPN_GetValueForURLPtr>(0x1234);
    ASSERT_EQ(InstallBrowserFuncs(&table), NPERR_NO_ERROR);
    EXPECT_EQ(BrowserFuncs()->construct, table.construct);
    EXPECT_EQ(BrowserFuncs()->getvalueforurl, nullptr);
    // One byte less than 368 no longer covers the whole of construct, so the table is refused.
    table.size = 367;
    EXPECT_EQ(InstallBrowserFuncs(&table), NPERR_INVALID_FUNCTABLE_ERROR);
    table.size = 448;
    // The major version is in the high byte, so 0x0100 is major version 1. The size is made
    // sufficient first so that only the version can be the reason.
    table.version = 0x0100;
    EXPECT_EQ(InstallBrowserFuncs(&table), NPERR_INCOMPATIBLE_VERSION_ERROR);
    EXPECT_EQ(InstallBrowserFuncs(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    // The installed table is shared by the whole process, so the host's own is put back for the
    // tests that follow.
    ASSERT_EQ(InstallBrowserFuncs(testhost::BrowserTable()), NPERR_NO_ERROR);
}

}  // namespace
