/*
 * Holds the filter vocabulary and the conversions filters need. One static schema table of public
 * fields is the source from which the by-name registry, field lookups and kind names are derived.
 * Operator texts map to OpId numbers, and field ids map to categories by numeric range. Text
 * filter values become the integers, tick counts and FILETIMEs stored in records, with each
 * conversion returning a sentinel instead of throwing. Regex patterns that are only exact names or
 * literal alternatives are detected, so callers can answer them with plain comparisons or ASCII
 * case-insensitive substring tests.
 */
#include "pml_preprocess.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "pml_format.h"
#include "pml_utils.h"
#include "pml_zone.h"

namespace vantrel {

namespace pml_pre {

// ---------------------------------------------------------------------------
// Field registry
// ---------------------------------------------------------------------------

const std::vector<FieldInfo>& field_schema() {
    using K = ValueKind;
    // Text fields take only "regex"; numbers, times and flags only comparisons.
    static const std::vector<FieldInfo> schema = {
        {"event_index", {FID_EVENT_INDEX, true, true, false}, K::I64, "Event Index"},
        {"event_class", {FID_EVENT_CLASS, true, true, false}, K::DictText, "Event Class"},
        {"operation", {FID_OPERATION_REGEX, true, false, true}, K::DictText, "Operation"},
        {"duration", {FID_DURATION, true, true, false}, K::Duration, "Duration"},
        {"timestamp", {FID_TIMESTAMP, true, true, false}, K::Timestamp, "Time of Day"},
        {"result", {FID_RESULT_REGEX, true, false, true}, K::DictText, "Result"},
        {"tid", {FID_TID, true, true, false}, K::U32, "TID"},
        {"process_index", {FID_PROCESS_INDEX, false, false, false}, K::U32, "Process Index"},
        {"process_name", {FID_PROCESS_NAME, true, false, true}, K::DictText, "Process Name"},
        {"pid", {FID_PID, true, true, false}, K::U32, "PID"},
        {"parent_pid", {FID_PARENT_PID, true, true, false}, K::U32, "Parent PID"},
        {"image_path", {FID_IMAGE_PATH, true, false, true}, K::DictText, "Image Path"},
        {"command_line", {FID_COMMAND_LINE, true, false, true}, K::DictText, "Command Line"},
        {"user", {FID_USER, true, false, true}, K::DictText, "User"},
        {"company", {FID_COMPANY, true, false, true}, K::DictText, "Company"},
        {"version", {FID_VERSION, true, false, true}, K::DictText, "Version"},
        {"description", {FID_DESCRIPTION, true, false, true}, K::DictText, "Description"},
        {"integrity", {FID_INTEGRITY, true, false, true}, K::DictText, "Integrity"},
        {"session", {FID_SESSION, true, true, false}, K::U32, "Session"},
        {"authentication_id", {FID_AUTHENTICATION_ID, true, true, false}, K::U64, "Authentication ID"},
        {"virtualized", {FID_VIRTUALIZED, true, true, false}, K::OptBool, "Virtualized"},
        {"is_64_bit", {FID_IS_64_BIT, true, true, false}, K::Bool, "64-bit"},
        {"path", {FID_PATH, true, false, true}, K::Text, "Path"},
        {"category", {FID_CATEGORY, true, false, true}, K::DictText, "Category"},
        {"detail", {FID_DETAIL, true, false, true}, K::Text, "Detail"},
        {"src_ip", {FID_SRC_IP, true, false, true}, K::DictText, "Source IP"},
        {"src_port", {FID_SRC_PORT, true, true, false}, K::U32, "Source Port"},
        {"dst_ip", {FID_DST_IP, true, false, true}, K::DictText, "Destination IP"},
        {"dst_port", {FID_DST_PORT, true, true, false}, K::U32, "Destination Port"},
        {"src_host", {FID_SRC_HOST, true, false, true}, K::DictText, "Source Host"},
        {"dst_host", {FID_DST_HOST, true, false, true}, K::DictText, "Destination Host"},
        {"transport", {FID_TRANSPORT, true, false, true}, K::DictText, "Transport"},
        {"stacktrace", {FID_STACKTRACE, false, false, false}, K::AddrList, "Stack"},
    };
    // Built once on first call (a function-local static) and never changed, so references to it
    // stay valid for the whole process; neither FID_OPERATION_EXACT nor FID_RESULT_EXACT appears
    // here.
    return schema;
}

const char* value_kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::Text: return "text";
        case ValueKind::DictText: return "dict_text";
        case ValueKind::Timestamp: return "timestamp";
        case ValueKind::Duration: return "duration";
        case ValueKind::U32: return "u32";
        case ValueKind::U64: return "u64";
        case ValueKind::I64: return "i64";
        case ValueKind::Bool: return "bool";
        case ValueKind::OptBool: return "opt_bool";
        case ValueKind::AddrList: return "addr_list";
    }
    // Reached only for a value outside the listed enumerators, e.g. an int cast to ValueKind.
    return "text";
}

