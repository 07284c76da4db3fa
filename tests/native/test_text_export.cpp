// The text exports of record batches (CSV cells as the csv module writes
// them, JSON lines made strict), the detail's "Key: value" cell with
// repeated keys, and the detail's number, time and seconds texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pml_arrow.h"
#include "pml_detail_common.h"
#include "pml_detail_text.h"
#include "pml_filter_core.h"
#include "pml_text_export.h"

using namespace vantrel;
using namespace vantrel::pml_arrow;

namespace {

// A batch of one text column named `name`, its schema and array released
// when the test ends.
struct TextBatch {
    // Both structs start zeroed and are filled by export_batch and export_schema in the
    // constructor, and the destructor relies on those calls having set their release callbacks.
    ArrowSchema schema{};
    ArrowArray array{};
    // Each text becomes one row of a single StringBuilder column. The row count passed to
    // export_batch is texts.size(), and the schema gives the column the Arrow format "u", a UTF-8
    // string.
    TextBatch(const std::string& name, const std::vector<std::string>& texts) {
        auto b = std::make_unique<StringBuilder>();
        for (const std::string& t : texts) b->append(t);
        std::vector<std::unique_ptr<ColumnBuilder>> cols;
        cols.push_back(std::move(b));
        export_batch(cols, static_cast<int64_t>(texts.size()), &array);
        ColumnSchema s;
        s.name = name;
        s.format = "u";
        export_schema({s}, &schema);
    }
    // Under the Arrow C data interface the consumer of exported structs must call each release
    // callback exactly once.
    ~TextBatch() {
        array.release(&array);
        schema.release(&schema);
    }
};

// Renders the texts as the "path" column; raw switches off the leading-apostrophe guard.
std::string csv_of(const std::vector<std::string>& texts, bool raw) {
    TextBatch b("path", texts);
    pml_text_export::TextOptions options;
    options.csv_raw = raw;
    std::string out;
    pml_text_export::csv_rows(b.schema, b.array, {"path"}, options, out);
    return out;
}

// The column name matters: "detail" is read as JSON, while the "path" case writes its text as a
// JSON string.
std::string jsonl_of(const std::string& name, const std::vector<std::string>& texts) {
    TextBatch b(name, texts);
    std::string out;
    pml_text_export::jsonl_rows(b.schema, b.array, {name}, pml_text_export::TextOptions(), out);
    return out;
}

}  // namespace

// Cells holding a comma, quote or newline are quoted with inner quotes doubled, and so is the
// empty cell. Without raw, a cell starting with =, -, @ or a tab gets a leading apostrophe before
// quoting, so "-x, y" is written as "'-x, y" inside quotes. Raw output keeps the text as it is.
TEST(TextExport, CsvCellsAreQuotedAndFormulasNeutralised) {
    const std::vector<std::string> texts = {"plain", "a,b", "say \"hi\"", "=1+1", "-x, y", "", "l1\nl2", "@", "\tx"};
    EXPECT_EQ(csv_of(texts, false),
              "plain\n\"a,b\"\n\"say \"\"hi\"\"\"\n'=1+1\n\"'-x, y\"\n\"\"\n\"l1\nl2\"\n'@\n'\tx\n");
    EXPECT_EQ(csv_of(texts, true), "plain\n\"a,b\"\n\"say \"\"hi\"\"\"\n=1+1\n\"-x, y\"\n\"\"\n\"l1\nl2\"\n@\n\tx\n");
}

TEST(TextExport, JsonStringsAsPythonWritesThem) {
    EXPECT_EQ(jsonl_of("path", {std::string("q\"b\\\b\f\n\r\t\x01\x7f") + "\xe2\x80\xa8\xc2\x85\xc3\xa9"}),
              "{\"path\": \"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\x7f\\u2028\\u0085\xc3\xa9\"}\n");
}

