/*
 * Writes the rows of an Arrow record batch as CSV or JSON Lines text. columns_of checks each named
 * column's layout against the schema and keeps its buffers in a Column. csv_rows and jsonl_rows
 * then walk the rows in order and call csv_cell or json_cell for each column; these format through
 * ValueTexts and append to a TextOut that size_hint sizes up front. JSON strings are escaped by
 * json_chars, which uses the next_special scanner to skip runs with nothing to escape. A detail
 * text that starts with "{" goes through json_strict instead and is written as JSON, not as a
 * string.
 */
#include "pml_text_export.h"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "pml_format.h"
#include "pml_zone.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel {

namespace pml_text_export {

namespace {

// Compares only strlen(prefix) bytes, so an s shorter than the prefix fails at its terminator.
bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Checks only the number of buffers and that the buffer list exists, not each buffer pointer.
void need_buffers(const ArrowArray& a, int64_t n, const std::string& name) {
    if (a.n_buffers != n || a.buffers == nullptr)
        throw std::invalid_argument("column '" + name + "' is not laid out as the columnar read gives it");
}

}  // namespace

// Columns come back in the order of `names`, and a name given twice gives two Columns. A name
// missing from the schema throws.
std::vector<Column> columns_of(const ArrowSchema& schema, const ArrowArray& batch,
                               const std::vector<std::string>& names) {
    // Schema and batch children are indexed together, so their counts must agree.
    if (schema.n_children != batch.n_children) throw std::invalid_argument("the batch does not match its schema");
    std::vector<Column> out;
    for (const std::string& name : names) {
        int64_t at = -1;
        for (int64_t c = 0; c < schema.n_children; ++c)
            if (schema.children[c]->name != nullptr && name == schema.children[c]->name) at = c;
        if (at < 0) throw std::invalid_argument("the batch has no column '" + name + "'");
        const ArrowSchema& s = *schema.children[at];
        const ArrowArray& a = *batch.children[at];
        Column col;
        // Row i of the batch is element offset+i of this column's buffers, so both offsets are
        // summed.
        col.offset = batch.offset + a.offset;
        const char* f = s.format;
        if (s.dictionary != nullptr) {
            // Only int32 indices ("i") into a UTF-8 dictionary ("u") are read. Indices take
            // validity and index buffers; the dictionary takes validity, offsets and data.
            if (std::strcmp(f, "i") != 0 || std::strcmp(s.dictionary->format, "u") != 0 || a.dictionary == nullptr)
                throw std::invalid_argument("column '" + name + "' is not a dictionary of texts");
            need_buffers(a, 2, name);
            need_buffers(*a.dictionary, 3, name);
            col.kind = Kind::Dict;
            col.dict_offsets = static_cast<const int32_t*>(a.dictionary->buffers[1]);
            col.dict_data = static_cast<const char*>(a.dictionary->buffers[2]);
            col.dict_offset = a.dictionary->offset;
            col.dict_length = a.dictionary->length;
        } else if (std::strcmp(f, "u") == 0) {
            // UTF-8 needs validity, offsets and data. The offsets are picked up as `values` below.
            need_buffers(a, 3, name);
            col.kind = Kind::Text;
            col.data = static_cast<const char*>(a.buffers[2]);
        } else if (starts_with(f, "tsn:")) {
            col.kind = Kind::Timestamp;
        } else if (std::strcmp(f, "tDn") == 0) {
            col.kind = Kind::Duration;
        } else if (std::strcmp(f, "I") == 0) {
            col.kind = Kind::U32;
        } else if (std::strcmp(f, "L") == 0) {
            col.kind = Kind::U64;
        } else if (std::strcmp(f, "l") == 0) {
            col.kind = Kind::I64;
        } else if (std::strcmp(f, "b") == 0) {
            col.kind = Kind::Bool;
        } else if (std::strcmp(f, "+l") == 0 && s.n_children == 1 && std::strcmp(s.children[0]->format, "L") == 0 &&
                   a.n_children == 1) {
            need_buffers(*a.children[0], 2, name);
            col.kind = Kind::List;
            col.child_values = static_cast<const uint64_t*>(a.children[0]->buffers[1]);
            col.child_offset = a.children[0]->offset;
        } else {
            throw std::invalid_argument("column '" + name + "' has a type the text exports do not write");
        }
        // Fixed-width and list columns need validity plus values (or list offsets). Text and Dict
        // were already checked above.
        if (col.kind != Kind::Text && col.kind != Kind::Dict) need_buffers(a, 2, name);
        // A null_count of 0 drops the bitmap, so valid() is not given a bitmap for that column.
        col.validity = a.null_count != 0 ? static_cast<const uint8_t*>(a.buffers[0]) : nullptr;
        // Buffer 1 holds the offsets for Text and List, the indices for Dict, and the values
        // otherwise.
        col.values = a.buffers[1];
        // These name flags change only the formatting in csv_cell and json_cell.
        col.auth_id = name == "authentication_id";
        col.virtualized = name == "virtualized";
        col.detail = name == "detail";
        out.push_back(col);
    }
    return out;
}

namespace {

// Writes "0x" and lower-case hex without padding, e.g. 255 gives "0xff". 24 bytes hold the prefix
// and up to 16 digits.
void append_address(TextOut& out, uint64_t v) {
    char* b = out.room(24);
    b[0] = '0';
    b[1] = 'x';
    out.advance(std::to_chars(b + 2, b + 24, v, 16).ptr);
}

// ---- the bytes to escape ---------------------------------------------------

// U+2028, U+2029 and U+0085 at t[i] (their UTF-8 forms): the escape, else null.
const char* line_separator_escape(std::string_view t, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
    // The bounds checks keep a truncated sequence at the end of the text from being read past its
    // end.
    if (at(i) == 0xE2 && i + 2 < t.size() && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9))
        return at(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
    // An E2 or C2 byte that begins some other character gives null, and the callers then copy it
    // unchanged.
    if (at(i) == 0xC2 && i + 1 < t.size() && at(i + 1) == 0x85) return "\\u0085";
    return nullptr;
}

// The bytes json_string looks at: controls, the quote, the backslash and the
// first bytes of U+2028, U+2029 and U+0085.
constexpr std::array<bool, 256> JSON_SPECIAL = [] {
    std::array<bool, 256> special{};
    // Every control byte below 0x20 is escaped, not only the named ones.
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    special['"'] = special['\\'] = special[0xE2] = special[0xC2] = true;
    return special;
}();

// The first byte of s[from, n) that the table `special` marks, else n.
// The same set is given as `bytes` and, when `controls`, the bytes below
// 0x20: compared 16 bytes at a time where SSE2 is there (the last block
// the text's last 16 bytes), in a short text 8 bytes at a time in a word.
template <const std::array<bool, 256>& special, bool controls, char... bytes>
inline size_t next_special(const char* s, size_t from, size_t n) {
    size_t i = from;
#if defined(__SSE2__)
    const auto found = [](const char* block) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        __m128i m = _mm_setzero_si128();
        if constexpr (controls) {
            const __m128i top = _mm_set1_epi8(0x1F);
            // The unsigned max with 0x1F equals 0x1F exactly when the byte is at most 0x1F.
            m = _mm_cmpeq_epi8(_mm_max_epu8(x, top), top);  // x <= 0x1F
        }
        ((m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(bytes)))), ...);
        return static_cast<unsigned>(_mm_movemask_epi8(m));
    };
    // Whole 16-byte blocks come first. ctz of the move mask gives the first matching byte in the
    // block.
    for (; i + 16 <= n; i += 16)
        if (const unsigned bits = found(s + i)) return i + static_cast<size_t>(__builtin_ctz(bits));
    if (i == n) return n;
    if (n >= 16) {  // the last 16 bytes, those before i left out
        // The block s[n-16, n) overlaps bytes already checked; shifting drops them. Example: n=20
        // and i=16 gives a shift of 12, so bit 0 becomes byte 16.
        const unsigned bits = found(s + n - 16) >> (16 - (n - i));
        return bits != 0 ? i + static_cast<size_t>(__builtin_ctz(bits)) : n;
    }