const std::unordered_map<std::string, FieldMeta>& field_registry() {
    static const std::unordered_map<std::string, FieldMeta> registry = [] {
        std::unordered_map<std::string, FieldMeta> m;
        // Names in the schema are distinct; emplace would keep the first entry if one repeated.
        for (const FieldInfo& f : field_schema()) m.emplace(f.name, f.meta);
        return m;
    }();
    return registry;
}

const FieldMeta* get_field_meta(const std::string& canonical) {
    const auto& reg = field_registry();
    auto it = reg.find(canonical);
    // The pointer refers into the static registry, which is never modified after it is built, so
    // it stays valid.
    return it == reg.end() ? nullptr : &it->second;
}

int parse_operator(const std::string& op) {
    // The position of each text is its OpId, so this order must follow the enum; the static_assert
    // checks only the count. Matching is exact: " ==" or "=~" gives -1.
    static const char* const texts[] = {"==", "!=", "<", "<=", ">=", ">", "regex"};
    static_assert(sizeof(texts) / sizeof(texts[0]) == OP_ID_REGEX + 1, "one text per OpId");
    for (int i = 0; i <= OP_ID_REGEX; ++i) {
        if (op == texts[i]) return i;
    }
    return -1;
}

// Examples: FID_TID 8 is header, FID_IS_64_BIT 34 is process, FID_TRANSPORT 49 is detail; 12, 35
// and -1 all land on CAT_STACKTRACE.
FieldCategory get_field_category(int fid) {
    // Ids 0-8 header, 20-34 process, 40-49 detail; everything else (the
    // gaps, 50 and above) falls to the stack trace.
    if (fid >= 0 && fid <= 8) return CAT_DIRECT_HEADER;
    if (fid >= 20 && fid <= 34) return CAT_PROCESS;
    if (fid >= 40 && fid <= 49) return CAT_DETAIL;
    return CAT_STACKTRACE;
}

// ---------------------------------------------------------------------------
// Text helpers. Case conversion is the ASCII mapping of the "C" locale, so
// that results do not depend on the locale the host process selected.
// ---------------------------------------------------------------------------

namespace {

// Narrower than isspace: vertical tab and form feed are kept.
bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes outside 'A'..'Z', including those above 0x7F, pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// strtoll / strtoull with the "no digit" and "out of range" cases folded
// into a flag. Leading blanks and a sign are accepted, trailing text ignored.
bool parse_signed(const char* s, int base, long long& out) {
    // errno is cleared first because strtoll sets it only on failure; an old ERANGE would
    // otherwise reject a good number. An empty string leaves end == s and fails.
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(s, &end, base);
    return end != s && errno != ERANGE;
}

bool parse_unsigned(const char* s, int base, unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, base);
    return end != s && errno != ERANGE;
}

// Converts a double to int64 truncating toward zero; false when it does not
// fit (infinities and NaN included).
bool double_to_i64(double d, int64_t& out) {
    // The bounds are -2^63 and 2^63, with the upper one excluded because 2^63 does not fit; NaN
    // fails both comparisons and is rejected by the negation.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    out = static_cast<int64_t>(d);
    return true;
}

}  // namespace

