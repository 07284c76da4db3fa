// Field registry, operator parsing, filter value conversion and pattern analysis.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pml_format.h"
#include "pml_preprocess.h"

using namespace vantrel;

using namespace pml_pre;
using Strings = std::vector<std::string>;

namespace {

// Ticks per second of the capture's time values; the duration cases fix it at ten million, since
// "1.5s" must give 15000000 and "1e-3" must give 10000.
constexpr int64_t TPS = pml_fmt::TICKS_PER_SECOND;
// FILETIME value of 1970-01-01T00:00:00 UTC, which the timestamp cases expect for that text at
// offset 0.
constexpr uint64_t EPOCH = pml_fmt::EPOCH_AS_FILETIME;

}  // namespace

// ---------------------------------------------------------------------------
// Registry and operators
// ---------------------------------------------------------------------------

TEST(FieldRegistry, HoldsItsFieldsWithTheirPermissions) {
    // One expected registry entry; the three flags are written as 1 and 0 and compared against the
    // bool members of FieldMeta.
    struct Row {
        const char* name;
        int id;
        bool filterable, cmp, regex;
    };
    // Across these rows no field allows both comparison and regex, and only process_index and
    // stacktrace are not filterable at all.
    const Row rows[] = {
        {"event_index", FID_EVENT_INDEX, 1, 1, 0},
        {"event_class", FID_EVENT_CLASS, 1, 1, 0},
        {"operation", FID_OPERATION_REGEX, 1, 0, 1},
        {"duration", FID_DURATION, 1, 1, 0},
        {"timestamp", FID_TIMESTAMP, 1, 1, 0},
        {"result", FID_RESULT_REGEX, 1, 0, 1},
        {"tid", FID_TID, 1, 1, 0},
        {"process_index", FID_PROCESS_INDEX, 0, 0, 0},
        {"process_name", FID_PROCESS_NAME, 1, 0, 1},
        {"pid", FID_PID, 1, 1, 0},
        {"parent_pid", FID_PARENT_PID, 1, 1, 0},
        {"image_path", FID_IMAGE_PATH, 1, 0, 1},
        {"command_line", FID_COMMAND_LINE, 1, 0, 1},
        {"user", FID_USER, 1, 0, 1},
        {"company", FID_COMPANY, 1, 0, 1},
        {"version", FID_VERSION, 1, 0, 1},
        {"description", FID_DESCRIPTION, 1, 0, 1},
        {"integrity", FID_INTEGRITY, 1, 0, 1},
        {"session", FID_SESSION, 1, 1, 0},
        {"authentication_id", FID_AUTHENTICATION_ID, 1, 1, 0},
        {"virtualized", FID_VIRTUALIZED, 1, 1, 0},
        {"is_64_bit", FID_IS_64_BIT, 1, 1, 0},
        {"path", FID_PATH, 1, 0, 1},
        {"category", FID_CATEGORY, 1, 0, 1},
        {"detail", FID_DETAIL, 1, 0, 1},
        {"stacktrace", FID_STACKTRACE, 0, 0, 0},
        {"src_ip", FID_SRC_IP, 1, 0, 1},
        {"src_port", FID_SRC_PORT, 1, 1, 0},
        {"dst_ip", FID_DST_IP, 1, 0, 1},
        {"dst_port", FID_DST_PORT, 1, 1, 0},
        {"src_host", FID_SRC_HOST, 1, 0, 1},
        {"dst_host", FID_DST_HOST, 1, 0, 1},
        {"transport", FID_TRANSPORT, 1, 0, 1},
    };
    // With 33 rows below, each of them found by name, this size check means the table lists every
    // registry entry and no extra one.
    EXPECT_EQ(field_registry().size(), 33u);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const FieldMeta* m = get_field_meta(r.name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->field_id, r.id);
        EXPECT_EQ(m->filterable, r.filterable);
        EXPECT_EQ(m->allows_comparison, r.cmp);
        EXPECT_EQ(m->allows_regex, r.regex);
    }
    // Operation and result are registered under their regex ids, so a lookup by name never hands
    // back the exact-match ids for them.
    for (const auto& kv : field_registry()) {
        EXPECT_NE(kv.second.field_id, FID_OPERATION_EXACT);
        EXPECT_NE(kv.second.field_id, FID_RESULT_EXACT);
    }
}

// Lookup is case-sensitive and does no trimming or prefix matching; an empty name also yields
// nullptr.
TEST(FieldRegistry, LookupIsExact) {
    for (const char* name : {"Operation", " pid", "pid ", "PID", "", "op"}) {
        EXPECT_EQ(get_field_meta(name), nullptr) << "'" << name << "'";
    }
}

