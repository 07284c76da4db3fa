// The text exports of the columnar read: the rows of one record batch (as
// the columnar read gives it, imported back through Arrow's C data
// interface) written as CSV or as JSON lines; and the cells they are made
// of, which the SIEM records (pml_siem_export.h) are made of too.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pml_arrow.h"
#include "pml_format.h"

namespace vantrel {

namespace pml_text_export {

class TextStore;  // where a writer's text goes (below)

struct TextOptions {
    int tz_offset_seconds = 0;  // of the time stamp texts
    bool csv_raw = false;       // CSV: text cells as they are, formulas too
    std::string tz_suffix;      // JSON lines: after each time stamp that is a date
    // JSON lines: instead of tz_suffix, the offset of the named zone
    // tz_offset_seconds at each time stamp's own instant
    bool offset_per_event = false;
};

// Appends the CSV rows of `batch` (a struct array of `schema`) to `out`:
// the named columns in this order, as Python's csv module writes cells
// (quoted, quotes doubled, when they hold a comma, a quote or a line end),
// time stamps as ISO text in the zone, durations in seconds, authentication
// ids in hex, bools as True / False (n/a when unknown), stack traces as
// hexadecimal addresses, texts whose first character would make a formula
// with a leading "'" unless csv_raw. Raises std::invalid_argument for a
// column that is missing or of a type the columnar read does not give.
void csv_rows(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<std::string>& names,
              const TextOptions& options, TextStore& out);

// Appends one JSON object per row and line: the named columns as
// "name": value pairs; texts as JSON strings, time stamps followed by the
// zone suffix (null when unknown), durations and authentication ids as
// texts, the detail's JSON as it is, an unknown virtualized state as
// "n/a", stack traces as lists of numbers. A lone surrogate escape becomes
// the text the columns hold for it ("\\ud800"), and U+2028, U+2029 and
// U+0085 are escaped.
void jsonl_rows(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<std::string>& names,
                const TextOptions& options, TextStore& out);

// ---- the cells, shared with the other writers of text ---------------------

enum class Kind { Text, Dict, Timestamp, Duration, U32, U64, I64, Bool, List };

// One column of the batch, its buffers found once.
struct Column {
    Kind kind = Kind::Text;
    int64_t offset = 0;  // of the batch and the column
    const uint8_t* validity = nullptr;
    const void* values = nullptr;  // fixed-width values, bits, offsets or indices
    const char* data = nullptr;    // text bytes
    // the dictionary's texts, or the list's child values
    const int32_t* dict_offsets = nullptr;
    const char* dict_data = nullptr;
    int64_t dict_offset = 0;
    int64_t dict_length = 0;
    const uint64_t* child_values = nullptr;
    int64_t child_offset = 0;
    bool auth_id = false, virtualized = false, detail = false;

    bool valid(int64_t i) const {
        if (validity == nullptr) return true;
        const int64_t k = offset + i;
        return (validity[k >> 3] >> (k & 7)) & 1;
    }
    template <typename T>
    T fixed(int64_t i) const {
        T v;
        std::memcpy(&v, static_cast<const uint8_t*>(values) + (offset + i) * static_cast<int64_t>(sizeof(T)), sizeof v);
        return v;
    }
    bool bit(int64_t i) const {
        const int64_t k = offset + i;
        return (static_cast<const uint8_t*>(values)[k >> 3] >> (k & 7)) & 1;
    }
    std::string_view text(int64_t i) const {
        if (kind == Kind::Dict) {
            const int32_t d = fixed<int32_t>(i);
            if (d < 0 || d >= dict_length) throw std::invalid_argument("dictionary index out of range");
            const int32_t* o = dict_offsets + dict_offset + d;
            return std::string_view(dict_data + o[0], static_cast<size_t>(o[1] - o[0]));
        }
        const int32_t* o = static_cast<const int32_t*>(values) + offset + i;
        return std::string_view(data + o[0], static_cast<size_t>(o[1] - o[0]));
    }
    // The list's child values [begin, end).
    std::pair<int64_t, int64_t> list(int64_t i) const {
        const int32_t* o = static_cast<const int32_t*>(values) + offset + i;
        return {child_offset + o[0], child_offset + o[1]};
    }
};

// The named columns of `batch` (a struct array of `schema`). Raises
// std::invalid_argument for a column that is missing or of a type the
// columnar read does not give.
std::vector<Column> columns_of(const ArrowSchema& schema, const ArrowArray& batch,
                               const std::vector<std::string>& names);

// Where a writer's text goes: memory that grows on request.
class TextStore {
public:
    virtual ~TextStore() = default;
    // Room for `need` bytes or more at the start of the text, its first
    // `used` bytes kept: the start, `size` set to the room.
    virtual char* grow(size_t used, size_t need, size_t& size) = 0;
    // The text is its first `used` bytes.
    virtual void done(size_t used) = 0;
};

// After the text of a std::string.
class StringStore : public TextStore {
public:
    explicit StringStore(std::string& s) : s_(s), start_(s.size()) {}
    char* grow(size_t, size_t need, size_t& size) override {
        s_.resize(start_ + need);
        size = need;
        return s_.data() + start_;
    }
    void done(size_t used) override { s_.resize(start_ + used); }

private:
    std::string& s_;
    size_t start_;
};

// The text of a writer, written through a cursor: each put checks the room
// left and copies its bytes, literals of a length known when compiled (no
// call into the string's code for the small appends a row is made of).
// The store holds the text written when the TextOut goes.
class TextOut {
public:
    TextOut(TextStore& store, size_t room) : store_(store) {
        size_t size = 0;
        begin_ = p_ = store.grow(0, std::max<size_t>(room, 1), size);
        end_ = begin_ + size;
    }
    ~TextOut() { store_.done(size()); }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    // bytes written so far
    size_t size() const { return static_cast<size_t>(p_ - begin_); }
    // room for n more bytes at the cursor, which is returned; advance() after
    char* room(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) grow(n);
        return p_;
    }
    void advance(char* to) { p_ = to; }
    // the text written from size() `at` on; dropping it
    std::string_view since(size_t at) const { return {begin_ + at, size() - at}; }
    void truncate(size_t at) { p_ = begin_ + at; }

