// Arbitrary bytes as a capture file, then a fixed set of filters compiled and
// scanned over it with one and with two threads: every rule kind (header
// comparisons and event-index and time-stamp narrowing, exact operation and
// result codes, operation and result patterns, process masks over every
// process text and number, path, category and detail patterns) alone and
// under AND, OR and NOT. Both scans must give the same indices. The capture
// is opened strictly and salvaging.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "vantrel_reader.h"

using namespace vantrel;

namespace {

// Builds a leaf that compares one field with a text value; the number and flag builders below
// start from it and add their typed value.
RawFilterNode leaf(const std::string& field, const std::string& op, const std::string& value) {
    RawFilterNode n;
    n.type = RawFilterNode::LEAF;
    n.field_name = field;
    n.op = op;
    n.value_str = value;
    return n;
}

// The text stays empty; the number is carried in value_num with value_is_num set beside it.
RawFilterNode num(const std::string& field, const std::string& op, double value) {
    RawFilterNode n = leaf(field, op, "");
    n.value_num = value;
    n.value_is_num = true;
    return n;
}

// A boolean leaf carries its value twice, as the text "True" or "False" and as value_bool, always
// under "==".
RawFilterNode flag(const std::string& field, bool value) {
    RawFilterNode n = leaf(field, "==", value ? "True" : "False");
    n.value_is_bool = true;
    n.value_bool = value;
    return n;
}

// Builds an AND, OR or NOT node over the given children, moved in.
RawFilterNode inner(RawFilterNode::Type type, std::vector<RawFilterNode> children) {
    RawFilterNode n;
    n.type = type;
    n.children = std::move(children);
    return n;
}

// NOT gets a one-element child list holding the negated node.
RawFilterNode negate(RawFilterNode child) {
    std::vector<RawFilterNode> v;
    v.push_back(std::move(child));
    return inner(RawFilterNode::NOT, std::move(v));
}

const std::vector<RawFilterNode>& filters() {
    // Built once, on the first call, as a function-local static; every fuzz input then scans the
    // same filter objects.
    static const std::vector<RawFilterNode> all = [] {
        std::vector<RawFilterNode> f = {
            num("event_index", ">=", 1),
            num("event_class", "==", 3),
            num("duration", ">", 0),
            leaf("timestamp", ">=", "2024-01-01T00:00:00"),
            leaf("timestamp", "<=", "2030-01-01T00:00:00.5"),
            num("tid", "!=", 0),
            leaf("operation", "regex", "^ReadFile$"),
            leaf("operation", "regex", "^(Process_Create|RegOpenKey|TCP Send)$"),
            leaf("operation", "regex", "Query|Set"),
            leaf("operation", "regex", "(?i)^reg.*value$"),
            leaf("result", "regex", "^SUCCESS$"),
            leaf("result", "regex", "NOT FOUND|0x"),
            leaf("process_name", "regex", "\\.exe$"),
            leaf("image_path", "regex", "^C:\\\\"),
            leaf("command_line", "regex", "-"),
            leaf("user", "regex", "SYSTEM"),
            leaf("company", "regex", "Micro"),
            leaf("version", "regex", "^10\\."),
            leaf("description", "regex", "."),
            leaf("integrity", "regex", "High|System"),
            num("pid", "<", 1000),
            num("parent_pid", ">=", 4),
            num("session", "==", 1),
            num("authentication_id", "==", 999),
            flag("virtualized", false),
            flag("is_64_bit", true),
            leaf("path", "regex", "\\\\Windows\\\\|:[0-9]+"),
            leaf("category", "regex", "Read|Write Metadata"),
            leaf("detail", "regex", "\"Length\": [1-9]"),
        };
        // Narrowing by event index combined with a path pattern under AND.
        f.push_back(inner(RawFilterNode::AND, {num("event_index", "<", 50), leaf("path", "regex", "a")}));
        f.push_back(inner(RawFilterNode::OR, {leaf("process_name", "regex", "cmd"), num("event_class", "==", 5)}));
        // Excludes the events stamped strictly between the two times, a two-second window, by
        // putting NOT over an AND of two time comparisons.
        f.push_back(negate(inner(RawFilterNode::AND, {leaf("timestamp", ">", "2024-03-14T09:41:07"),
                                                      leaf("timestamp", "<", "2024-03-14T09:41:09")})));
        // A NOT nested inside an OR, so negation is also exercised below the root.
        f.push_back(inner(RawFilterNode::OR, {negate(leaf("detail", "regex", "x")), leaf("category", "regex", "y")}));
        return f;
    }();
    return all;
}

}  // namespace

// The try sits inside the mode loop, so a capture that fails to open strictly is still tried
// salvaging.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file(data, size);
    for (const OpenMode mode : {OpenMode::STRICT, OpenMode::SALVAGE}) {
        try {
            VantrelReader reader(file.path(), mode);
            for (const RawFilterNode& filter : filters()) {
                std::vector<int64_t> one, two;
                try {
                    // The two scans differ only in their last argument, the thread count, so any
                    // difference between their results comes from splitting the scan.
                    one = reader.filter_events(&filter, 3600, 1);
                    two = reader.filter_events(&filter, 3600, 2);
                } catch (const std::invalid_argument&) {
                    continue;
                } catch (const std::runtime_error&) {
                    continue;  // a search past its limits
                }
                // Aborting makes the fuzzer record the input as a crash.
                if (one != two) abort();
            }
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
