/*
 * Tests the in-place string helpers: cutting at the last occurrence of a character, replacing
 * characters, unifying path separators, and skipping or finding characters from a set. Each case
 * works on a writable, NUL-terminated copy made by Buffer.
 */
#include "UpdComUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A writable copy of a text, for the helpers that work in place.
std::vector<char> Buffer(const std::string &text) {
    std::vector<char> buffer(text.begin(), text.end());
    // Adds the terminating NUL, since the helpers stop at it.
    buffer.push_back('\0');
    return buffer;
}

TEST(StringsTest, CutAtLastChar) {
    struct Case {
        const char *name;
        const char *text;
        char c;
        const char *expected;
    };
    // The text is cut at the last occurrence of the character, and that character is dropped. A
    // text without it is kept as it is. A text made of that character alone stays whole, so "/"
    // and "\n" survive while "/a" becomes empty.
    const Case cases[] = {
        {"path", "a/b/c", '/', "a/b"},
        {"slash alone", "/", '/', "/"},
        {"slash and letter", "/a", '/', ""},
        {"no slash", "abc", '/', "abc"},
        {"empty", "", '/', ""},
        {"trailing slash", "/usr/bin/", '/', "/usr/bin"},
        {"absolute program", "/usr/sbin/kivo", '/', "/usr/sbin"},
        {"two slashes", "//", '/', "/"},
        {"line feed at end", "OK\n", '\n', "OK"},
        {"line feed between", "a\nb", '\n', "a"},
        {"response lines", "one\ntwo\nthr", '\n', "one\ntwo"},
        {"line feed alone", "\n", '\n', "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buffer = Buffer(c.text);
        EXPECT_EQ(UpdcomUtilsCutAtLastChar(buffer.data(), c.c), 0);
        EXPECT_STREQ(buffer.data(), c.expected);
    }
    // A null text is accepted and returns 0.
    EXPECT_EQ(UpdcomUtilsCutAtLastChar(nullptr, '/'), 0);
}

TEST(StringsTest, ReplaceAndUnify) {
    std::vector<char> text = Buffer("a/b\\c/d");
    UpdcomUtilsReplaceChar(text.data(), '/', '-');
    EXPECT_STREQ(text.data(), "a-b\\c-d");

    text = Buffer("a/b\\c/d");
    // Unifying turns both slash and backslash into the given one. A character that is neither,
    // such as a colon, changes nothing.
    UpdcomUtilsUnifySeparators(text.data(), '\\');
    EXPECT_STREQ(text.data(), "a\\b\\c\\d");
    UpdcomUtilsUnifySeparators(text.data(), '/');
    EXPECT_STREQ(text.data(), "a/b/c/d");
    UpdcomUtilsUnifySeparators(text.data(), ':');
    EXPECT_STREQ(text.data(), "a/b/c/d");
}

TEST(StringsTest, SkipAndFind) {
    // Offsets in the text: the tab is at 2, k at 3, = at 7, the space after it at 8, ; at 14, and
    // the NUL at 15, one less than the buffer size.
    std::vector<char> text = Buffer("  \tkey = value;");
    char *start = text.data();
    EXPECT_EQ(UpdcomUtilsSkipWhileAny(start, " \t"), start + 3);
    EXPECT_EQ(UpdcomUtilsSkipUntilAny(start, "=;"), start + 7);
    // With no match, skipping stops at the NUL, not past it.
    EXPECT_EQ(UpdcomUtilsSkipUntilAny(start, "#"), start + text.size() - 1);
    EXPECT_EQ(UpdcomUtilsSkipWhileAny(start, " \tkeyvalu=;"), start + text.size() - 1);

    EXPECT_EQ(UpdcomUtilsFindLastOfAny(start, "=;"), start + text.size() - 2);
    EXPECT_EQ(UpdcomUtilsFindLastOfAny(start, "=k"), start + 7);
    EXPECT_EQ(UpdcomUtilsFindLastOfAny(start, " "), start + 8);
    // No match in the text, or an empty text, gives nullptr; a match at the first byte gives the
    // start of the text.
    EXPECT_EQ(UpdcomUtilsFindLastOfAny(start, "#!"), nullptr);
    std::vector<char> empty = Buffer("");
    EXPECT_EQ(UpdcomUtilsFindLastOfAny(empty.data(), "/"), nullptr);
    std::vector<char> first = Buffer("/abc");
    EXPECT_EQ(UpdcomUtilsFindLastOfAny(first.data(), "/"), first.data());
}

} // namespace