// Only these seven texts are operators; near misses such as "=", "<>", a padded "==" or upper-case
// "REGEX" all give -1.
TEST(Operators, ParseExactTextsOnly) {
    const std::pair<const char*, int> cases[] = {
        {"==", OP_ID_EQ},       {"!=", OP_ID_NE}, {"<", OP_ID_LT}, {"<=", OP_ID_LE}, {">=", OP_ID_GE}, {">", OP_ID_GT},
        {"regex", OP_ID_REGEX}, {"=", -1},        {"<>", -1},      {"REGEX", -1},    {" == ", -1},     {"", -1},
        {"contains", -1},       {"=<", -1},       {"===", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_operator(c.first), c.second) << "'" << c.first << "'";
}

// The cases probe each range's ends: 0 to 8 are header fields, 20 to 34 process fields and 40 to
// 49 detail fields. Every other probed id falls back to CAT_STACKTRACE, including the gaps between
// ranges, negatives and 1000.
TEST(Operators, FieldCategoryByIdRange) {
    const std::pair<int, FieldCategory> cases[] = {
        {0, CAT_DIRECT_HEADER}, {8, CAT_DIRECT_HEADER}, {9, CAT_STACKTRACE},  {19, CAT_STACKTRACE},   {20, CAT_PROCESS},
        {34, CAT_PROCESS},      {35, CAT_STACKTRACE},   {39, CAT_STACKTRACE}, {40, CAT_DETAIL},       {42, CAT_DETAIL},
        {49, CAT_DETAIL},       {50, CAT_STACKTRACE},   {-1, CAT_STACKTRACE}, {1000, CAT_STACKTRACE},
    };
    for (const auto& c : cases) EXPECT_EQ(get_field_category(c.first), c.second) << c.first;
}

// ---------------------------------------------------------------------------
// Value conversion
// ---------------------------------------------------------------------------

TEST(Convert, TrimAndUpper) {
    // trim strips spaces, tabs, carriage returns and newlines from both ends only, so the inner
    // blank of "a b" stays and an all-blank text becomes empty.
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim("\t \n"), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("x"), "x");
    // Only ASCII letters are raised; the two UTF-8 bytes of the accented letter pass through
    // unchanged.
    EXPECT_EQ(to_upper("RegOpenKey_x 1\xc3\xa9"), "REGOPENKEY_X 1\xc3\xa9");
}

