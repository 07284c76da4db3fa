// Event classes and the fixed name tables: operations, file-system
// sub-operations, NTSTATUS result names and read/write categories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vantrel {

using NameLut = std::unordered_map<uint32_t, std::string>;

// Operations and categories are keyed by (event class, operation), file-system
// sub-operations by (operation, sub-operation); results by the code itself.
constexpr uint32_t lut_key(uint32_t high, uint32_t low) { return (high << 16) | low; }

constexpr uint32_t EC_PROCESS = 1;
constexpr uint32_t EC_REGISTRY = 2;
constexpr uint32_t EC_FS = 3;
constexpr uint32_t EC_PROFILING = 4;
constexpr uint32_t EC_NETWORK = 5;

// The tables as maps, each call a new copy (for listings and tests; the
// lookups below read tables built once per process).
NameLut build_operation_lut();
NameLut build_sub_operation_lut();
NameLut build_error_lut();
NameLut build_category_lut();

// Upper-case operation name -> (event class, operation). Names with spaces are
// also reachable with the spaces written as underscores.
std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> build_op_name_to_value(const NameLut& op_lut);

// Upper-case result name -> result code, skipping the empty name. A name shared
// by several codes maps to the lowest of them.
std::unordered_map<std::string, uint32_t> build_result_name_to_code(const NameLut& err_lut);

// ---------------------------------------------------------------------------
// Lookups. The tables behind them are built once per process, on first use
// (safe from several threads), and never freed: every view returned stays
// valid until the process ends. An empty view means "no entry"; no stored
// name is empty except the result name of 0x103, which find_result_name
// tells apart.
// ---------------------------------------------------------------------------

// How a network event's first detail word names its protocol.
enum class NetProtocol : uint8_t { NONE, TCP, UDP };

// "Unknown" for 0, "Process", "Registry", "File System", "Profiling",
// "Network"; empty past 5.
std::string_view event_class_name(uint32_t event_class);
// The class of one of those names (exact), or -1.
int event_class_code(std::string_view name);

std::string_view operation_table_name(uint32_t event_class, uint32_t operation);
// Only the seven file-system operations with sub-operations have entries.
std::string_view sub_operation_name(uint32_t operation, uint32_t sub_operation);
// A network operation's name after its protocol ("TCP Send"); empty for
// NONE or an operation without a name.
std::string_view protocol_operation_name(NetProtocol protocol, uint32_t operation);
// True when the code has an entry; `name` is then its name (maybe empty).
bool find_result_name(uint32_t result_code, std::string_view& name);
// The category of the table alone.
std::string_view table_category(uint32_t event_class, uint32_t operation);

// The reverse maps of the tables, as build_op_name_to_value and
// build_result_name_to_code make them.
const std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>& operation_codes_by_name();
const std::unordered_map<std::string, uint32_t>& result_codes_by_name();

}  // namespace vantrel
