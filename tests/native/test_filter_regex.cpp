// Patterns read as ECMAScript patterns do, on bytes, with bounded matching.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "pml_filter_core.h"

using namespace vantrel;

namespace {

bool found(const std::string& pattern, const std::string& text) {
    RegexMatchData md;
    return Regex::compile(pattern).search(text, md);
}

TEST(FilterRegex, EcmaScriptMeaning) {
    struct Case {
        const char* pattern;
        std::string text;
        bool found;
    } cases[] = {
        {"system32", "C:\\WINDOWS\\SYSTEM32\\x", true},  // case-insensitive search anywhere
        {"^abc$", "abc", true},
        {"c$", "abc\n", false},  // "$" only at the very end
        {"^b", "a\nb", false},   // "^" only at the start
        {"a.c", "a-c", true},
        {"a.c", "a\nc", false},  // "." stops at line terminators
        {"a.c", "a\rc", false},
        {"\\u0041\\u0062", "xaBx", true},  // \uhhhh
        {"(a)?\\1b", "b", true},           // an unset group matches the empty text
        {"^.{2}$", "\xc3\xa9", true},      // bytes, not UTF-8 characters
        {"\\xe9", "caf\xe9", true},
        {"\\bfile\\b", "a file.txt", true},
        {"\\d{3}", "ab12c", false},
        {"[^a]", "aaa", false},
        {"x", std::string("a\0x", 3), true},  // text with NUL bytes is searched whole
        {"a[]", "a", false},                  // the empty class matches nothing
        {"a[^]b", "a\nb", true},              // and its complement any byte
        {"\\cJ", "\n", true},
    };
    for (const Case& c : cases) EXPECT_EQ(found(c.pattern, c.text), c.found) << c.pattern;
}

TEST(FilterRegex, RefusedPatternsCarryTheEnginesMessage) {
    struct Case {
        const char* pattern;
        const char* message_part;
    } cases[] = {
        {"(", "missing closing parenthesis"},
        {"[a", "missing terminating ]"},
        {"(*UTF)a", "UTF"},
        {"\\u20ac", "too large"},  // no characters above 0xFF without UTF mode
    };
    for (const Case& c : cases) {
        try {
            Regex::compile(c.pattern);
            ADD_FAILURE() << c.pattern << " compiled";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
            EXPECT_EQ(what.rfind("Invalid regular expression '" + std::string(c.pattern) + "': ", 0), 0u) << what;
        }
    }
}

TEST(FilterRegex, LongTextsAndRunawayPatterns) {
    // Texts far beyond what a recursive matcher survives.
    const std::string long_text = std::string(400000, 'a') + "b";
    EXPECT_TRUE(found("(a|b)*b$", long_text));
    EXPECT_TRUE(found("a+b", long_text));
    EXPECT_FALSE(found("c", long_text));
    // Catastrophic backtracking stops at the match limit with an error.
    RegexMatchData md;
    const Regex runaway = Regex::compile("(a+)+$");
    try {
        runaway.search(std::string(40, 'a') + "!", md);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("match limit"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(runaway.search("aaa", md));  // the match data stays usable
}

}  // namespace