#endif
    // a word of 8 bytes: the lowest byte that is one of the set has its top
    // bit set in m (a borrow goes only to higher bytes)
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t ONES = 0x0101010101010101ULL, TOPS = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, s + i, 8);
        uint64_t m = 0;
        // Subtracting 0x20 borrows into the top bit only where a byte is below 0x20, and `& ~x`
        // drops bytes that had the top bit set.
        if constexpr (controls) m = (x - ONES * 0x20) & ~x & TOPS;  // a byte below 0x20
        ((m |= ((x ^ (ONES * static_cast<unsigned char>(bytes))) - ONES) &
               ~(x ^ (ONES * static_cast<unsigned char>(bytes))) & TOPS),
         ...);
        // On little-endian the lowest flagged byte is the first in memory, so the bit index
        // divided by 8 gives its position.
        if (m != 0) return i + static_cast<size_t>(__builtin_ctzll(m)) / 8;
    }
#endif
    // This loop checks the tail and, without SSE2 or on big-endian builds, all the bytes the word
    // loop does not cover.
    for (; i < n; ++i)
        if (special[static_cast<unsigned char>(s[i])]) return i;
    return n;
}

// The bytes json_strict looks at: the backslash and the first bytes of
// the line separators.
constexpr std::array<bool, 256> STRICT_SPECIAL = [] {
    std::array<bool, 256> special{};
    // The detail is already JSON, so its quotes and controls are left as they are.
    special['\\'] = special[0xE2] = special[0xC2] = true;
    return special;
}();

