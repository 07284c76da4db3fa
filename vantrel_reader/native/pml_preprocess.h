// Filter vocabulary and value preparation: the field registry shared by
// filters and batch reads, operator parsing, conversion of filter values to
// the numbers stored in event records, and analysis of patterns that can be
// answered without the regular-expression engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantrel {

namespace pml_pre {

// ---------------------------------------------------------------------------
// Field registry
// ---------------------------------------------------------------------------

// Numeric values are stable (gaps included); compiled rules store them as int.
enum FieldId : int {
    FID_EVENT_INDEX = 0,
    FID_EVENT_CLASS = 1,
    FID_OPERATION_EXACT = 2,  // only produced by leaf preprocessing
    FID_OPERATION_REGEX = 3,
    FID_DURATION = 4,
    FID_TIMESTAMP = 5,
    FID_RESULT_EXACT = 6,  // only produced by leaf preprocessing
    FID_RESULT_REGEX = 7,
    FID_TID = 8,
    FID_PROCESS_INDEX = 20,
    FID_PROCESS_NAME = 21,
    FID_PID = 22,
    FID_PARENT_PID = 23,
    FID_IMAGE_PATH = 24,
    FID_COMMAND_LINE = 25,
    FID_USER = 26,
    FID_COMPANY = 27,
    FID_VERSION = 28,
    FID_DESCRIPTION = 29,
    FID_INTEGRITY = 30,
    FID_SESSION = 31,
    FID_AUTHENTICATION_ID = 32,
    FID_VIRTUALIZED = 33,
    FID_IS_64_BIT = 34,
    FID_PATH = 40,
    FID_CATEGORY = 41,
    FID_DETAIL = 42,
    FID_SRC_IP = 43,  // network endpoints, from the detail of network events
    FID_SRC_PORT = 44,
    FID_DST_IP = 45,
    FID_DST_PORT = 46,
    FID_SRC_HOST = 47,
    FID_DST_HOST = 48,
    FID_TRANSPORT = 49,
    FID_STACKTRACE = 50,
};

// src_ip ... transport: the endpoint values of network events.
constexpr bool is_network_field(int fid) { return fid >= FID_SRC_IP && fid <= FID_TRANSPORT; }

enum FieldCategory : int {
    CAT_DIRECT_HEADER = 0,  // read straight from the event record header
    CAT_PROCESS = 1,        // property of the event's process
    CAT_DETAIL = 2,         // derived from the detail bytes: path, category, detail, endpoints
    CAT_STACKTRACE = 3,
};

// The compiled filter keeps these numbers as OP_EQ ... OP_REGEX.
enum OpId : int {
    OP_ID_EQ = 0,
    OP_ID_NE = 1,
    OP_ID_LT = 2,
    OP_ID_LE = 3,
    OP_ID_GE = 4,
    OP_ID_GT = 5,
    OP_ID_REGEX = 6,
};

struct FieldMeta {
    int field_id;            // a FieldId
    bool filterable;         // may appear in a filter leaf
    bool allows_comparison;  // "==", "!=", "<", "<=", ">=", ">"
    bool allows_regex;       // "regex"
};

// What a field's value is, before any formatting: how batch reads and
// column builders should hold it.
enum class ValueKind : int {
    Text,       // free text (path, detail as JSON text)
    DictText,   // text from a small set (names, categories, process texts)
    Timestamp,  // FILETIME: 100 ns ticks since 1601-01-01 UTC
    Duration,   // 100 ns ticks
    U32,
    U64,
    I64,
    Bool,
    OptBool,   // true, false, or unknown ("n/a")
    AddrList,  // return addresses, unsigned 64-bit
};

// The name of a kind as the binding shows it: "text", "dict_text", ...
const char* value_kind_name(ValueKind kind);

// One public field: the schema every layer derives from.
struct FieldInfo {
    const char* name;
    FieldMeta meta;
    ValueKind kind;
    const char* title;  // column title analysts know ("Time of Day", "PID")
};

// The public fields in output order.
const std::vector<FieldInfo>& field_schema();

// The same fields by name; built on first use, read-only afterwards.
const std::unordered_map<std::string, FieldMeta>& field_registry();

// Exact (case-sensitive, untrimmed) lookup; null when the name is unknown.
const FieldMeta* get_field_meta(const std::string& canonical);

// The OpId of an operator text, or -1 when the text is not an operator.
int parse_operator(const std::string& op);

FieldCategory get_field_category(int fid);

// ---------------------------------------------------------------------------
// Value conversion. None of these throws; each returns a sentinel instead.
// ---------------------------------------------------------------------------

// Drops leading and trailing blanks, tabs, carriage returns and line feeds.
std::string trim(const std::string& s);
// Upper-cases ASCII letters; every other byte stays.
std::string to_upper(const std::string& s);

// 1 for TRUE/1, 0 for FALSE/0 (any case, blanks around allowed), else -1.
int convert_bool(const std::string& value);
// Decimal, or hexadecimal with a 0x prefix (bit pattern as signed); -1 when
// no digit can be read or the number is out of range.
int64_t convert_int(const std::string& value);
// "high:low" in hexadecimal, or a plain integer; -1 when unreadable.
int64_t convert_authentication_id(const std::string& value);
// Seconds (fractions and exponents allowed) to 100 ns ticks; -1 when
// unreadable or when the tick count does not fit 64 bits.
int64_t convert_duration_to_ticks(const std::string& value);
// Local ISO time "YYYY-MM-DDThh:mm:ss[.fff]" to a FILETIME; only
// tz_offset_seconds moves the time. 0 when the text is not a usable time.
uint64_t convert_timestamp_to_filetime(const std::string& value, int tz_offset_seconds);

// A class name (exact, after trimming; event_class_name) or any signed
// 32-bit decimal number; -1 when neither.
int convert_event_class(const std::string& value);

// ---------------------------------------------------------------------------
// Pattern analysis and literal matching
// ---------------------------------------------------------------------------

// "^Name$" with a name of letters, digits, underscores and blanks: the name.
std::optional<std::string> is_exact_regex(const std::string& pattern);
// "^A$|^B$|...": the names, in pattern order (at least two).
std::optional<std::vector<std::string>> is_multi_exact_regex(const std::string& pattern);
// A pattern made only of literal alternatives "a|b|c": the pieces.
std::optional<std::vector<std::string>> is_multi_substring(const std::string& pattern);

// ASCII case-insensitive substring tests; they compare in place and never allocate.
bool ci_contains(std::string_view haystack, std::string_view needle);
bool ci_contains_any(std::string_view haystack, const std::vector<std::string>& needles);

}  // namespace pml_pre

}  // namespace vantrel
