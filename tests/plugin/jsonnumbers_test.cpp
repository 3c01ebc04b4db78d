// JSON reading and writing whatever the process locale; logging and fatal errors.
#include "plugin/jsonnumbers.h"
#include "commalocale.h"
#include "plugin/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <new>
#include <string>

// Counts the allocations of this test program, to show where a conversion needs none.
static std::atomic<long> allocations{0};

// Replaces the global allocator for the whole test program, so allocations made inside the code
// under test and the standard library's headers are counted too. The default array form of new
// forwards here and is counted as well.
void* operator new(size_t size) {
    allocations.fetch_add(1);
    // A request for 0 bytes asks for 1, because malloc(0) may return null and null must mean
    // failure here.
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

// Has to release with free, since the replaced operator new takes its memory from malloc.
void operator delete(void* p) noexcept { free(p); }

// The compiler may call this sized form when it knows the object's size, so it must pair with
// malloc in the same way.
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

// The expected texts hold at most sixteen significant digits, use a point, and lose trailing
// zeros: 1.0 becomes "1", and 123456789012345678.0 is rounded to 1.234567890123457e+17. Negative
// zero keeps its sign.
TEST_F(CommaLocale, RealsAreWrittenAsPercent16g) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},        {0.1, "0.1"},
        {1.0, "1"},          {1.0 / 3.0, "0.3333333333333333"},
        {1e20, "1e+20"},     {123456789012345678.0, "1.234567890123457e+17"},
        {-0.0, "-0"},        {0.000123, "0.000123"},
        {2.5e-7, "2.5e-07"}, {-1234.5, "-1234.5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonRealText(c.value), c.text);
        // Wrapping the value in an array shows that both writers use the same text as JsonRealText
        // and differ only in the spaces inside the brackets.
        Json::Value array(Json::arrayValue);
        array.append(c.value);
        EXPECT_EQ(JsonWriteCompact(array), std::string("[") + c.text + "]\n");
        EXPECT_EQ(JsonWriteIndented(array), std::string("[ ") + c.text + " ]\n");
    }
}

// The token 18446744073709551616 is one more than the largest unsigned 64-bit integer, so it can
// only be held as a double. A leading plus is accepted although strict JSON has none.
TEST_F(CommaLocale, RealTokensAreReadWithAPoint) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"1.5", 1.5},
        {"-2.25e3", -2250.0},
        {"2.5E-07", 2.5e-7},
        {"1e+20", 1e20},
        {"0.000123", 0.000123},
        {"1234567890.1234567890123456789012345678", 1234567890.1234567890123456789012345678},
        {"18446744073709551616", 18446744073709551616.0},
        {"+1.5", 1.5},
        {"+2e3", 2000.0},
    };
    for (const Case& c : cases) {
        Json::Value v;
        ASSERT_TRUE(JsonRead(std::string("[") + c.text + "]", v)) << c.text;
        ASSERT_TRUE(v[0].isDouble()) << c.text;
        // Compares exactly, without a tolerance: the token must round to the very double the
        // compiler makes of the same digits.
        EXPECT_EQ(v[0].asDouble(), c.value) << c.text;
    }
}

// Only the 32-character token has to convert without allocating. The 40-character one is checked
// for its value alone, so a conversion may allocate for it.
TEST_F(CommaLocale, ShortRealTokensConvertWithoutAllocating) {
    const std::string shortToken = "-1234567890.1234567890123456e-12";         // 32 characters
    const std::string longToken = "1234567890.12345678901234567890123456789";  // 40
    // Guards the literal: if it were edited to another length, the test would no longer cover a
    // token of exactly 32 characters.
    ASSERT_EQ(shortToken.size(), 32u);
    double value = 0;
    // Read after both strings are built, so that their own allocations do not count against the
    // conversion.
    const long before = allocations.load();
    ASSERT_TRUE(JsonDecodeReal(shortToken.data(), shortToken.data() + shortToken.size(), value));
    EXPECT_EQ(allocations.load(), before);
    EXPECT_EQ(value, -1234567890.1234567890123456e-12);
    ASSERT_TRUE(JsonDecodeReal(longToken.data(), longToken.data() + longToken.size(), value));
    EXPECT_EQ(value, 1234567890.12345678901234567890123456789);
}