inline size_t next_json_byte(const char* s, size_t from, size_t n) {
    return next_special<JSON_SPECIAL, true, '"', '\\', '\xE2', '\xC2'>(s, from, n);
}

inline size_t next_strict_special(const char* s, size_t from, size_t n) {
    return next_special<STRICT_SPECIAL, false, '\\', '\xE2', '\xC2'>(s, from, n);
}

// The bytes that make a CSV cell quoted.
constexpr std::array<bool, 256> CSV_SPECIAL = [] {
    std::array<bool, 256> special{};
    special[','] = special['"'] = special['\r'] = special['\n'] = true;
    return special;
}();

inline size_t next_csv_special(const char* s, size_t from, size_t n) {
    return next_special<CSV_SPECIAL, false, ',', '"', '\r', '\n'>(s, from, n);
}

// ---- CSV ------------------------------------------------------------------

void csv_text(TextOut& out, std::string_view t, bool raw) {
    // A text starting with = + - @ tab or CR gets a leading apostrophe unless raw. The memchr
    // length of 6 keeps the terminator out of the set.
    const bool formula = !raw && !t.empty() && std::memchr("=+-@\t\r", t[0], 6) != nullptr;
    // Nothing to quote, so the text is written bare (with the apostrophe when needed).
    if (next_csv_special(t.data(), 0, t.size()) == t.size()) {
        if (formula) out += '\'';
        out.append(t.data(), t.size());
        return;
    }
    out += '"';
    if (formula) out += '\'';
    // Each quote is copied and then doubled, so a"b becomes "a""b" inside the cell's quotes.
    for (size_t q; (q = t.find('"')) != std::string_view::npos; t.remove_prefix(q + 1)) {
        out.append(t.data(), q + 1);
        out += '"';
    }
    out.append(t.data(), t.size());
    out += '"';
}

void csv_cell(TextOut& out, const Column& c, int64_t i, ValueTexts& texts, bool raw) {
    switch (c.kind) {
        case Kind::Text:
        case Kind::Dict: csv_text(out, c.text(i), raw); break;
        // A null timestamp or duration leaves the cell empty.
        case Kind::Timestamp:
            if (c.valid(i)) out.append(texts.timestamp(c.fixed<int64_t>(i)));
            break;
        case Kind::Duration:
            if (c.valid(i)) out.append(texts.duration(c.fixed<int64_t>(i)));
            break;
        // The integer kinds do not look at validity.
        case Kind::U32: append_number(out, c.fixed<uint32_t>(i)); break;
        case Kind::U64:
            if (c.auth_id)
                out.append(texts.auth_id(c.fixed<uint64_t>(i)));
            else
                append_number(out, c.fixed<uint64_t>(i));
            break;
        case Kind::I64: append_number(out, c.fixed<int64_t>(i)); break;
        // Null becomes n/a; other values are written as Python's True and False.
        case Kind::Bool: out += !c.valid(i) ? "n/a" : c.bit(i) ? "True" : "False"; break;
        case Kind::List: {
            const auto [begin, end] = c.list(i);
            // The list's values become addresses separated by single spaces.
            for (int64_t k = begin; k < end; ++k) {
                if (k > begin) out += ' ';
                append_address(out, c.child_values[k]);
            }
            break;
        }
    }
}

}  // namespace

// ---- JSON -----------------------------------------------------------------

size_t next_json_special(const char* s, size_t from, size_t n) { return next_json_byte(s, from, n); }