// The text is trimmed first. "true" and "false" match in any case, while digits match only as the
// single characters 1 and 0, so "01" and anything else give -1.
TEST(Convert, Bool) {
    const std::pair<const char*, int> cases[] = {
        {" true ", 1}, {"1", 1}, {"False", 0}, {"0", 0}, {"TRUE", 1}, {"yes", -1}, {"", -1}, {"01", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_bool(c.first), c.second) << "'" << c.first << "'";
}

// Parsing takes an optional sign and an optional 0x or 0X prefix after trimming, and stops at the
// first non-digit: "42abc" gives 42, "0x1G" gives 1 and a bare "0x" gives 0. No digits or a
// decimal overflow give -1. "0x8000000000000000" comes back as INT64_MIN, so a hex text of up to
// 64 bits keeps its bit pattern, while a 65-bit one gives -1.
TEST(Convert, Int) {
    const std::pair<const char*, int64_t> cases[] = {
        {"0x10", 16},
        {"0X10", 16},
        {"-5", -5},
        {"+7", 7},
        {" 42 ", 42},
        {"42abc", 42},
        {"abc", -1},
        {"0x", 0},
        {"0x1G", 1},
        {"", -1},
        {"  ", -1},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", -1},
        {"-9223372036854775808", INT64_MIN},
        {"0xFFFFFFFFFFFFFFFF", -1},
        {"0x8000000000000000", INT64_MIN},
        {"0x10000000000000000", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_int(c.first), c.second) << "'" << c.first << "'";
}

// A text with a colon is read as two hex halves, high then low, joined as high << 32 | low: "1:0"
// is 4294967296 and "0:3e7" is 999. Each half may carry 0x, and a third part is dropped, so
// "2:3:4" uses 2 and 3. An empty or non-hex half, or a low half past 64 bits, gives -1. A text
// without a colon is read whole, so "999" stays 999.
TEST(Convert, AuthenticationId) {
    const std::pair<const char*, int64_t> cases[] = {
        {"0:3e7", 999},
        {"0x0:0x3E7", 999},
        {"999", 999},
        {"00000000:000003e7", 999},
        {"1:0", 1LL << 32},
        {" 0:3e7 ", 999},
        {"zz:1", -1},
        {"1:zz", -1},
        {":5", -1},
        {"0:10000000000000000", -1},
        {"2:3:4", (2LL << 32) | 3},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_authentication_id(c.first), c.second) << "'" << c.first << "'";
}

// Seconds are multiplied by TPS and cut to a whole tick, so "0.00000019", which is 1.9 ticks,
// becomes 1. Trailing text such as the "s" in " 1.5s" is ignored and negatives are allowed.
// Infinity, NaN, or a value like 1e300 that cannot fit, give -1.
TEST(Convert, DurationToTicks) {
    const std::pair<const char*, int64_t> cases[] = {
        {"0.5", TPS / 2},    {"2", 2 * TPS},    {"-1", -TPS}, {"abc", -1}, {"", -1},      {"1e-3", 10000},
        {" 1.5s", 15000000}, {"0.00000019", 1}, {"inf", -1},  {"nan", -1}, {"1e300", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_duration_to_ticks(c.first), c.second) << "'" << c.first << "'";
}

TEST(Convert, TimestampToFiletime) {
    // 2022-06-18T04:26:40 UTC is FILETIME 133000000000000000.
    constexpr uint64_t T0 = 133000000000000000ULL;
    // tz is an offset in seconds that is subtracted from the parsed wall time, so
    // 1970-01-01T00:00:00 at 3600 becomes EPOCH - 3600 * TPS.
    struct Case {
        const char* text;
        int tz;
        uint64_t expected;
    };
    // Worked case: 10:00:00.25 at 3600 becomes 09:00:00.25, which lies 16400 s after T0's
    // 04:26:40, hence T0 + 16400 * TPS + TPS / 4. With a blank in place of "T" the result is
    // midnight of that day, 16000 s before T0. Month 13 of 2021 rolls over to 2022-01-18, 151 days
    // before T0. Every text that fails to parse or convert comes back as 0.
    const Case cases[] = {
        {"1970-01-01T00:00:00", 0, EPOCH},
        {"1970-01-01T00:00:00", 3600, EPOCH - 3600 * TPS},
        {"1970-01-01T00:00:00.5", 0, EPOCH + TPS / 2},
        {"2022-06-18T04:26:40", 0, T0},
        {"2022-06-18T04:26:40.1234567", 0, T0 + 1234567},
        // The zone designator is never applied; only the offset moves the time.
        {"2022-06-18T10:00:00.25Z", 3600, T0 + 16400 * TPS + TPS / 4},
        {"2022-06-18T10:00:00.25+02:00", 3600, T0 + 16400 * TPS + TPS / 4},
        {"2022-06-18T10:00:00-05:00", 3600, T0 + 16400 * TPS},
        // Any non-blank character separates; a blank before the hour shifts it.
        {"2022/06/18T04:26:40", 0, T0},
        {"2022-06-18 10:00:00", 0, T0 - 16000 * TPS},
        // Out-of-range members are normalised.
        {"2021-13-18T04:26:40", 0, T0 - 151 * 86400 * TPS},
        // Not a time.
        {"2022-06-18", 0, 0},
        {"hello", 0, 0},
        {"", 0, 0},
        {"133000000000000000", 0, 0},
        {"1969-12-31T23:59:59", 0, 0},  // the calendar conversion's failure value
        {"1600-12-31T00:00:00", 0, 0},  // before the FILETIME epoch
        {"2000000000-01-01T00:00:00", 0, 0},
        {"-2147483648-01-01T00:00:00", 0, 0},
        {"2022--2147483648-01T00:00:00", 0, 0},
        {"2022-06-18T00:00:00.5e30", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert_timestamp_to_filetime(c.text, c.tz), c.expected) << "'" << c.text << "' tz " << c.tz;
    }
}

// Converting 0 to 5 to a name and back shows that the six names map one to one onto those codes;
// code 6 has no name.
TEST(Convert, EventClass) {
    // six names, the classes 0 to 5
    for (uint32_t c = 0; c <= 5; ++c) EXPECT_EQ(event_class_code(event_class_name(c)), static_cast<int>(c)) << c;
    EXPECT_EQ(event_class_name(6), "");
    // Names match exactly after trimming, so "file system" fails. Any other text has its leading
    // digits read as a number, with no check against the six classes: "9", "-2" and " 7x" give 9,
    // -2 and 7. Only text with no digits, or a value beyond int range, gives -1.
    const std::pair<const char*, int> cases[] = {
        {"File System", 3},
        {" Network ", 5},
        {"Unknown", 0},
        {"Registry", 2},
        {"file system", -1},
        {"4", 4},
        {"9", 9},
        {"-2", -2},
        {" 7x", 7},
        {"x", -1},
        {"", -1},
        {"99999999999", -1},
        {"2147483647", 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_event_class(c.first), c.second) << "'" << c.first << "'";
}

// ---------------------------------------------------------------------------
// Pattern analysis
// ---------------------------------------------------------------------------

TEST(Patterns, ExactName) {
    // An anchored pattern yields its body when that body holds letters, digits, underscores and
    // spaces, as in "Process Create". An empty body, a hyphen, dot, star, tab or non-ASCII byte,
    // or a missing anchor, each give nullopt.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"^RegOpenKey$", "RegOpenKey"},
        {"^Process Create$", "Process Create"},
        {"^IRP_MJ_READ$", "IRP_MJ_READ"},
        {"^x$", "x"},
        {"^$", std::nullopt},
        {"^a-b$", std::nullopt},
        {"^a.b$", std::nullopt},
        {"^a*$", std::nullopt},
        {"^a\tb$", std::nullopt},
        {"^\xc3\xa9$", std::nullopt},
        {"RegOpenKey$", std::nullopt},
        {"^RegOpenKey", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(is_exact_regex(c.first), c.second) << "'" << c.first << "'";
}

// Every alternative must itself be a fully anchored name. A single anchored name is not an
// alternation and gives nullopt. So does an empty alternative at the start, middle or end, and so
// does any alternative holding a metacharacter.
TEST(Patterns, AlternationOfExactNames) {
    const std::pair<const char*, std::optional<Strings>> cases[] = {
        {"^ReadFile$|^WriteFile$", Strings{"ReadFile", "WriteFile"}},
        {"^A$|^B$|^C D$", Strings{"A", "B", "C D"}},
        {"^ReadFile|WriteFile$", std::nullopt},
        {"^ReadFile$", std::nullopt},
        {"^A$||^B$", std::nullopt},
        {"|^A$|^B$", std::nullopt},
        {"^A$|^B$|", std::nullopt},
        {"^A$|^B.$", std::nullopt},
        {"ab", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(is_multi_exact_regex(c.first), c.second) << "'" << c.first << "'";
}

// Unlike the anchored forms, a single alternative counts here, and spaces, hyphens, commas and
// UTF-8 bytes are taken literally. Empty text or any empty alternative gives nullopt, and the
// backslash in "C:\\Windows" rejects the whole pattern.
TEST(Patterns, LiteralAlternatives) {
    const std::pair<const char*, std::optional<Strings>> cases[] = {
        {"abc", Strings{"abc"}},
        {"chrome|firefox", Strings{"chrome", "firefox"}},
        {"a b|c-d,e", Strings{"a b", "c-d,e"}},
        {"\xc3\xa9|x", Strings{"\xc3\xa9", "x"}},
        {"", std::nullopt},
        {"|a", std::nullopt},
        {"a||b", std::nullopt},
        {"a|", std::nullopt},
        {"C:\\Windows", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(is_multi_substring(c.first), c.second) << "'" << c.first << "'";
    // Each regex metacharacter other than "|" rejects the pattern when it sits between two
    // letters.
    for (char metachar : std::string("$()*+.?[\\]^{}")) {
        EXPECT_EQ(is_multi_substring(std::string("a") + metachar + "b"), std::nullopt) << metachar;
    }
}

// ci_contains folds ASCII letters only, and an empty needle matches any haystack, even an empty
// one.
TEST(Patterns, CaseInsensitiveContains) {
    struct Case {
        const char* haystack;
        const char* needle;
        bool expected;
    };
    const Case cases[] = {
        {"C:\\WINDOWS\\system32", "windows", true},
        {"abc", "ABC", true},
        {"aab", "ab", true},  // partial match at 0, full match at 1
        {"ab", "b", true},
        {"abc", "", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"abc", "bd", false},
        {"", "a", false},
        {"\xc3\x89", "\xc3\xa9", false},  // only ASCII letters fold
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ci_contains(c.haystack, c.needle), c.expected) << c.haystack << " / " << c.needle;
    }
    // ci_contains_any is true when any needle matches, ignoring case, and false for an empty
    // needle list.
    EXPECT_TRUE(ci_contains_any("chrome.exe", {"firefox", "CHROME"}));
    EXPECT_FALSE(ci_contains_any("chrome.exe", {"firefox", "edge"}));
    EXPECT_FALSE(ci_contains_any("chrome.exe", {}));
}