TEST(TextExport, DetailJsonMadeStrict) {
    // a lone escape becomes the text the columns hold; a pair stays; an
    // escaped backslash before "u" is no escape
    EXPECT_EQ(jsonl_of("detail", {R"({"a": "\uD800x", "b": "\ud83d\ude00", "c": "\\ud800", "d": "\udc80\udc81"})"}),
              R"({"detail": {"a": "\\ud800x", "b": "\ud83d\ude00", "c": "\\ud800", "d": "\\udc80\\udc81"}})"
              "\n");
    // A detail text that is not a JSON object is written as an ordinary JSON string instead of an
    // embedded object.
    EXPECT_EQ(jsonl_of("detail", {"not an object"}), "{\"detail\": \"not an object\"}\n");
}

// Asking for a column the schema does not have throws std::invalid_argument.
TEST(TextExport, MissingColumnIsAnError) {
    TextBatch b("path", {"x"});
    std::string out;
    EXPECT_THROW(pml_text_export::csv_rows(b.schema, b.array, {"detail"}, pml_text_export::TextOptions(), out),
                 std::invalid_argument);
}

// A repeated key keeps the place of its first write and the value of its last, so "b" stays second
// but shows 0xff, and flags print as True. begin starts the text anew: after two rounds, a third
// round with one key leaves only "x: y".
TEST(DetailCell, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    DetailCellBuilder cell;
    std::string out;
    for (int round = 0; round < 2; ++round) {  // reused from event to event
        cell.begin(out);
        cell.text("a", "1");
        cell.number("b", 2);
        cell.text("a", "3");
        cell.flag("c", true);
        cell.hex("b", 255);
        cell.end();
        EXPECT_EQ(out, "a: 3, b: 0xff, c: True");
    }
    cell.begin(out);
    cell.text("x", "y");
    cell.end();
    EXPECT_EQ(out, "x: y");
}

// CPU ticks print as seconds with seven decimals, so 12345678901 becomes 1234.5678901, and
// profiling ticks add " seconds". Local times use M/D/YYYY and a 12-hour clock with no leading
// zero, with the offset in seconds added to UTC. An offset of -10:03:04 turns 10:03:04 into
// midnight, shown as 12:00:00 AM. A zero FILETIME prints "n/a" unless the last argument is true,
// in which case it prints the 1601 epoch.
TEST(DetailTexts, NumbersTimesAndSeconds) {
    EXPECT_EQ(format_hex(0), "0x0");
    EXPECT_EQ(format_hex(0xFFFFFFFFFFFFFFFFull), "0xffffffffffffffff");
    EXPECT_EQ(format_cpu_ticks(12345678901ull), "1234.5678901");
    EXPECT_EQ(format_cpu_ticks(5), "0.0000005");
    EXPECT_EQ(format_profiling_ticks(10000000), "1.0000000 seconds");
    // 2024-05-01 10:03:04 UTC; 13:03:04 at +3 h; before noon, at noon, after
    const uint64_t ft = 133590313840000000ull;
    EXPECT_EQ(format_filetime_local(ft, 0, false), "5/1/2024 10:03:04 AM");
    EXPECT_EQ(format_filetime_local(ft, 3 * 3600, false), "5/1/2024 1:03:04 PM");
    EXPECT_EQ(format_filetime_local(ft, -10 * 3600 - 3 * 60 - 4, false), "5/1/2024 12:00:00 AM");
    EXPECT_EQ(format_filetime_local(0, 0, false), "n/a");
    EXPECT_EQ(format_filetime_local(0, 0, true), "1/1/1601 12:00:00 AM");
}

// IPv4 prints as dotted decimal. IPv6 prints all eight groups as four lowercase hex digits, with
// no zero compression.
TEST(DetailTexts, Addresses) {
    const uint8_t v4[4] = {10, 0, 0, 255};
    EXPECT_EQ(format_ipv4(v4), "10.0.0.255");
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 9};
    EXPECT_EQ(format_ipv6(v6), "2001:0db8:0000:0000:0000:0000:abcd:0009");
}