// The text of a JSON string as Python's json module writes it with
// ensure_ascii off, line separators escaped: the runs between escapes
// copied whole.
void json_chars(TextOut& out, std::string_view t) {
    static const char HEX[] = "0123456789abcdef";
    const char* s = t.data();
    const size_t n = t.size();
    // A text with nothing to escape is copied in a single append.
    size_t i = next_json_byte(s, 0, n);
    if (i == n) {  // the usual text: nothing to escape
        out.append(s, n);
        return;
    }
    size_t run = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        size_t len = 1;  // of the text escaped
        size_t esc_len = 2;
        char u[6];
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            default:
                if (c < 0x20) {
                    std::memcpy(u, "\\u00", 4);
                    u[4] = HEX[c >> 4];
                    u[5] = HEX[c & 0xF];
                    esc = u;
                } else {
                    esc = line_separator_escape(t, i);
                    len = c == 0xE2 ? 3 : 2;
                }
                esc_len = 6;
        }
        // An E2 or C2 byte that starts no separator is left inside the current run, and the scan
        // resumes after it.
        if (esc == nullptr) {
            i = next_json_byte(s, i + 1, n);
            continue;
        }
        // The run before the escape is flushed first, then the escape, so the output order matches
        // the input.
        out.append(s + run, i - run);
        out.append(esc, esc_len);
        i += len;
        run = i;
        i = next_json_byte(s, i, n);
    }
    // Whatever follows the last escape, or the whole text when it began with a separator-like
    // byte, is copied here.
    out.append(s + run, n - run);
}

void json_string(TextOut& out, std::string_view t) {
    out += '"';
    json_chars(out, t);
    out += '"';
}

void json_string(std::string& out, std::string_view t) {
    StringStore store(out);
    // The size hint covers the text and its two quotes.
    TextOut o(store, t.size() + 2);
    json_string(o, t);
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "\uDxyz" at t[e] whose x is in `x_chars`.
bool surrogate_escape(std::string_view t, size_t e, const char* x_chars) {
    return e + 5 < t.size() && t[e] == '\\' && t[e + 1] == 'u' && (t[e + 2] == 'd' || t[e + 2] == 'D') &&
           std::strchr(x_chars, t[e + 3]) != nullptr && t[e + 3] != '\0' && is_hex(t[e + 4]) && is_hex(t[e + 5]);
}

// JSON text (the detail's) made strict: an escaped lone surrogate becomes
// the text the columns hold for it, an escaped backslash and the escape
// lower-cased ("\\ud800"); a high and a low escape in a row stay as one
// character; line separators are escaped.
void json_strict(TextOut& out, std::string_view t) {
    size_t run = 0;
    for (size_t i = 0; (i = next_strict_special(t.data(), i, t.size())) < t.size();) {
        if (t[i] == '\\') {
            size_t j = i;
            while (j < t.size() && t[j] == '\\') ++j;
            const size_t e = j - 1;  // the backslash an escape would start with
            if ((j - i) % 2 == 1 && surrogate_escape(t, e, "89abcdefABCDEF")) {
                // A high surrogate (D800–DBFF) followed directly by a low one (DC00–DFFF) makes
                // one character. Both escapes are skipped and stay in the run.
                if (surrogate_escape(t, e, "89abAB") && surrogate_escape(t, e + 6, "cdefCDEF")) {
                    i = e + 12;  // a pair
                    continue;
                }
                out.append(t.data() + run, e - run);
                out += "\\\\u";
                for (size_t k = e + 2; k < e + 6; ++k)
                    out += static_cast<char>(t[k] >= 'A' && t[k] <= 'F' ? t[k] - 'A' + 'a' : t[k]);
                i = run = e + 6;
                continue;
            }
            i = j;
            continue;
        }
        // Separators in the raw UTF-8 of the detail are escaped as in json_chars.
        if (const char* esc = line_separator_escape(t, i)) {
            out.append(t.data() + run, i - run);
            out += esc;
            i += t[i] == '\xE2' ? 3 : 2;
            run = i;
            continue;
        }
        // An E2 or C2 byte that starts no separator is stepped over.
        ++i;
    }
    out.append(t.data() + run, t.size() - run);
}

}  // namespace

