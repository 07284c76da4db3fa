// Typed filters and the detail text: the "Key: value" sink and the single
// value finder, whole numbers of detail values, literal text tests, and
// typed filters over the mixed fixture of tests/native/make_fixtures.py
// (answered on the values shown, one scan).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pml_detail_text.h"
#include "pml_filter_core.h"
#include "pml_typed_filter.h"
#include "test_fixtures.h"
#include "vantrel_reader.h"

using namespace vantrel;

namespace {

using Idx = std::vector<int64_t>;

// The builder joins pairs with ", " as "Key: value": numbers in decimal, hex with a lower-case
// "0x", flags as "False" or "True", and text copied as it is, quotes and backslashes included.
// Making a builder empties the string it is given, so "old text" is gone before the first pair.
TEST(DetailText, PairsAsTheTableShowsThem) {
    std::string out = "old text";
    DetailTextBuilder b(out);
    b.text("Type", "REG_SZ");
    b.number("Length", 8192);
    b.hex("Image Base", 0x7ff6);
    b.flag("Directory", false);
    b.text("Data", "\"C:\\a b\"");
    EXPECT_EQ(out, "Type: REG_SZ, Length: 8192, Image Base: 0x7ff6, Directory: False, Data: \"C:\\a b\"");
    DetailTextBuilder again(out);  // the buffer is reused, its text dropped
    EXPECT_EQ(out, "");
}

// The finder keeps only the values of its own key, and a later one replaces an earlier one: here
// the number 12 gives way to the text "1834". When the key never comes, found stays false.
TEST(DetailText, OneValueByKeyTheLastOneKept) {
    DetailValueFinder f("Length");
    f.text("Offset", "0");
    f.number("Length", 12);
    f.text("Length", "1834");
    EXPECT_TRUE(f.found);
    EXPECT_EQ(f.value, "1834");
    DetailValueFinder none("Missing");
    none.text("Offset", "0");
    EXPECT_FALSE(none.found);
}

// detail_number takes the whole text as decimal, or as hex after "0x" or "0X".
// "18446744073709551616" is one more than the largest uint64 and fails. A sign, trailing text, an
// empty text or a bare "0x" fail too.
TEST(DetailText, WholeNumbers) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    const Case cases[] = {
        {"8192", true, 8192},
        {"0x1F", true, 31},
        {"0X7ff6", true, 0x7ff6},
        {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", false, 0},
        {"0x", false, 0},
        {"", false, 0},
        {"12a", false, 0},
        {"-1", false, 0},
        {"1 seconds", false, 0},
    };
    for (const Case& c : cases) {
        // v is compared only when the call succeeds, since its value after a failure is not part
        // of the test.
        uint64_t v = 0;
        EXPECT_EQ(detail_number(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// The needles come already lower-cased, so only the text's letter case varies. With EQUALS, any
// one needle that matches is enough, as the third case shows. Bytes outside ASCII are compared
// unchanged, and "x.*" is plain text, not a pattern.
TEST(TextTests, LiteralAndAnyLetterCase) {
    struct Case {
        TextOp op;
        std::vector<std::string> needles;  // lower-cased, as compiled
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {TextOp::EQUALS, {"readfile"}, "ReadFile", true},
        {TextOp::EQUALS, {"readfile"}, "ReadFile2", false},
        {TextOp::EQUALS, {"a", "readfile2"}, "ReadFile2", true},
        {TextOp::EQUALS, {""}, "", true},
        {TextOp::CONTAINS, {"\\currentversion\\run"}, "HKCU\\Software\\CurrentVersion\\Run\\x", true},
        {TextOp::CONTAINS, {"x.*"}, "xyz", false},  // no pattern
        {TextOp::STARTSWITH, {"c:\\"}, "C:\\Windows", true},
        {TextOp::STARTSWITH, {"c:\\windows\\x"}, "C:\\Windows", false},
        {TextOp::ENDSWITH, {".dll"}, "C:\\A.DLL", true},
        {TextOp::ENDSWITH, {"long.dll"}, ".dll", false},
        {TextOp::EQUALS, {"\xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9", true},  // other bytes as they are
        {TextOp::CONTAINS, {"system32"}, "C:\\Windows\\SYSTEM32\\x.dll", true},
        {TextOp::CONTAINS, {"system32"}, "C:\\Windows\\System3", false},
        {TextOp::CONTAINS, {"ss"}, "aSsb", true},          // the upper-case first byte comes first
        {TextOp::CONTAINS, {"sx"}, "SsSsx", true},         // candidates of both cases tried in turn
        {TextOp::CONTAINS, {"32\\"}, "System32\\", true},  // a first byte that is no letter
        {TextOp::CONTAINS, {"abc"}, "ab", false},
        {TextOp::CONTAINS, {""}, "", true},
    };
    // One match buffer serves every case; the literal tests here are all answered without a regex.
    RegexMatchData md;
    for (const Case& c : cases) {
        TextTest t;
        t.op = c.op;
        t.needles = c.needles;
        EXPECT_EQ(t.test(c.text, md), c.expected) << c.text;
    }
}

// A leaf takes texts for text fields and whole numbers for numeric ones such as event_index, so
// ints defaults to empty.
TypedFilter typed_leaf(const std::string& field, TypedOp op, std::vector<std::string> texts,
                       std::vector<uint64_t> ints = {}) {
    TypedFilter f;
    f.kind = TypedFilter::LEAF;
    f.field = field;
    f.op = op;
    f.texts = std::move(texts);
    f.ints = std::move(ints);
    return f;
}

TypedFilter typed_node(TypedFilter::Kind kind, std::vector<TypedFilter> children) {
    TypedFilter f;
    f.kind = kind;
    f.children = std::move(children);
    return f;
}

// A CONST node gives the same answer for every readable event.
TypedFilter constant(bool value) {
    TypedFilter f;
    f.kind = TypedFilter::CONST;
    f.value = value;
    return f;
}

// The mixed fixture: event 1 a CreateFile, 3 a PlugAndPlay shown as
// "StartDevice", 4 a TCP event with operation code 12 ("TCP <Unknown: 12>"),
// 5 a "UDP Send", 7 a Thread Profiling; event 8 is unreadable.
class TypedOnMixed : public ::testing::Test {
protected:
    // One reader is opened for the whole suite and shared by every test in it; TearDownTestSuite
    // drops it.
    static void SetUpTestSuite() { reader_ = std::make_unique<VantrelReader>(fixture_path("filter_mixed.pml")); }
    static void TearDownTestSuite() { reader_.reset(); }
    // Time zone offset 0; each case also runs on 4 threads and must give the same indices in the
    // same order.
    static Idx run(const TypedFilter& f, int threads = 1) { return reader_->select_events(f, 0, threads); }
    static std::unique_ptr<VantrelReader> reader_;
};
std::unique_ptr<VantrelReader> TypedOnMixed::reader_;

// Event 8 cannot be read, so even constant true and NOT false select only 0 to 7.
TEST_F(TypedOnMixed, ShownValuesInOneScan) {
    const Idx readable = {0, 1, 2, 3, 4, 5, 6, 7};
    struct Case {
        TypedFilter filter;
        Idx expected;
    };
    // These cases show that operation compares the shown name ("StartDevice" matches,
    // "PlugAndPlay" does not) in any letter case, that NE keeps every other readable event, and
    // that an index past the capture, such as 99, selects nothing.
    const Case cases[] = {
        {typed_leaf("operation", TypedOp::EQ, {"StartDevice"}), {3}},
        {typed_leaf("operation", TypedOp::EQ, {"PlugAndPlay"}), {}},
        {typed_leaf("operation", TypedOp::EQ, {"tcp <unknown: 12>"}), {4}},
        {typed_leaf("operation", TypedOp::IN, {"UDP Send", "ReadFile", "CreateFile"}), {0, 1, 5}},
        {typed_leaf("operation", TypedOp::STARTSWITH, {"udp"}), {5}},
        {typed_leaf("operation", TypedOp::NE, {"StartDevice"}), {0, 1, 2, 4, 5, 6, 7}},
        {typed_leaf("result", TypedOp::EQ, {"access denied"}), {1}},
        {typed_leaf("result", TypedOp::STARTSWITH, {"0x"}), {4}},
        {typed_leaf("path", TypedOp::CONTAINS, {"SYSTEM32"}), {0}},
        {typed_leaf("detail", TypedOp::CONTAINS, {"Private Bytes: 123456"}), {7}},
        {typed_leaf("detail", TypedOp::MATCHES, {"Bytes: \\d{6}"}), {7}},
        {typed_leaf("event_index", TypedOp::IN, {}, {2, 5, 99}), {2, 5}},
        {typed_leaf("event_index", TypedOp::GE, {}, {6}), {6, 7}},
        {constant(true), readable},
        {constant(false), {}},
        {typed_node(TypedFilter::NOT, {constant(false)}), readable},
        {typed_node(TypedFilter::AND,
                    {typed_leaf("event_index", TypedOp::LE, {}, {4}),
                     typed_node(TypedFilter::NOT, {typed_leaf("operation", TypedOp::EQ, {"StartDevice"})})}),
         {0, 1, 2, 4}},
    };
    for (const Case& c : cases) {
        // The op is printed as its number so a failing case can be told apart; node and constant
        // cases have an empty field.
        EXPECT_EQ(run(c.filter), c.expected) << c.filter.field << " " << static_cast<int>(c.filter.op);
        EXPECT_EQ(run(c.filter, 4), c.expected) << c.filter.field << " (threads)";
    }
}

// A TREE node carries a core filter unchanged. The core's rule tests "PlugAndPlay", so
// "Plug.*Play" picks event 3 even though its shown operation is "StartDevice". The OR then mixes
// that tree with a typed leaf.
TEST_F(TypedOnMixed, CoreTreesKeepTheirMeaningInside) {
    auto raw = std::make_shared<RawFilterNode>();
    raw->type = RawFilterNode::LEAF;
    raw->field_name = "operation";
    raw->op = "regex";
    raw->value_str = "Plug.*Play";  // the core's rule sees the filter text "PlugAndPlay"
    TypedFilter tree;
    tree.kind = TypedFilter::TREE;
    tree.tree = raw;
    EXPECT_EQ(run(tree), (Idx{3}));
    EXPECT_EQ(run(typed_node(TypedFilter::OR, {tree, typed_leaf("operation", TypedOp::EQ, {"UDP Send"})})),
              (Idx{3, 5}));
}

// invalid_argument covers an unknown field, a field that cannot be filtered, an operator that does
// not suit the field's kind, and IN with no values. A regex that does not compile gives
// runtime_error.
TEST_F(TypedOnMixed, BadFiltersAreRefusedBeforeScanning) {
    EXPECT_THROW(run(typed_leaf("nope", TypedOp::EQ, {"x"})), std::invalid_argument);
    EXPECT_THROW(run(typed_leaf("stacktrace", TypedOp::EQ, {"x"})), std::invalid_argument);
    EXPECT_THROW(run(typed_leaf("pid", TypedOp::CONTAINS, {}, {4})), std::invalid_argument);
    EXPECT_THROW(run(typed_leaf("path", TypedOp::LT, {"a"})), std::invalid_argument);
    EXPECT_THROW(run(typed_leaf("process_index", TypedOp::IN, {}, {})), std::invalid_argument);
    EXPECT_THROW(run(typed_leaf("path", TypedOp::MATCHES, {"("})), std::runtime_error);
    TypedFilter deep = typed_leaf("event_index", TypedOp::GE, {}, {0});
    // MAX_FILTER_DEPTH NOTs over the leaf make MAX_FILTER_DEPTH + 1 levels, one past the limit.
    for (int i = 0; i < MAX_FILTER_DEPTH; ++i) deep = typed_node(TypedFilter::NOT, {deep});
    EXPECT_THROW(run(deep), std::invalid_argument);
}

}  // namespace