    void append(const char* t, size_t n) {
        char* p = room(n);
        if (n != 0) std::memcpy(p, t, n);
        p_ = p + n;
    }
    void append(std::string_view t) { append(t.data(), t.size()); }
    template <size_t N>
    TextOut& operator+=(const char (&literal)[N]) {
        append(literal, N - 1);
        return *this;
    }
    TextOut& operator+=(std::string_view t) {
        append(t.data(), t.size());
        return *this;
    }
    TextOut& operator+=(char c) {
        *room(1) = c;
        ++p_;
        return *this;
    }

private:
    void grow(size_t n) {
        const size_t used = size();
        size_t size = 0;
        begin_ = store_.grow(used, std::max(static_cast<size_t>(end_ - begin_) * 2, used + n + 4096), size);
        p_ = begin_ + used;
        end_ = begin_ + size;
    }

    TextStore& store_;
    char* begin_;
    char* p_;
    char* end_;
};

template <typename T>
void append_number(TextOut& out, T v) {
    char* p = out.room(24);
    out.advance(std::to_chars(p, p + 24, v).ptr);
}

template <typename T>
void append_number(std::string& out, T v) {
    char b[24];
    out.append(b, static_cast<size_t>(std::to_chars(b, b + sizeof b, v).ptr - b));
}

// The texts the event dicts give for time stamps, durations and
// authentication ids (see format_values of the binding).
struct ValueTexts {
    explicit ValueTexts(int tz_offset_seconds) : stamps(tz_offset_seconds) {}
    std::string_view timestamp(int64_t ns) {
        return {buf, stamps.write(buf, static_cast<uint64_t>(ns / 100 + pml_fmt::EPOCH_AS_FILETIME))};
    }
    std::string_view duration(int64_t ns) {
        return {buf, pml_fmt::write_duration(buf, static_cast<uint64_t>(ns / 100))};
    }
    std::string_view auth_id(uint64_t v) { return {buf, pml_fmt::write_auth_id(buf, v)}; }

    pml_fmt::TimestampWriter stamps;
    char buf[pml_fmt::TIMESTAMP_TEXT_MAX + pml_fmt::DURATION_TEXT_MAX];
};

// A JSON string of the text as Python's json module writes it with
// ensure_ascii off, line separators escaped.
void json_string(TextOut& out, std::string_view t);
void json_string(std::string& out, std::string_view t);

// The same without the quotes. Its escapes are of single bytes below 0x80
// and of whole characters, so a string of texts joined by ASCII separators
// may be written a text at a time.
void json_chars(TextOut& out, std::string_view t);

// The first byte of s[from, n) that json_string looks at (a control, the
// quote, the backslash, the first byte of U+2028, U+2029 or U+0085), else n.
size_t next_json_special(const char* s, size_t from, size_t n);

// The JSON of a cell as the JSON lines write it (see jsonl_rows).
void json_cell(TextOut& out, const Column& c, int64_t i, ValueTexts& texts, const TextOptions& options);

// The writers' text after that of a std::string.
inline void csv_rows(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<std::string>& names,
                     const TextOptions& options, std::string& out) {
    StringStore store(out);
    csv_rows(schema, batch, names, options, store);
}
inline void jsonl_rows(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<std::string>& names,
                       const TextOptions& options, std::string& out) {
    StringStore store(out);
    jsonl_rows(schema, batch, names, options, store);
}

// Bytes the rows will take, about, with `per_row` more a row.
size_t size_hint(const std::vector<Column>& cols, int64_t rows, size_t per_row);

}  // namespace pml_text_export

}  // namespace vantrel