std::string trim(const std::string& s) {
    size_t b = 0;
    while (b < s.size() && is_trim_space(s[b])) ++b;
    // An empty or all-blank input returns here, which guarantees the backward scan below stops at
    // a non-blank before passing b.
    if (b == s.size()) return std::string();
    size_t e = s.size();
    while (is_trim_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string to_upper(const std::string& s) { return ascii_upper(std::string_view(s)); }

// ---------------------------------------------------------------------------
// Value conversion
// ---------------------------------------------------------------------------

int convert_bool(const std::string& value) {
    // " true " gives 1, "False" gives 0, "yes" or "" gives -1.
    const std::string v = to_upper(trim(value));
    if (v == "TRUE" || v == "1") return 1;
    if (v == "FALSE" || v == "0") return 0;
    return -1;
}

int64_t convert_int(const std::string& value) {
    const std::string v = trim(value);
    // The prefix counts only with a digit after it: "0x" alone takes the decimal path, reads "0"
    // and yields 0. "0x8000000000000000" reads as 2^63 and becomes INT64_MIN.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        unsigned long long u = 0;
        return parse_unsigned(v.c_str(), 16, u) ? static_cast<int64_t>(u) : -1;
    }
    // Trailing text is ignored, so "12abc" gives 12.
    long long n = 0;
    return parse_signed(v.c_str(), 10, n) ? static_cast<int64_t>(n) : -1;
}

int64_t convert_authentication_id(const std::string& value) {
    const std::string v = trim(value);
    const size_t colon = v.find(':');
    if (colon == std::string::npos) return convert_int(v);
    unsigned long long high = 0;
    unsigned long long low = 0;
    // "0:3e7" gives high 0, low 0x3e7, result 999; "1:2" gives 0x100000002. An empty half such as
    // ":5" reads no digit and fails.
    if (!parse_unsigned(v.substr(0, colon).c_str(), 16, high) || !parse_unsigned(v.c_str() + colon + 1, 16, low)) {
        return -1;
    }
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | static_cast<uint64_t>(low));
}

int64_t convert_duration_to_ticks(const std::string& value) {
    // Not trimmed, but strtod skips leading blanks itself. "0.5" gives 5,000,000 ticks at 100 ns
    // each; "1e-3" gives 10,000; a negative number gives negative ticks.
    const char* s = value.c_str();
    char* end = nullptr;
    const double seconds = std::strtod(s, &end);
    if (end == s) return -1;
    int64_t ticks = 0;
    if (!double_to_i64(seconds * static_cast<double>(pml_fmt::TICKS_PER_SECOND), ticks)) return -1;
    return ticks;
}

uint64_t convert_timestamp_to_filetime(const std::string& value, int tz_offset_seconds) {
    // 1. Six integers with one non-blank separator between each, read as
    //    formatted stream input does (blanks skipped before every item).
    std::istringstream in(value);
    // A fractional part after the seconds is not consumed here: the extraction of second stops at
    // the '.', and any text after it does not cause failure.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char sep = 0;
    in >> year >> sep >> month >> sep >> day >> sep >> hour >> sep >> minute >> sep >> second;
    if (in.fail()) return 0;

    // 2. Fraction: from the first '.' after the 'T', up to a zone designator.
    double fraction = 0.0;
    const size_t t_pos = value.find('T');
    if (t_pos != std::string::npos) {
        const size_t dot = value.find('.', t_pos);
        if (dot != std::string::npos) {
            // Prefixing "0" turns ".25+01:00" into "0.25+01:00"; the zone search then finds '+'
            // and cuts it to "0.25", which gives 2,500,000 ticks.
            std::string frac = "0" + value.substr(dot);
            const size_t zone = frac.find_first_of("+-Z", 1);
            if (zone != std::string::npos) frac.resize(zone);
            char* end = nullptr;
            const double f = std::strtod(frac.c_str(), &end);
            if (end != frac.c_str()) fraction = f;
        }
    }

    // 3. Calendar fields as UTC. Members are shifted in 64 bits so that
    //    extreme inputs cannot overflow an int; such dates are invalid.
    const int64_t tm_year = static_cast<int64_t>(year) - 1900;
    const int64_t tm_mon = static_cast<int64_t>(month) - 1;
    // Each value is an int minus a positive constant, so only the lower bound of int can be
    // crossed.
    if (tm_year < INT_MIN || tm_mon < INT_MIN) return 0;
    std::tm tm{};
    tm.tm_year = static_cast<int>(tm_year);
    tm.tm_mon = static_cast<int>(tm_mon);
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm normalizes fields out of range, so month 13 is read as January of the following year
    // and second 60 as the next minute.
    const time_t secs = timegm(&tm);
    if (secs == static_cast<time_t>(-1)) return 0;

    // 4. FILETIME = epoch + (seconds - offset) * ticks + fraction ticks.
    //    A result that overflows, or that lies before 1601 (no FILETIME),
    //    is not a usable time.
    int64_t frac_ticks = 0;
    if (!double_to_i64(fraction * static_cast<double>(pml_fmt::TICKS_PER_SECOND), frac_ticks)) return 0;
    int64_t local = 0, ticks = 0, ft = 0;
    // A false return from pml_zone::utc_from_local also gives 0; the tick arithmetic is done with
    // overflow checks because the year may be far outside the FILETIME range.
    if (!pml_zone::utc_from_local(tz_offset_seconds, static_cast<int64_t>(secs), local) ||
        __builtin_mul_overflow(local, pml_fmt::TICKS_PER_SECOND, &ticks) ||
        __builtin_add_overflow(pml_fmt::EPOCH_AS_FILETIME, ticks, &ft) || __builtin_add_overflow(ft, frac_ticks, &ft) ||
        ft < 0) {
        return 0;
    }
    return static_cast<uint64_t>(ft);
}