// Each token must fail both as a member's value and as the whole document. 1e400 is well formed
// but lies beyond the range of a double, and that counts as a failure too.
TEST_F(CommaLocale, MalformedNumbersFailTheParse) {
    for (const char* token : {"1.2.3", "1e", "-", "1-2", "+", "1e+", "--1", "1e400", "1+2", "+-1"}) {
        Json::Value v;
        std::string errors;
        EXPECT_FALSE(JsonRead(std::string("{\"n\": ") + token + "}", v, &errors)) << token;
        EXPECT_FALSE(errors.empty()) << token;
        EXPECT_FALSE(JsonRead(token, v)) << token;
    }
    Json::Value v;
    std::string errors;
    ASSERT_FALSE(JsonRead("[1,\n 2e]", v, &errors));
    EXPECT_EQ(errors, "* Line 2, Column 2\n  '2e' is not a number.\n");
}

// Covers both ends of the signed 64-bit range. 18446744073709551615 does not fit a signed integer
// and so must come back as uintValue, while -0 reads as a plain integer 0.
TEST_F(CommaLocale, IntegersKeepTheirTypes) {
    Json::Value v;
    ASSERT_TRUE(JsonRead("[0, -0, 42, -9223372036854775808, 9223372036854775807, 18446744073709551615]", v));
    EXPECT_TRUE(v[0].isInt());
    EXPECT_EQ(v[1].asInt(), 0);
    EXPECT_EQ(v[2].asInt(), 42);
    EXPECT_EQ(v[3].type(), Json::intValue);
    EXPECT_EQ(v[3].asInt64(), INT64_MIN);
    EXPECT_EQ(v[4].asInt64(), INT64_MAX);
    EXPECT_EQ(v[5].type(), Json::uintValue);
    EXPECT_EQ(v[5].asUInt64(), UINT64_MAX);
}

// Sixteen digits do not always restore the same double, so "big" is compared with its rounded
// form, not with the value stored. 1.0 is written as "1" and therefore comes back as an integer.
TEST_F(CommaLocale, WrittenTextReadsBackWithSixteenDigits) {
    Json::Value v;
    v["whole"] = 1.0;
    v["third"] = 1.0 / 3.0;
    v["big"] = 123456789012345678.0;
    v["nested"]["list"].append(-0.5);
    for (const std::string& text : {JsonWriteCompact(v), JsonWriteIndented(v)}) {
        Json::Value back;
        ASSERT_TRUE(JsonRead(text, back)) << text;
        EXPECT_TRUE(back["whole"].isIntegral());
        EXPECT_EQ(back["whole"].asInt(), 1);
        EXPECT_EQ(back["third"].asDouble(), 0.3333333333333333);
        EXPECT_EQ(back["big"].asDouble(), 1.234567890123457e+17);
        EXPECT_EQ(back["nested"]["list"][0].asDouble(), -0.5);
    }
}

// The escaped quote must not end the string, or the "1e" after it would be read as a number. The
// line comment ends at the newline, so the member "t" behind it is still read.
TEST(JsonRead, NumbersInStringsAndCommentsAreLeftAlone) {
    Json::Value v;
    ASSERT_TRUE(JsonRead("{\"s\": \"1.2.3 \\\" 1e\", /* 1e - */ \"n\": 2.5 // -\n, \"t\": [true, null]}", v));
    EXPECT_EQ(v["s"].asString(), "1.2.3 \" 1e");
    EXPECT_EQ(v["n"].asDouble(), 2.5);
    EXPECT_TRUE(v["t"][0].asBool());
}

