/*
 * Turns a typed filter into the reader's compiled form: flat vectors of tree nodes, rules and
 * preprocessed leaves, with a leaf's rule and preprocessed leaf always pushed as a pair.
 * compile_typed_recursive walks the filter depth first and pushes each node before its children,
 * so a node's index is the size of f.nodes on entry. Leaves choose a rule type from the field's id
 * and category, with integer or text tests built by the helpers above. Embedded filter_events
 * trees go to convert_tree_recursive. Every refusal is thrown as FilterInvalid, which callers can
 * catch as std::invalid_argument.
 */
#include "pml_typed_filter.h"

#include <algorithm>

#include "pml_preprocess.h"
#include "vantrel_reader.h"

namespace vantrel {

// Matching is exact and case-sensitive and walks the whole table. On no match `op` is left as it
// was and false is returned.
bool parse_typed_op(const std::string& text, TypedOp& op) {
    static const std::pair<const char*, TypedOp> ops[] = {
        {"==", TypedOp::EQ},
        {"!=", TypedOp::NE},
        {"<", TypedOp::LT},
        {"<=", TypedOp::LE},
        {">", TypedOp::GT},
        {">=", TypedOp::GE},
        {"in", TypedOp::IN},
        {"contains", TypedOp::CONTAINS},
        {"startswith", TypedOp::STARTSWITH},
        {"endswith", TypedOp::ENDSWITH},
        {"~", TypedOp::MATCHES},
    };
    for (const auto& [name, id] : ops) {
        if (text == name) {
            op = id;
            return true;
        }
    }
    return false;
}

namespace {

// Declared noreturn so that the switches below can fall out of a refusing case without returning a
// value.
[[noreturn]] void refuse(const std::string& msg) { throw FilterInvalid(msg); }

bool is_comparison(TypedOp op) {
    return op == TypedOp::EQ || op == TypedOp::NE || op == TypedOp::LT || op == TypedOp::LE || op == TypedOp::GT ||
           op == TypedOp::GE;
}

// The OP_* number of a comparison (IN compares for equality).
int op_number(TypedOp op) {
    switch (op) {
        case TypedOp::NE: return OP_NE;
        case TypedOp::LT: return OP_LT;
        case TypedOp::LE: return OP_LE;
        case TypedOp::GT: return OP_GT;
        case TypedOp::GE: return OP_GE;
        default: return OP_EQ;
    }
}

// IN is true when `v` equals any of the values. Every other comparison uses only the first value,
// so `values` must not be empty; the compiler refuses empty ints before it gets here. Text
// operators reach the default and give false.
bool compare_u64(uint64_t v, TypedOp op, const std::vector<uint64_t>& values) {
    if (op == TypedOp::IN) return std::find(values.begin(), values.end(), v) != values.end();
    const uint64_t t = values.front();
    switch (op) {
        case TypedOp::EQ: return v == t;
        case TypedOp::NE: return v != t;
        case TypedOp::LT: return v < t;
        case TypedOp::LE: return v <= t;
        case TypedOp::GT: return v > t;
        case TypedOp::GE: return v >= t;
        default: return false;
    }
}

// Only ASCII A to Z are lowered; every other byte, including those of multi-byte UTF-8 characters,
// is copied unchanged.
std::string lowered(const std::string& s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

// The text test of a leaf; `negated` is set for "!=", which is "not ==".
TextTest text_test(const TypedFilter& leaf, bool& negated) {
    TextTest t;
    // "!=" is compiled as EQUALS, and the caller wraps the leaf in a NOT node when `negated` is
    // set.
    negated = leaf.op == TypedOp::NE;
    switch (leaf.op) {
        case TypedOp::EQ:
        case TypedOp::NE:
        case TypedOp::IN: t.op = TextOp::EQUALS; break;
        case TypedOp::CONTAINS: t.op = TextOp::CONTAINS; break;
        case TypedOp::STARTSWITH: t.op = TextOp::STARTSWITH; break;
        case TypedOp::ENDSWITH: t.op = TextOp::ENDSWITH; break;
        case TypedOp::MATCHES: t.op = TextOp::MATCHES; break;
        default: refuse("Operator not supported for the text field '" + leaf.field + "'");
    }
    if (leaf.texts.empty()) refuse("No value for the field '" + leaf.field + "'");
    // A regular expression uses only the first text. Other operators keep every text as a lowered
    // needle, so "in" with three texts gives three needles.
    if (t.op == TextOp::MATCHES) {
        t.regex = Regex::compile(leaf.texts.front());
    } else {
        for (const std::string& v : leaf.texts) t.needles.push_back(lowered(v));
    }
    return t;
}

}  // namespace

VantrelReader::CompiledFilter VantrelReader::compile_typed(const TypedFilter& root, int tz_offset_seconds) const {
    CompiledFilter f;
    f.root = compile_typed_recursive(root, tz_offset_seconds, f, 1);
    // The placeholder rule is paired with a leaf of field_id -1, which keeps f.rules and f.leaves
    // the same length.
    if (f.rules.empty()) {  // a filter of constants: the scan still walks the nodes
        f.rules.emplace_back();
        PreprocessedLeaf none;
        none.field_id = -1;
        f.leaves.push_back(std::move(none));
    }
    return f;
}

int VantrelReader::compile_typed_recursive(const TypedFilter& node, int tz_offset_seconds, CompiledFilter& f,
                                           int depth) const {
    using namespace pml_pre;
    // The root is compiled at depth 1, so a chain of MAX_FILTER_DEPTH nested nodes is still
    // accepted.
    if (depth > MAX_FILTER_DEPTH)
        throw FilterInvalid("Filter tree is nested deeper than " + std::to_string(MAX_FILTER_DEPTH) + " levels");
    // Each branch pushes its own node first, so this is the index it returns, except for a TREE,
    // which returns the index convert_tree_recursive gives.
    const int my_idx = static_cast<int>(f.nodes.size());
    switch (node.kind) {
        case TypedFilter::TREE:
            if (!node.tree) refuse("Empty filter tree");
            return convert_tree_recursive(*node.tree, tz_offset_seconds, f.rules, f.nodes, f.leaves, depth);
        case TypedFilter::CONST:
            // true: an and of nothing; false: an or of nothing
            f.nodes.push_back(TreeNode{node.value ? NT_AND : NT_OR, 0, {}});
            return my_idx;
        case TypedFilter::AND:
        case TypedFilter::OR:
        case TypedFilter::NOT: {
            // Only NOT checks its child count. An AND or OR with no children is kept and acts like
            // the constants above.
            if (node.kind == TypedFilter::NOT && node.children.size() != 1) refuse("'not' takes one filter");
            // The placeholder reserves my_idx before the children are pushed. `me` is taken only
            // after the recursion, because push_back may move f.nodes and would leave an earlier
            // reference dangling.
            f.nodes.push_back(TreeNode{});
            std::vector<int> children;
            children.reserve(node.children.size());
            for (const TypedFilter& c : node.children)
                children.push_back(compile_typed_recursive(c, tz_offset_seconds, f, depth + 1));
            TreeNode& me = f.nodes[static_cast<size_t>(my_idx)];
            me.type = node.kind == TypedFilter::AND ? NT_AND : node.kind == TypedFilter::OR ? NT_OR : NT_NOT;
            me.children = std::move(children);
            return my_idx;
        }
        case TypedFilter::LEAF: break;
    }

    const FieldMeta* meta = get_field_meta(node.field);
    if (meta == nullptr) refuse("Unknown field: '" + node.field + "'");
    // process_index is let through even when the registry marks it not filterable.
    if (!meta->filterable && meta->field_id != FID_PROCESS_INDEX)
        refuse("Field '" + node.field + "' is not filterable");
    const int fid = meta->field_id;
    TreeRule rule;
    PreprocessedLeaf leaf;
    leaf.field_id = -1;  // narrows nothing unless set below
    bool negated = false;
    // A field that is not the detail and has no regex support is numeric. A keyed detail leaf is
    // numeric only when it carries integers. For example, detail with key "Length" and ints {5}
    // compares numbers, while the same key with texts {"5"} compares text.
    const bool numeric = (fid != FID_DETAIL && !meta->allows_regex) || (node.has_key && !node.ints.empty());
    if (numeric) {
        if (!is_comparison(node.op) && node.op != TypedOp::IN)
            refuse("Operator not supported for the field '" + node.field + "'");
        if (node.ints.empty()) refuse("No value for the field '" + node.field + "'");
    }

    if (fid == FID_DETAIL && node.has_key) {
        rule.type = RT_DETAIL_VALUE;
        rule.detail_key = node.key;
        if (numeric) {
            rule.numeric = true;
            rule.op_id = op_number(node.op);
            rule.int_value = node.ints.front();
            if (node.op == TypedOp::IN) rule.int_values = node.ints;
        } else {
            rule.text = text_test(node, negated);
        }
    } else if (fid >= FID_SRC_IP && fid <= FID_TRANSPORT) {
        rule.type = RT_NETWORK_VALUE;
        rule.net_field = fid;
        if (numeric) {
            rule.op_id = op_number(node.op);
            rule.int_value = node.ints.front();
            if (node.op == TypedOp::IN) rule.int_values = node.ints;
        } else {
            rule.text = text_test(node, negated);
        }
    } else if (fid == FID_PROCESS_INDEX || get_field_category(fid) == CAT_PROCESS) {
        rule.type = RT_PROCESS_MASK;
        // A sorted copy lets process_index be tested with binary_search once per process.
        std::vector<uint64_t> wanted = node.ints;
        std::sort(wanted.begin(), wanted.end());
        TextTest test;
        RegexMatchData md;
        if (!numeric) test = text_test(node, negated);
        // Decides whether one process matches the leaf. mark_processes applies it to the process
        // table, and the case below applies it to a blank process.
        auto marked = [&](const PmlProcessInfo& pi) {
            if (fid == FID_PROCESS_INDEX) return std::binary_search(wanted.begin(), wanted.end(), pi.process_index);
            if (!numeric) return test.test(get_proc_str(pi, fid), md);
            return compare_u64(static_cast<uint64_t>(get_proc_int(pi, fid)), node.op, node.ints);
        };
        if (process_table().empty()) {
            // No process is known: every event shows empty process values.
            const bool all = marked(PmlProcessInfo{});
            rule.type = RT_HEADER_CMP;
            rule.field_offset = -1;
            rule.field_size = 8;
            // Compares the event index with 0 (unsigned): GE holds for every event and LT for
            // none, so the leaf becomes a constant.
            rule.op_id = all ? OP_GE : OP_LT;
            rule.int_value = 0;
        } else {
            mark_processes(rule, marked);
        }
    } else if (numeric) {
        // header numbers: the event index, class, thread, time and duration
        if (fid == FID_EVENT_INDEX) {
            rule.field_offset = -1;
            rule.field_size = 8;
        } else {
            const auto& spec = header_field_spec();
            const auto it = spec.find(fid);
            if (it == spec.end()) refuse("Field '" + node.field + "' cannot be compared");
            rule.field_offset = it->second.first;
            rule.field_size = it->second.second;
        }
        if (node.op == TypedOp::IN) {
            rule.type = RT_HEADER_EQ_ANY;
            rule.int_values = node.ints;
        } else {
            rule.type = RT_HEADER_CMP;
            rule.op_id = op_number(node.op);
            rule.int_value = node.ints.front();
            // Only comparisons on the event index or time stamp are copied into the preprocessed
            // leaf. For example, timestamp >= T gives op_id OP_GE and int_value T, and every other
            // leaf keeps field_id -1. IN never sets it.
            if (fid == FID_EVENT_INDEX || fid == FID_TIMESTAMP) {
                leaf.field_id = fid;
                leaf.op_id = rule.op_id;
                leaf.int_value = static_cast<int64_t>(rule.int_value);
            }
        }
    } else {
        switch (fid) {
            case FID_OPERATION_REGEX: rule.type = RT_SHOWN_OPERATION; break;
            case FID_RESULT_REGEX: rule.type = RT_RESULT_TEXT; break;
            case FID_CATEGORY: rule.type = RT_SHOWN_CATEGORY; break;
            case FID_PATH: rule.type = RT_PATH_TEXT; break;
            case FID_DETAIL: rule.type = RT_DETAIL_TEXT; break;
            default: refuse("Field '" + node.field + "' cannot be compared as text");
        }
        rule.text = text_test(node, negated);
        fill_fixed_answers(rule);
    }

    // The rule and its leaf take the same index in their vectors, and the leaf node refers to both
    // through rule_idx.
    const int rule_idx = static_cast<int>(f.rules.size());
    f.rules.push_back(std::move(rule));
    f.leaves.push_back(std::move(leaf));
    if (!negated) {
        f.nodes.push_back(TreeNode{NT_LEAF, rule_idx, {}});
        return my_idx;
    }
    // For a negated leaf at index 5, node 5 becomes NOT with child 6, and node 6, pushed next, is
    // the leaf itself.
    f.nodes.push_back(TreeNode{NT_NOT, 0, {my_idx + 1}});
    f.nodes.push_back(TreeNode{NT_LEAF, rule_idx, {}});
    return my_idx;
}

}  // namespace vantrel
