// Arrow builders and the C stream: buffers as the C data interface lays
// them out, texts that are not valid UTF-8, dictionaries, release callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pml_arrow.h"

using namespace vantrel;

using namespace pml_arrow;

namespace {

// Reads bit i of an LSB-first bitmap, the layout of Arrow validity and boolean buffers; for
// example, i = 10 is bit 2 of byte 1.
bool bit(const void* bitmap, int64_t i) { return (static_cast<const uint8_t*>(bitmap)[i / 8] >> (i % 8)) & 1; }

// Decodes an Arrow string array: buffer 1 holds length + 1 int32 offsets, and element i is the
// bytes of buffer 2 from offsets[i] up to offsets[i + 1].
std::vector<std::string> texts_of(const ArrowArray& a) {
    const auto* offsets = static_cast<const int32_t*>(a.buffers[1]);
    const auto* data = static_cast<const char*>(a.buffers[2]);
    std::vector<std::string> out;
    for (int64_t i = 0; i < a.length; ++i) out.emplace_back(data + offsets[i], data + offsets[i + 1]);
    return out;
}

TEST(ArrowBuilders, FixedValuesWithAndWithoutNulls) {
    FixedBuilder<int64_t> plain;
    for (int64_t v : {5, -1, 7}) plain.append(v);
    ArrowArray a{};
    plain.finish(&a);
    ASSERT_EQ(a.n_buffers, 2);
    EXPECT_EQ(a.length, 3);
    EXPECT_EQ(a.null_count, 0);
    EXPECT_EQ(a.buffers[0], nullptr);  // no bitmap when nothing is null
    EXPECT_EQ(static_cast<const int64_t*>(a.buffers[1])[1], -1);
    a.release(&a);
    // Release clears the callback, as the C data interface requires, which marks the array as
    // released; that lets `a` be reused below.
    EXPECT_EQ(a.release, nullptr);

    FixedBuilder<uint32_t> gaps;
    for (int i = 0; i < 20; ++i) {
        if (i == 3 || i == 17)
            gaps.append_null();
        else
            gaps.append(static_cast<uint32_t>(i));
    }
    gaps.finish(&a);
    EXPECT_EQ(a.null_count, 2);
    // The 20 validity bits span three bytes, with only positions 3 and 17 clear.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(bit(a.buffers[0], i), i != 3 && i != 17) << i;
    // Null positions still take a value slot, so the value at index 19 is 19.
    EXPECT_EQ(static_cast<const uint32_t*>(a.buffers[1])[19], 19u);
    a.release(&a);
}

TEST(ArrowBuilders, BoolsAreBitPacked) {
    BoolBuilder b;
    // A -1 in the pattern stands for a null entry.
    const int pattern[] = {1, 0, -1, 1, 1, 0, 0, 1, 1, -1};
    for (int v : pattern) {
        if (v < 0)
            b.append_null();
        else
            b.append(v == 1);
    }
    ArrowArray a{};
    b.finish(&a);
    EXPECT_EQ(a.length, 10);
    EXPECT_EQ(a.null_count, 2);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(bit(a.buffers[0], i), pattern[i] >= 0) << i;
        // Value bits are compared only where the entry is valid, since the bit under a null is not
        // checked.
        if (pattern[i] >= 0) {
            EXPECT_EQ(bit(a.buffers[1], i), pattern[i] == 1) << i;
        }
    }
    a.release(&a);
}

TEST(ArrowBuilders, TextsThatAreNotUnicodeAreEscaped) {
    StringBuilder s;
    s.append("plain");
    s.append("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");  // valid: kept as is
    s.append("x\xed\xa0\x80y");                             // a lone surrogate in its 3-byte form
    s.append("caf\xe9");                                    // a stray byte
    s.append("\xc0\xaf");                                   // an overlong form: two stray bytes
    s.append("");
    ArrowArray a{};
    s.finish(&a);
    ASSERT_EQ(a.n_buffers, 3);
    EXPECT_EQ(texts_of(a), (std::vector<std::string>{"plain", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "x\\ud800y",
                                                     "caf\\udce9", "\\udcc0\\udcaf", ""}));
    a.release(&a);
}

