// JSON strings: escapes, and UTF-8 whatever bytes the value holds.

#include <gtest/gtest.h>

#include <string>

#include "output/json_text.h"

namespace {

// The UTF-8 bytes of U+FFFD, the replacement character. A macro, so that it joins with
// neighbouring string literals.
#define FFFD "\xEF\xBF\xBD"

// The value is a std::string built with a length where needed, because one row holds a NUL byte
// that would end a C string.
struct JsonRow {
    const char *name;
    std::string value;
    std::string quoted;
};

// Bytes that can't belong to a sequence are replaced one by one: the overlong C0 AF and E0 80 AF
// give 2 + 3 = 5 replacements. Only characters below 0x20 are escaped as controls, so 0x7f passes
// unchanged.
const JsonRow kJsonRows[] = {
    {"Plain", "TQuenrith", "\"TQuenrith\""},
    {"QuotesAndBackslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"ControlCharacters", std::string("\x01\n\x1f\x7f", 4), "\"\\u0001\\u000a\\u001f\x7f\""},
    {"ANulByte", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"WellFormedUtf8PassesAsItIs", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
     "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
    {"StrayBytes", "Tv\xFFq\xE9", "\"Tv" FFFD "q" FFFD "\""},
    {"ALoneContinuationByte", "\x80", "\"" FFFD "\""},
    {"OverlongForms", "\xC0\xAF\xE0\x80\xAF", "\"" FFFD FFFD FFFD FFFD FFFD "\""},
    {"ASurrogate", "\xED\xA0\x80", "\"" FFFD FFFD FFFD "\""},
    {"AboveTheLastCodePoint", "\xF4\x90\x80\x80\xF5", "\"" FFFD FFFD FFFD FFFD FFFD "\""},
    // A sequence cut short: one replacement for what there is of it.
    {"CutShortBeforeAnotherCharacter", "\xE2\x82" "A\xF0\x9F\x98\"", "\"" FFFD "A" FFFD "\\\"\""},
    {"CutShortAtTheEnd", "ok\xF0\x9F", "\"ok" FFFD "\""},
};

class JsonText : public ::testing::TestWithParam<JsonRow> {};

TEST_P(JsonText, QuotesEscapesAndKeepsItUtf8)
{
    EXPECT_EQ(GetParam().quoted, JsonString(GetParam().value));
}

// GoogleTest accepts only letters, digits and underscores here, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(JsonText, JsonText, ::testing::ValuesIn(kJsonRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