int convert_event_class(const std::string& value) {
    // A known class name wins; otherwise the untrimmed text is read as a number, with strtoll
    // skipping leading blanks and ignoring trailing text.
    const int named = event_class_code(trim(value));
    if (named >= 0) return named;
    long long n = 0;
    if (!parse_signed(value.c_str(), 10, n) || n < INT32_MIN || n > INT32_MAX) return -1;
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Pattern analysis
// ---------------------------------------------------------------------------

std::optional<std::string> is_exact_regex(const std::string& pattern) {
    // The minimum length 3 rejects "^$", which would have an empty name. "^Read File$" yields
    // "Read File"; "^Read.*$" is rejected.
    if (pattern.size() < 3 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
    std::string inner = pattern.substr(1, pattern.size() - 2);
    for (char c : inner) {
        if (!is_ascii_alnum(c) && c != '_' && c != ' ') return std::nullopt;
    }
    return inner;
}

std::optional<std::vector<std::string>> is_multi_exact_regex(const std::string& pattern) {
    if (pattern.size() < 3) return std::nullopt;
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t bar = pattern.find('|', start);
        const size_t end = bar == std::string::npos ? pattern.size() : bar;
        // Covers "||", a leading '|' and a trailing '|': after a final bar, start equals the size
        // and so does end.
        if (end == start) return std::nullopt;  // empty alternative
        auto name = is_exact_regex(pattern.substr(start, end - start));
        if (!name) return std::nullopt;
        names.push_back(std::move(*name));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    // A single "^A$" is refused here and left to is_exact_regex. "^A$|^B$" yields {"A", "B"}.
    if (names.size() < 2) return std::nullopt;
    return names;
}

std::optional<std::vector<std::string>> is_multi_substring(const std::string& pattern) {
    if (pattern.empty()) return std::nullopt;
    // '|' is handled as the separator; characters such as '-' or ',' are literal outside a class
    // and stay in the piece.
    static constexpr std::string_view metachars = "$()*+.?[\\]^{}";
    std::vector<std::string> pieces;
    std::string cur;
    for (char c : pattern) {
        if (c == '|') {
            // An empty alternative would match everywhere, so "a||b" and a leading '|' are
            // refused.
            if (cur.empty()) return std::nullopt;
            pieces.push_back(std::move(cur));
            cur.clear();
        } else if (metachars.find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            cur.push_back(c);
        }
    }
    // Refuses a trailing '|'. A pattern with no '|' yields one piece: "dll" gives {"dll"}.
    if (cur.empty()) return std::nullopt;
    pieces.push_back(std::move(cur));
    return pieces;
}

bool ci_contains(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > haystack.size()) return false;
    // The first needle byte is lowered once and used to skip start positions cheaply.
    // "Kernel32.DLL" and "dll": last_start is 12 - 3 = 9, and the match is found at i = 9.
    const char first = ascii_lower(needle[0]);
    const size_t last_start = haystack.size() - needle.size();
    for (size_t i = 0; i <= last_start; ++i) {
        if (ascii_lower(haystack[i]) != first) continue;
        size_t k = 1;
        while (k < needle.size() && ascii_lower(haystack[i + k]) == ascii_lower(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

// Stops at the first needle found; an empty list gives false, while an empty needle inside it
// gives true.
bool ci_contains_any(std::string_view haystack, const std::vector<std::string>& needles) {
    for (const std::string& n : needles) {
        if (ci_contains(haystack, n)) return true;
    }
    return false;
}

}  // namespace pml_pre

}  // namespace vantrel