void json_cell(TextOut& out, const Column& c, int64_t i, ValueTexts& texts, const TextOptions& options) {
    switch (c.kind) {
        case Kind::Text:
            // A detail starting with "{" is written as JSON (a nested object); any other detail is
            // written as a string.
            if (c.detail && c.text(i).substr(0, 1) == "{")
                json_strict(out, c.text(i));
            else
                json_string(out, c.text(i));
            break;
        case Kind::Dict: json_string(out, c.text(i)); break;
        case Kind::Timestamp: {
            // Only timestamps and nullable booleans write a JSON null.
            if (!c.valid(i)) {
                out += "null";
                break;
            }
            const int64_t ns = c.fixed<int64_t>(i);
            const std::string_view t = texts.timestamp(ns);
            out += '"';
            out.append(t);
            // An offset is added only to dated texts. For a named zone it is looked up per event,
            // at seconds from ns/1e9, which truncates toward zero.
            if (t.find('T') != std::string_view::npos) {  // a date, not a bare tick count
                if (options.offset_per_event) {
                    char offset[8];
                    const int at = pml_zone::offset_at(options.tz_offset_seconds, ns / 1000000000);
                    out.append(offset, pml_fmt::write_utc_offset(offset, at));
                } else {
                    out += options.tz_suffix;
                }
            }
            out += '"';
            break;
        }
        case Kind::Duration:
            out += '"';
            // A null duration becomes an empty string, not null.
            if (c.valid(i)) out.append(texts.duration(c.fixed<int64_t>(i)));
            out += '"';
            break;
        case Kind::U32: append_number(out, c.fixed<uint32_t>(i)); break;
        case Kind::U64:
            // Authentication ids are written as their formatted text in quotes. Other uint64
            // values are written as bare numbers.
            if (c.auth_id) {
                out += '"';
                out.append(texts.auth_id(c.fixed<uint64_t>(i)));
                out += '"';
            } else {
                append_number(out, c.fixed<uint64_t>(i));
            }
            break;
        case Kind::I64: append_number(out, c.fixed<int64_t>(i)); break;
        case Kind::Bool:
            if (!c.valid(i))
                out += c.virtualized ? "\"n/a\"" : "null";
            else
                out += c.bit(i) ? "true" : "false";
            break;
        case Kind::List: {
            const auto [begin, end] = c.list(i);
            out += '[';
            for (int64_t k = begin; k < end; ++k) {
                // Values are decimal and separated by ", ".
                if (k > begin) out += ", ";
                append_number(out, c.child_values[k]);
            }
            out += ']';
            break;
        }
    }
}

// Bytes the rows will take, about: the texts of the text columns and a
// little more, so that the output grows once.
size_t size_hint(const std::vector<Column>& cols, int64_t rows, size_t per_row) {
    // Each row gets per_row bytes plus 40 per column (160 per list). Example: three plain columns,
    // per_row 1 and 1000 rows give 121000, then the text bytes.
    size_t bytes = per_row;
    for (const Column& c : cols) bytes += c.kind == Kind::List ? 160 : 40;
    bytes *= static_cast<size_t>(rows);
    for (const Column& c : cols)
        if (c.kind == Kind::Text && rows > 0) {
            const int32_t* o = static_cast<const int32_t*>(c.values) + c.offset;
            bytes += static_cast<size_t>(o[rows] - o[0]) / 8 * 9;
        }
    return bytes;
}

void csv_rows(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<std::string>& names,
              const TextOptions& options, TextStore& text) {
    const std::vector<Column> cols = columns_of(schema, batch, names);
    // One ValueTexts serves every row of the batch.
    ValueTexts texts(options.tz_offset_seconds);
    TextOut out(text, size_hint(cols, batch.length, 1));
    for (int64_t i = 0; i < batch.length; ++i) {
        for (size_t c = 0; c < cols.size(); ++c) {
            if (c > 0) out += ',';
            const size_t before = out.size();
            csv_cell(out, cols[c], i, texts, options.csv_raw);
            // a row of one empty cell would be an empty line
            if (cols.size() == 1 && out.size() == before) out += "\"\"";
        }
        out += '\n';
    }
}

void jsonl_rows(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<std::string>& names,
                const TextOptions& options, TextStore& text) {
    const std::vector<Column> cols = columns_of(schema, batch, names);
    ValueTexts texts(options.tz_offset_seconds);
    // The keys are built once. The first key opens the object, and each later key starts with its
    // separator.
    std::vector<std::string> keys;  // "{"name": " and ", "name": "
    for (size_t c = 0; c < names.size(); ++c) {
        std::string k = c == 0 ? "{" : ", ";
        json_string(k, names[c]);
        keys.push_back(k + ": ");
    }
    // The 2 counts the closing "}\n" of each row.
    size_t key_bytes = 2;
    for (const std::string& k : keys) key_bytes += k.size();
    TextOut out(text, size_hint(cols, batch.length, key_bytes));
    for (int64_t i = 0; i < batch.length; ++i) {
        for (size_t c = 0; c < cols.size(); ++c) {
            out += keys[c];
            json_cell(out, cols[c], i, texts, options);
        }
        out += "}\n";
    }
}

}  // namespace pml_text_export

}  // namespace vantrel
