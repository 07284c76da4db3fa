// Filter compilation, evaluation, narrowing and the parallel scan over
// captures written by tests/native/make_fixtures.py (which describes each).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_fixtures.h"
#include "vantrel_reader.h"

using namespace vantrel;

namespace {

using Idx = std::vector<int64_t>;

// Builds a comparison leaf whose value is text; value_is_num is left as constructed, so the engine
// reads value_str.
RawFilterNode leaf(const std::string& field, const std::string& op, const std::string& value) {
    RawFilterNode n;
    n.type = RawFilterNode::LEAF;
    n.field_name = field;
    n.op = op;
    n.value_str = value;
    return n;
}

// Numeric leaf: value_str stays empty, and value_is_num tells the engine to use value_num instead.
RawFilterNode num(const std::string& field, const std::string& op, double value) {
    RawFilterNode n = leaf(field, op, "");
    n.value_num = value;
    n.value_is_num = true;
    return n;
}

// Inner node for AND, OR or NOT; the children are moved in, so building deep trees copies no
// subtrees.
RawFilterNode inner(RawFilterNode::Type type, std::vector<RawFilterNode> children) {
    RawFilterNode n;
    n.type = type;
    n.children = std::move(children);
    return n;
}
RawFilterNode all(std::vector<RawFilterNode> c) { return inner(RawFilterNode::AND, std::move(c)); }
RawFilterNode any(std::vector<RawFilterNode> c) { return inner(RawFilterNode::OR, std::move(c)); }
// NOT takes a single child; the vector is filled by push_back with a move, since an initializer
// list would copy the child.
RawFilterNode negate(RawFilterNode c) {
    std::vector<RawFilterNode> v;
    v.push_back(std::move(c));
    return inner(RawFilterNode::NOT, std::move(v));
}

// Each call opens a fresh reader on a build fixture, so a test may close it without touching the
// readers its suites share.
std::unique_ptr<VantrelReader> open_fixture(const char* name) {
    return std::make_unique<VantrelReader>(fixture_path(name));
}

// One event of each rule kind's interest, stamped 2024-01-01T00:00:00 UTC
// plus 1 to 9 ticks. Process 5 (event 6) is not in the process table; event
// 8 is unreadable.
class MixedCapture : public ::testing::Test {
protected:
    // The reader is opened once for the whole suite and shared by its tests, which therefore must
    // not close it.
    static void SetUpTestSuite() { reader_ = open_fixture("filter_mixed.pml"); }
    static void TearDownTestSuite() { reader_.reset(); }
    // Filters with a time-zone offset of zero; threads defaults to one so results do not depend on
    // splitting the scan.
    static Idx run(const RawFilterNode& f, int threads = 1) { return reader_->filter_events(&f, 0, threads); }
    static std::unique_ptr<VantrelReader> reader_;
};
// The static member needs this out-of-class definition; it stays null until SetUpTestSuite runs.
std::unique_ptr<VantrelReader> MixedCapture::reader_;

TEST_F(MixedCapture, EachRuleKindGivesItsEvents) {
    struct Case {
        RawFilterNode filter;
        Idx expected;
    };
    // Event 8 is unreadable, so even filters that match every event return only 0 to 7.
    const Idx readable = {0, 1, 2, 3, 4, 5, 6, 7};
    const Case cases[] = {
        // Header numbers compare unsigned: -1 is beyond every thread id.
        {num("tid", ">", -1), {}},
        {num("tid", "<", -1), readable},
        {num("tid", "==", 9), {1, 2}},
        {leaf("tid", "!=", "0x8"), {1, 2, 3, 4, 6}},
        // Process numbers compare signed; process 5 is not in the table.
        {num("pid", ">", -1), {0, 1, 2, 3, 4, 5, 7}},
        {num("session", "==", 1), {3, 4}},
        {leaf("authentication_id", "==", "0:3e7"), {0, 1, 2, 3, 4, 5, 7}},
        {leaf("process_name", "regex", "chrome"), {1, 2, 3, 4}},
        {leaf("process_name", "regex", "^chrome"), {1, 2}},
        {leaf("event_class", "==", "Registry"), {2}},
        {num("event_class", "==", 4), {7}},
        {num("duration", ">=", 0.0000005), {1}},
        {num("event_index", "==", 3), {3}},
        {num("event_index", ">=", 100), {}},
        {num("event_index", "<=", -1), readable},  // -1 is beyond every index, as in the scan
        // Operation: exact codes, literal words, patterns over the filter text.
        {leaf("operation", "regex", "^regopenkey$"), {2}},
        {leaf("operation", "regex", "^ReadFile$|^CreateFile$"), {0, 1}},
        {leaf("operation", "regex", "QueryStandard"), {6}},
        {leaf("operation", "regex", "Plug.*Play"), {3}},       // the filter text is "PlugAndPlay"...
        {leaf("operation", "regex", "StartDevice"), {}},       // ...not the batch "StartDevice"
        {leaf("operation", "regex", "^<Unknown: 12>$"), {4}},  // no "TCP " in front, unlike batch output
        {leaf("operation", "regex", "UDP Send"), {5}},
        {leaf("operation", "regex", "thread profiling|regopen"), {2, 7}},
        // Result: exact codes, and the hexadecimal text of unknown codes.
        {leaf("result", "regex", "^ACCESS DENIED$"), {1}},
        {leaf("result", "regex", "^access denied$|^NAME NOT FOUND$"), {1, 2}},
        {leaf("result", "regex", "^ACCESS DENIED$|^NO SUCH RESULT$"), {1}},
        {leaf("result", "regex", "^0x"), {4}},
        // Category is the table's: the CreateFile is not "Write" here.
        {leaf("category", "regex", "Write"), {}},
        {leaf("category", "regex", "^$"), {0, 3, 4, 5, 7}},
        {leaf("category", "regex", "^Read$"), {1, 2}},
        // Path: literal words, patterns, registry and numeric network paths.
        {leaf("path", "regex", "system32"), {0}},
        {leaf("path", "regex", "\\\\users\\\\.*\\.TXT$"), {1}},
        {leaf("path", "regex", "^hklm\\\\"), {2}},
        {leaf("path", "regex", "10\\.0\\.0\\.7:5000 -> 10\\.0\\.0\\.1:80"), {4}},
        {leaf("detail", "regex", "Private Bytes\\D+123456"), {7}},
        {leaf("detail", "regex", "123456"), {7}},
        // Structure.
        {negate(num("pid", "==", 4)), {1, 2, 3, 4, 6}},
        {all({num("pid", "==", 100), leaf("path", "regex", "file")}), {1}},
        {any({num("pid", "==", 200), leaf("path", "regex", "kernel32")}), {0, 3, 4}},
    };
    for (const Case& c : cases) {
        // Failure label built from the leaf's fields; for AND, OR and NOT rows these are empty.
        const std::string what = c.filter.field_name + " " + c.filter.op + " " + c.filter.value_str;
        EXPECT_EQ(run(c.filter), c.expected) << what;
    }
}

TEST_F(MixedCapture, CompiledShapeAndRuleKinds) {
    // The tree compiles in preorder: node 0 is the AND, 1 the pid leaf, 2 the NOT, 3 the path leaf
    // under it and 4 the operation leaf.
    const auto f = reader_->convert_tree(
        all({num("pid", "==", 4), negate(leaf("path", "regex", "a.b")), leaf("operation", "regex", "Reg")}), 0);
    ASSERT_EQ(f.nodes.size(), 5u);
    EXPECT_EQ(f.root, 0);
    EXPECT_EQ(f.nodes[0].type, NT_AND);
    EXPECT_EQ(f.nodes[0].children, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(f.nodes[2].type, NT_NOT);
    EXPECT_EQ(f.nodes[2].children, (std::vector<int>{3}));
    // Leaves point into rules through rule_idx in the same order, which leaves rule 0 for the pid
    // leaf.
    EXPECT_EQ(f.nodes[3].rule_idx, 1);
    EXPECT_EQ(f.nodes[4].rule_idx, 2);
    ASSERT_EQ(f.rules.size(), 3u);
    ASSERT_EQ(f.leaves.size(), 3u);

    const TreeRule& mask = f.rules[0];
    EXPECT_EQ(mask.type, RT_PROCESS_MASK);
    // The pid rule becomes a mask with one byte per process index, 0 to 2, set only for the
    // process whose pid is 4.
    EXPECT_EQ(mask.proc_mask_data, (std::vector<uint8_t>{1, 0, 0}));  // largest process index is 2
    EXPECT_EQ(f.rules[1].type, RT_PATH_REGEX);
    EXPECT_TRUE(f.rules[1].has_regex);
    EXPECT_FALSE(f.rules[1].is_multi_substr);
    EXPECT_EQ(f.rules[2].type, RT_OP_REGEX);
    // A plain word like "Reg" is kept as a list of substrings rather than a pattern, while "a.b"
    // needs the regex.
    EXPECT_TRUE(f.rules[2].is_multi_substr);
    EXPECT_EQ(f.rules[2].multi_substrs, (std::vector<std::string>{"Reg"}));

    struct Kind {
        RawFilterNode leaf;
        int type, offset, size;
        // offset and size give the header field a rule reads, matching the record layout the
        // capture writer uses (tid at 4, operation at 12, duration at 20, timestamp at 28, result
        // at 36); event_index has no stored field, so its offset is -1.
        bool check_class;
    } kinds[] = {
        {leaf("result", "regex", "^SUCCESS$"), RT_HEADER_EQ_ANY, 36, 4, false},
        {leaf("operation", "regex", "^Process_Create$"), RT_HEADER_EQ_ANY, 12, 2, true},
        {num("event_index", "<", 100), RT_HEADER_CMP, -1, 8, false},
        {leaf("timestamp", ">=", "2024-01-01T00:00:00"), RT_HEADER_CMP, 28, 8, false},
        {num("duration", ">", 1), RT_HEADER_CMP, 20, 8, false},
        {num("tid", ">", 1), RT_HEADER_CMP, 4, 4, false},
        {leaf("category", "regex", "Read|Write"), RT_CATEGORY_REGEX, 0, 0, false},
        {leaf("detail", "regex", "x"), RT_DETAIL_REGEX, 0, 0, false},
        {leaf("user", "regex", "x"), RT_PROCESS_MASK, 0, 0, false},
    };
    // Each single leaf must compile to exactly one rule; only the operation rule also checks the
    // event class, and user, like pid, is turned into a process mask.
    for (const Kind& k : kinds) {
        const auto one = reader_->convert_tree(k.leaf, 0);
        ASSERT_EQ(one.rules.size(), 1u);
        const TreeRule& r = one.rules[0];
        EXPECT_EQ(r.type, k.type) << k.leaf.field_name;
        EXPECT_EQ(r.field_offset, k.offset) << k.leaf.field_name;
        EXPECT_EQ(r.field_size, k.size) << k.leaf.field_name;
        EXPECT_EQ(r.check_event_class, k.check_class) << k.leaf.field_name;
    }
}

TEST_F(MixedCapture, TextsAreResolvedOnlyWhenARuleNeedsThem) {
    // tid 12345 matches no event, so the AND stops at its first child and the path is never read.
    const auto f = reader_->convert_tree(all({num("tid", "==", 12345), leaf("path", "regex", "x")}), 0);
    const PmlReader* pml = reader_->pml();
    // The scan context is built by hand over the reader's whole mapping, with pointer-sized fields
    // taken as 8 bytes.
    ScanContext ctx{};
    ctx.buf = pml->mmap_data();
    ctx.buf_len = pml->mmap_size();
    ctx.pvoid_size = 8;
    EventData ed;
    // Loads event 0 from its offset in the index; nothing derived from it, such as the path, is
    // resolved yet.
    ed.load(ctx.buf, 0, pml->event_offsets()[0]);
    EXPECT_FALSE(eval_tree(f.nodes, f.rules, f.root, ctx, ed));
    EXPECT_FALSE(ed.path_resolved);

    // The first path leaf fails and the second matches case-insensitively; the path is decoded
    // when first needed and kept on the event data for later rules.
    const auto g = reader_->convert_tree(any({leaf("path", "regex", "nothing"), leaf("path", "regex", "KERNEL")}), 0);
    EXPECT_TRUE(eval_tree(g.nodes, g.rules, g.root, ctx, ed));
    EXPECT_TRUE(ed.path_resolved);
    EXPECT_EQ(ed.path, "C:\\Windows\\System32\\kernel32.dll");
    ed.load(ctx.buf, 1, pml->event_offsets()[1]);  // the next event forgets the path
    EXPECT_FALSE(ed.path_resolved);
}

TEST_F(MixedCapture, DepthLimit) {
    // Builds a tree of the given depth, counting the leaf: levels - 1 NOTs wrapped around pid ==
    // 4.
    auto nested = [](int levels) {
        RawFilterNode n = num("pid", "==", 4);
        for (int i = 1; i < levels; ++i) n = negate(std::move(n));
        return n;
    };
    // 1000 levels: 999 NOTs over the leaf; an odd count of NOTs negates it.
    EXPECT_EQ(run(nested(MAX_FILTER_DEPTH)), (Idx{1, 2, 3, 4, 6}));
    try {
        run(nested(MAX_FILTER_DEPTH + 1));
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Filter tree is nested deeper than 1000 levels");
    }
}

TEST_F(MixedCapture, BadPatternsAndRulesStopBeforeScanning) {
    // An uncompilable pattern raises runtime_error and an unknown field raises invalid_argument,
    // even when nested under AND beside a valid leaf.
    EXPECT_THROW(run(leaf("path", "regex", "(")), std::runtime_error);
    EXPECT_THROW(run(all({num("pid", "==", 4), leaf("nope", "==", "1")})), std::invalid_argument);
    // A closed reader or an empty capture answers nothing and checks nothing.
    auto closed = open_fixture("filter_mixed.pml");
    // After close, filter_events returns an empty result without compiling the filter, so neither
    // the bad field nor the null filter raises.
    closed->close();
    const RawFilterNode bad = leaf("nope", "==", "1");
    EXPECT_TRUE(closed->filter_events(&bad, 0, 1).empty());
    EXPECT_TRUE(closed->filter_events(nullptr, 0, 1).empty());
    // With no filter every event index comes back, nine here including the unreadable event 8.
    EXPECT_EQ(reader_->filter_events(nullptr, 0, 1).size(), 9u);  // the null filter returns unreadable events too
}

// 50 file-system events, two per second from 2024-01-01T00:00:00 UTC, in
// time order; thread ids 0, 1, 2 in turn; every fifth path is C:\b.txt,
// the others C:\a.txt.
class TimeOrdered : public ::testing::Test {
protected:
    static void SetUpTestSuite() { reader_ = open_fixture("filter_time_ordered.pml"); }
    static void TearDownTestSuite() { reader_.reset(); }
    static std::unique_ptr<VantrelReader> reader_;
};
std::unique_ptr<VantrelReader> TimeOrdered::reader_;

TEST_F(TimeOrdered, NarrowedAndUnnarrowedFormsAgree) {
    // At two events per second, second 5 holds events 10 and 11 and second 11 holds 22 and 23, so
    // the range is 10 to 23.
    const std::string t1 = "2024-01-01T00:00:05", t2 = "2024-01-01T00:00:11";
    // Each pair states the same set twice: narrowed as top-level AND or single bounds, plain
    // through NOT and OR. Both forms must give the same indices.
    struct Pair {
        RawFilterNode narrowed, plain;
        Idx expected;
    } pairs[] = {
        {all({leaf("timestamp", ">=", t1), leaf("timestamp", "<=", t2)}),
         negate(any({leaf("timestamp", "<", t1), leaf("timestamp", ">", t2)})),
         {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
        {all({leaf("timestamp", "==", t1), leaf("path", "regex", "a.txt")}),
         all({negate(leaf("timestamp", "!=", t1)), leaf("path", "regex", "a.txt")}),
         {11}},
        {all({num("event_index", ">=", 45), num("tid", "==", 0)}),
         all({negate(num("event_index", "<", 45)), num("tid", "==", 0)}),
         {45, 48}},
        {all({num("event_index", "<=", 2), num("event_index", "==", 9)}),
         negate(any({num("event_index", ">", 2), num("event_index", "!=", 9)})),
         {}},
        {leaf("timestamp", ">=", "2030-01-01T00:00:00"), negate(leaf("timestamp", "<", "2030-01-01T00:00:00")), {}},
        {num("event_index", "==", -1), negate(num("event_index", "!=", -1)), {}},
        {num("event_index", "==", 9.2e18), negate(num("event_index", "!=", 9.2e18)), {}},
    };
    // The rows check several cases. Second 5 holds 10 and 11, but 10 is a fifth event with
    // C:\b.txt, so only 11 stays. Thread ids cycle 0, 1, 2, so tid 0 from 45 gives 45 and 48. The
    // remaining rows ask for contradictory bounds, times past the end, or indices below zero or
    // near the top of int64.
    for (const Pair& p : pairs) {
        EXPECT_EQ(reader_->filter_events(&p.narrowed, 0, 1), p.expected);
        EXPECT_EQ(reader_->filter_events(&p.plain, 0, 1), p.expected);
    }
    // The caller's time-zone offset moves the rule's time: local 01:00:05 at +3600 is 00:00:05 UTC.
    const RawFilterNode local = leaf("timestamp", "==", "2024-01-01T01:00:05");
    EXPECT_EQ(reader_->filter_events(&local, 3600, 1), (Idx{10, 11}));
}

// The cases fit one worker per 200,000 events, rounded down and at least one: 1,000,000 gives 5
// and 399,999 gives 1. A positive request lowers that count and MAX_THREADS caps it. Zero or a
// negative request means no request.
TEST(FilterThreads, ThreadCountFollowsRangeAndRequest) {
    struct Case {
        int64_t range;
        int requested, expected;
    } cases[] = {
        {399999, 8, 1},  {400000, 8, 2},
        {1000000, 8, 5}, {1000000, 2, 2},
        {400001, 2, 2},  {100000000, 200, MAX_THREADS},
        {10, 0, 1},      {1000000, -3, compute_thread_count(1000000, 0)},
    };
    for (const Case& c : cases) EXPECT_EQ(compute_thread_count(c.range, c.requested), c.expected) << c.range;
}

// 400,001 events (two workers' worth): header-only records, with a
// file-system path every 1000 events; the last path is long and made to
// trip the match limit of a pathological pattern in the second half.
class LargeCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { reader_ = open_fixture("filter_large.pml"); }
    static void TearDownTestSuite() { reader_.reset(); }
    static std::unique_ptr<VantrelReader> reader_;
};
std::unique_ptr<VantrelReader> LargeCapture::reader_;

// Thread counts 1, 2, 64 and 0 must give identical index lists, so splitting the range among
// workers may not reorder or drop events.
TEST_F(LargeCapture, SameResultsForEveryThreadCount) {
    const RawFilterNode filters[] = {
        leaf("path", "regex", "system32"),
        all({num("tid", "==", 3), leaf("path", "regex", "\\\\temp\\\\")}),
        any({num("event_index", "<", 5), leaf("path", "regex", "Y\\.TXT$")}),
    };
    for (const RawFilterNode& f : filters) {
        const Idx one = reader_->filter_events(&f, 0, 1);
        EXPECT_FALSE(one.empty());
        EXPECT_EQ(reader_->filter_events(&f, 0, 2), one);
        EXPECT_EQ(reader_->filter_events(&f, 0, 64), one);
        EXPECT_EQ(reader_->filter_events(&f, 0, 0), one);
    }
    const RawFilterNode sys = leaf("path", "regex", "system32");
    // 401 events carry a path: one every 1000 of 400,001, counting index 0 and the last.
    EXPECT_EQ(reader_->filter_events(&sys, 0, 2).size(),
              401u - 134u);  // every 1000th but every 3000th and the long one
}

TEST_F(LargeCapture, WorkerFailureIsRaisedAfterTheJoin) {
    // This pattern backtracks catastrophically on the long path; with one thread the error comes
    // from the scan itself, with two it rises in a worker and must still reach the caller as
    // runtime_error.
    const RawFilterNode runaway = leaf("path", "regex", "(a+)+$");
    for (int threads : {1, 2}) {
        try {
            reader_->filter_events(&runaway, 0, threads);
            FAIL() << "no error with " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("match limit"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