TEST(ArrowBuilders, DictionaryHoldsEachTextOnce) {
    DictBuilder d(3);
    static const std::string table[] = {"RegOpenKey", "CreateFile"};
    d.append(table[0], true);
    d.append(table[1], true);
    // The same text from a different string still shares the first entry; the dictionary size
    // below counts it only once.
    d.append(std::string("RegOpenKey"));  // the same text elsewhere
    d.append_keyed(2, "proc.exe");
    // Key 2 was given through append_keyed, so the cached call succeeds and appends proc.exe
    // again; key 1 was never given, so the call returns false and appends nothing.
    EXPECT_TRUE(d.append_cached(2));
    EXPECT_FALSE(d.append_cached(1));
    d.append_coded(0xC0000034, [](uint64_t) { return std::string("NAME NOT FOUND"); });
    // The throwing formatter shows that a repeated code reuses the text made the first time and
    // does not call the formatter again.
    d.append_coded(0xC0000034, [](uint64_t) -> std::string { throw std::logic_error("asked twice"); });
    for (int i = 0; i < 200; ++i) d.append("t" + std::to_string(i % 100));  // grows the table
    ArrowArray a{};
    d.finish(&a);
    ASSERT_NE(a.dictionary, nullptr);
    const int32_t* idx = static_cast<const int32_t*>(a.buffers[1]);
    const std::vector<std::string> dict = texts_of(*a.dictionary);
    // The 207 entries are the 7 appends that added a value plus the 200 loop entries.
    ASSERT_EQ(a.length, 207);
    // The 104 entries are the 4 distinct texts before the loop plus t0 to t99.
    EXPECT_EQ(dict.size(), 104u);
    const char* want[] = {"RegOpenKey", "CreateFile",     "RegOpenKey",    "proc.exe",
                          "proc.exe",   "NAME NOT FOUND", "NAME NOT FOUND"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(dict[static_cast<size_t>(idx[i])], want[i]) << i;
    for (int i = 0; i < 200; ++i) EXPECT_EQ(dict[static_cast<size_t>(idx[7 + i])], "t" + std::to_string(i % 100));
    a.release(&a);

    // the builder starts afresh after finish: the text looked up last
    // before it is not known any more; texts in a row share their entry
    for (const char* t : {"t99", "again", "again", "", "", "t99", ""}) d.append(std::string(t));
    d.finish(&a);
    // t99 gets index 0 here although the previous batch also held it, and the empty text is an
    // entry like any other.
    EXPECT_EQ(texts_of(*a.dictionary), (std::vector<std::string>{"t99", "again", ""}));
    idx = static_cast<const int32_t*>(a.buffers[1]);
    EXPECT_EQ(std::vector<int32_t>(idx, idx + 7), (std::vector<int32_t>{0, 1, 1, 2, 2, 0, 2}));
    a.release(&a);
}

TEST(ArrowBuilders, ListsOfAddresses) {
    U64ListBuilder l;
    l.append({1, 2, 3});
    l.append({});
    l.append({0xFFFFFFFFFFFFFFFFULL});
    ArrowArray a{};
    l.finish(&a);
    ASSERT_EQ(a.n_children, 1);
    const auto* offsets = static_cast<const int32_t*>(a.buffers[1]);
    // The empty list repeats offset 3, and the child array holds all 4 values back to back.
    EXPECT_EQ(std::vector<int32_t>(offsets, offsets + 4), (std::vector<int32_t>{0, 3, 3, 4}));
    const auto* values = static_cast<const uint64_t*>(a.children[0]->buffers[1]);
    EXPECT_EQ(values[3], 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(a.children[0]->length, 4);
    a.release(&a);
}

TEST(ArrowBuilders, BatchChildrenMovedOutAreNotReleasedTwice) {
    std::vector<std::unique_ptr<ColumnBuilder>> cols;
    auto ints = std::make_unique<FixedBuilder<int64_t>>();
    ints->append(1);
    auto texts = std::make_unique<StringBuilder>();
    texts->append("a");
    cols.push_back(std::move(ints));
    cols.push_back(std::move(texts));
    ArrowArray batch{};
    export_batch(cols, 1, &batch);
    ASSERT_EQ(batch.n_children, 2);
    // a consumer takes the second column over (moves it) ...
    ArrowArray taken = *batch.children[1];
    // Clearing the child's release callback is the C data interface's way of moving it out; the
    // batch's release must then skip that child, and the copy is freed on its own.
    batch.children[1]->release = nullptr;
    batch.release(&batch);
    // ... and releases it on its own
    EXPECT_EQ(texts_of(taken), std::vector<std::string>{"a"});
    taken.release(&taken);
}

TEST(ArrowSchemaExport, FormatsNamesAndFlags) {
    std::vector<ColumnSchema> cols(3);
    cols[0].name = "timestamp";
    cols[0].format = "tsn:+02:00";
    cols[0].nullable = true;
    cols[1].name = "operation";
    cols[1].format = "i";
    cols[1].dictionary_format = "u";
    cols[2].name = "stacktrace";
    cols[2].format = "+l";
    cols[2].child_format = "L";
    ArrowSchema s{};
    export_schema(cols, &s);
    EXPECT_STREQ(s.format, "+s");
    ASSERT_EQ(s.n_children, 3);
    EXPECT_STREQ(s.children[0]->format, "tsn:+02:00");
    // Only column 0 asked for the nullable flag, and that flag is exactly what it carries.
    EXPECT_EQ(s.children[0]->flags, ARROW_FLAG_NULLABLE);
    EXPECT_STREQ(s.children[1]->name, "operation");
    // The dictionary column's own format is its index type, "i", and the texts' format, "u", sits
    // in the attached dictionary schema.
    ASSERT_NE(s.children[1]->dictionary, nullptr);
    EXPECT_STREQ(s.children[1]->dictionary->format, "u");
    ASSERT_EQ(s.children[2]->n_children, 1);
    EXPECT_STREQ(s.children[2]->children[0]->format, "L");
    s.release(&s);
    EXPECT_EQ(s.release, nullptr);
}

// Two batches of one int64 column, then a failure.
class FailingSource : public BatchSource {
public:
    std::vector<ColumnSchema> schema() const override {
        ColumnSchema c;
        c.name = "n";
        c.format = "l";
        return {c};
    }
    bool next(ArrowArray* out) override {
        // The third call throws, and the stream reports that message back through get_last_error.
        if (++calls_ > 2) throw std::runtime_error("event 9 has invalid offset");
        std::vector<std::unique_ptr<ColumnBuilder>> cols;
        auto b = std::make_unique<FixedBuilder<int64_t>>();
        // Each batch holds its call number, so the stream must yield 1 and then 2.
        b->append(calls_);
        cols.push_back(std::move(b));
        export_batch(cols, 1, out);
        return true;
    }

private:
    int calls_ = 0;
};

TEST(ArrowStream, BatchesThenTheError) {
    ArrowArrayStream st{};
    export_stream(std::make_unique<FailingSource>(), &st);
    ArrowSchema schema{};
    ASSERT_EQ(st.get_schema(&st, &schema), 0);
    EXPECT_STREQ(schema.children[0]->name, "n");
    schema.release(&schema);
    for (int64_t want = 1; want <= 2; ++want) {
        ArrowArray a{};
        ASSERT_EQ(st.get_next(&st, &a), 0);
        ASSERT_NE(a.release, nullptr);
        EXPECT_EQ(static_cast<const int64_t*>(a.children[0]->buffers[1])[0], want);
        a.release(&a);
    }
    ArrowArray a{};
    // After the exception, get_next returns non-zero and leaves the array unreleased, with a null
    // callback.
    EXPECT_NE(st.get_next(&st, &a), 0);
    EXPECT_EQ(a.release, nullptr);
    EXPECT_STREQ(st.get_last_error(&st), "event 9 has invalid offset");
    st.release(&st);
    EXPECT_EQ(st.release, nullptr);
}

}  // namespace