TEST(JsonRead, StructuralErrorsAndTrailingTextFail) {
    for (const char* text : {"", "{", "{\"a\" 1}", "[1,]x", "{} x", "[1] 2", "\"open", "[01.5.]"}) {
        Json::Value v;
        EXPECT_FALSE(JsonRead(text, v)) << text;
    }
    Json::Value deep;
    std::string errors;
    // The brackets balance, yet nesting 5000 arrays deep must be refused with an error text.
    EXPECT_FALSE(JsonRead(std::string(5000, '[') + std::string(5000, ']'), deep, &errors));
    EXPECT_FALSE(errors.empty());
    Json::Value v;
    // White space around the root value is not trailing text and must not fail the parse.
    EXPECT_TRUE(JsonRead("  {\"a\": [1, 2.5, {\"b\": -3}]}  \n", v));
    EXPECT_EQ(v["a"][2]["b"].asInt(), -3);
    EXPECT_EQ(v["a"][1].asDouble(), 2.5);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Without reals our writers give exactly the texts of jsoncpp's own writers.
TEST(JsonWrite, MatchesJsoncppWithoutReals) {
    Json::Value root;
    // Mixes characters that have short escapes, control characters that have none, and UTF-8
    // sequences of two, three and four bytes.
    root["text"] = "quote\" backslash\\ \b\f\n\r\t \x01 \x7f / caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
    root["ints"].append(0);
    root["ints"].append(Json::Int64(INT64_MIN));
    root["ints"].append(Json::UInt64(UINT64_MAX));
    root["flags"].append(true);
    root["flags"].append(false);
    root["flags"].append(Json::Value());
    root["emptyArray"] = Json::Value(Json::arrayValue);
    root["emptyObject"] = Json::Value(Json::objectValue);
    // Thirty short elements test the choice between one line and one element per line by count;
    // the two strings of 60 and 66 characters below test it by width.
    for (int i = 0; i < 30; ++i) root["long"].append(i);
    root["justFits"].append(std::string(60, 'x'));
    root["tooWide"].append(std::string(66, 'x'));
    root["tooWide"].append(1);
    root["mixed"].append(Json::Value(Json::arrayValue));
    root["mixed"].append(Json::Value(Json::objectValue));
    root["mixed"].append("s");
    root["deep"]["a"]["b"].append(root["ints"]);
    root["deep"]["a"]["b"].append(root["flags"]);
    root["deep"]["c"] = "d";
    root["objects"].append(root["deep"]);
    root["objects"].append(Json::Value(Json::objectValue));
    root["objects"].append(root["long"]);
    root["B"] = 1;  // byte order: capitals first
    // Roots that are not containers go through both writers as well, including a null.
    const Json::Value scalars[] = {Json::Value("alone"), Json::Value(7), Json::Value(), Json::Value(true)};

    Json::FastWriter fast;
    Json::StyledWriter styled;
    EXPECT_EQ(JsonWriteCompact(root), fast.write(root));
    EXPECT_EQ(JsonWriteIndented(root), styled.write(root));
    for (const Json::Value& v : scalars) {
        EXPECT_EQ(JsonWriteCompact(v), fast.write(v));
        EXPECT_EQ(JsonWriteIndented(v), styled.write(v));
    }
}

#pragma GCC diagnostic pop

TEST(JsonWrite, MalformedUtf8BecomesAReplacementCharacter) {
    // The literal is split because "b" is a hex digit and would otherwise be taken into the \xff
    // escape. The stray byte and the lead byte cut off by the end of the text each give one
    // replacement.
    EXPECT_EQ(JsonWriteCompact(Json::Value("a\xff"
                                           "b\xc3")),
              "\"a\\ufffdb\\ufffd\"\n");
    // Only the lone lead byte is replaced. The quote after it is not swallowed as a continuation
    // byte and still gets its escape.
    EXPECT_EQ(JsonWriteCompact(Json::Value("\xc3\"x")), "\"\\ufffd\\\"x\"\n");
}

// JSON has no notation for these values: NaN turns into null, and the infinities into numbers
// whose exponent is far beyond a double's range.
TEST(JsonWrite, NonFiniteRealsAsJsoncppWritesThem) {
    EXPECT_EQ(JsonRealText(NAN), "null");
    EXPECT_EQ(JsonRealText(INFINITY), "1e+9999");
    EXPECT_EQ(JsonRealText(-INFINITY), "-1e+9999");
}

TEST(Logging, LogPrintfWritesTheTextAsItIs) {
    testing::internal::CaptureStdout();
    const int n = LogPrintf("OFFLINE - %s\n", "Connect()");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "OFFLINE - Connect()\n");
    // The result counts the characters written: 10 for "OFFLINE - ", 9 for "Connect()" and 1 for
    // the newline.
    EXPECT_EQ(n, 20);
}

// The pattern matches only an empty standard error, so the message passed in must not show up
// there before the process dies.
TEST(LoggingDeathTest, FatalErrorAbortsWritingNothing) {
    EXPECT_DEATH(FatalError(0, "tried to register the same handler multiple times"), "^$");
}

}  // namespace
