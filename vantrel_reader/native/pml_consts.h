// Event classes and the fixed name tables: operations, file-system
// sub-operations, NTSTATUS result names and read/write categories.
#pragma once

#include <cstdint>
#include <string>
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

NameLut build_operation_lut();
NameLut build_sub_operation_lut();
NameLut build_error_lut();
NameLut build_category_lut();

// Upper-case operation name -> (event class, operation). Names with spaces are
// also reachable with the spaces written as underscores.
std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> build_op_name_to_value(
    const NameLut& op_lut);

// Upper-case result name -> result code, skipping the empty name. A name shared
// by several codes maps to the lowest of them.
std::unordered_map<std::string, uint32_t> build_result_name_to_code(const NameLut& err_lut);

}  // namespace vantrel
