// Text conversions of the settings step: number texts, the comma split, JSON value texts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include <json/reader.h>
#include <json/value.h>

#include "settings.h"

// Table-driven checks pin down how configuration text becomes numbers, id/name pairs and presence
// flags. Two tables feed TextToInt32 and TextToFloat directly. A later one parses JSON, turns each
// value into text with JsonText and sends that text through both readers, so quoted and bare
// values must give the same numbers. IsGiven is checked on its own, as it decides whether a member
// counts as set. The tests share no state and run in any order.
TEST(SettingsConversion, IntegerTextsReadLikeAtoiAndSaturate)
{
    struct Case {
        const char* text;
        int32_t expected;
    };
    // Reading stops at the first character that cannot continue a decimal integer, so "0x10" gives
    // 0 and "1e3" gives 1. Out-of-range numbers stop at the nearer limit: "-2147483649", one below
    // the range, stays INT32_MIN instead of wrapping round to a positive value.
    const Case cases[] = {
        {"5", 5},
        {"  +7x", 7},
        {"\t\n -12", -12},
        {"2.7", 2},
        {"-2.7", -2},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"- 5", 0},
        {"0x10", 0},
        {"1e3", 1},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", INT32_MAX},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999999", INT32_MAX},
        {"-99999999999999999999999999", INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(TextToInt32(c.text), c.expected) << '"' << c.text << '"';
}

TEST(SettingsConversion, FloatTextsReadLikeAtofAndClampToFloat)
{
    struct Case {
        const char* text;
        float expected;
    };
    // Unlike the integer reader, this one takes hexadecimal: "0x1p4" is 1 times 2 to the 4th, or
    // 16. "1e-60" is below the smallest float and becomes 0.
    const Case cases[] = {
        {"40", 40.0f},
        {"38.5", 38.5f},
        {"  -1.5e3x", -1500.0f},
        {".25", 0.25f},
        {"abc", 0.0f},
        {"", 0.0f},
        {"0x1p4", 16.0f},
        {"0x10", 16.0f},
        {"5.0", 5.0f},
        {"1e-60", 0.0f},
        {"3.4028234663852886e38", FLT_MAX},
        // Beyond float but finite: no undefined narrowing, the largest float instead.
        {"3.5e38", FLT_MAX},
        {"-3.5e38", -FLT_MAX},
        {"1e300", FLT_MAX},
        // Beyond double: strtod overflows, the text was still a finite number.
        {"1e400", FLT_MAX},
        {"-1e400", -FLT_MAX},
        {"inf", std::numeric_limits<float>::infinity()},
        {"-Infinity", -std::numeric_limits<float>::infinity()},
    };
    for (const Case& c : cases) EXPECT_EQ(TextToFloat(c.text), c.expected) << '"' << c.text << '"';
    // NaN compares unequal even to itself, so these texts cannot sit in the table above.
    EXPECT_TRUE(std::isnan(TextToFloat("nan")));
    EXPECT_TRUE(std::isnan(TextToFloat(" NAN(1)")));
}

TEST(SettingsConversion, SplitAtTheFirstCommaOnly)
{
    struct Case {
        const char* text;
        const char* id;
        const char* name;
        const char* before_comma;
    };
    // A text without a comma serves as both id and name, while "x," has an empty name: the comma
    // decides, not what follows it.
    const Case cases[] = {
        {"a,b,c", "a", "b,c", "a"},
        {"abc", "abc", "abc", "abc"},
        {",x", "", "x", ""},
        {"x,", "x", "", "x"},
        {"x,y", "x", "y", "x"},
        {"", "", "", ""},
        {"010101001,Voltage phase A", "010101001", "Voltage phase A", "010101001"},
    };
    for (const Case& c : cases) {
        const auto split = SplitSignalIdAndName(c.text);
        EXPECT_EQ(split.first, c.id) << c.text;
        EXPECT_EQ(split.second, c.name) << c.text;
        EXPECT_EQ(TextBeforeFirstComma(c.text), c.before_comma) << c.text;
    }
}

TEST(SettingsConversion, JsonTextsOfStringsAndNumbersReadAlike)
{
    struct Case {
        const char* json;
        const char* text;
        float as_float;
        int32_t as_int;
    };
    // JSON null becomes an empty text and so reads as 0. 1e300 shows the two readers parting: the
    // float is clamped to FLT_MAX, while the integer reader stops at the point in
    // "1.0000000000000001e+300" and returns 1.
    const Case cases[] = {
        {R"("40")", "40", 40.0f, 40},
        {R"(40)", "40", 40.0f, 40},
        {R"("2.7")", "2.7", 2.7f, 2},
        {R"(2.5)", "2.5", 2.5f, 2},
        {R"(-3)", "-3", -3.0f, -3},
        {R"(4294967295)", "4294967295", 4294967295.0f, INT32_MAX},
        {R"(1e300)", "1.0000000000000001e+300", FLT_MAX, 1},
        {R"(true)", "true", 0.0f, 0},
        {R"(null)", "", 0.0f, 0},
        {R"("")", "", 0.0f, 0},
    };
    for (const Case& c : cases) {
        Json::Value v;
        // Json::Reader accepts a bare scalar as a whole document by default.
        ASSERT_TRUE(Json::Reader().parse(c.json, v)) << c.json;
        const std::string text = JsonText(v);
        EXPECT_EQ(text, c.text) << c.json;
        EXPECT_EQ(TextToFloat(text), c.as_float) << c.json;
        EXPECT_EQ(TextToInt32(text), c.as_int) << c.json;
    }
    EXPECT_THROW(JsonText(Json::Value(Json::arrayValue)), Json::LogicError);
    EXPECT_THROW(JsonText(Json::Value(Json::objectValue)), Json::LogicError);
}

TEST(SettingsConversion, GivenMeansPresentAndNotNull)
{
    Json::Value object;
    ASSERT_TRUE(Json::Reader().parse(R"({"a": 1, "n": null, "e": "", "z": 0})", object));
    EXPECT_TRUE(IsGiven(object, "a"));
    // An empty string and a zero are values somebody wrote, so they count as given.
    EXPECT_TRUE(IsGiven(object, "e"));
    EXPECT_TRUE(IsGiven(object, "z"));
    EXPECT_FALSE(IsGiven(object, "n"));
    EXPECT_FALSE(IsGiven(object, "missing"));
    // Something that is not an object holds no member at all.
    EXPECT_FALSE(IsGiven(Json::Value(Json::arrayValue), "a"));
    EXPECT_FALSE(IsGiven(Json::Value("a"), "a"));
    EXPECT_FALSE(IsGiven(Json::Value(), "a"));
}
