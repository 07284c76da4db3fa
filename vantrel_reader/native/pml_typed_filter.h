// Typed filters: what the package's filter language becomes once checked.
// Leaves carry a field, an operator and typed values (integers, times and
// durations in ticks, texts, process indexes); nodes are and, or and not.
// Each leaf is answered on the value the output shows: the refined category,
// the operation with its sub-operation or protocol, the detail as "Key:
// value" text or one value of it, the event's own process. A typed filter
// may hold trees of filter_events too, which keep their exact meaning. It
// compiles into the same rules and nodes as those trees and runs in one scan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

enum class TypedOp : uint8_t { EQ, NE, LT, LE, GT, GE, IN, CONTAINS, STARTSWITH, ENDSWITH, MATCHES };

struct RawFilterNode;

struct TypedFilter {
    enum Kind : uint8_t { AND, OR, NOT, LEAF, CONST, TREE };
    Kind kind = CONST;
    bool value = true;                  // CONST
    std::vector<TypedFilter> children;  // AND, OR (any number), NOT (one)
    // LEAF: a field of the registry by name ("process_index" takes process
    // indexes; "detail" with a key is one value of the detail), the operator
    // and the values: integers for number, time (FILETIME ticks, UTC) and
    // duration (ticks) fields and for numeric detail values, else texts.
    std::string field;
    std::string key;
    bool has_key = false;
    TypedOp op = TypedOp::EQ;
    std::vector<uint64_t> ints;
    std::vector<std::string> texts;
    std::shared_ptr<const RawFilterNode> tree;  // TREE: one tree of filter_events
};

// The operator of its text ("==", "in", "contains", "~", ...); false when unknown.
bool parse_typed_op(const std::string& text, TypedOp& op);

}  // namespace vantrel
