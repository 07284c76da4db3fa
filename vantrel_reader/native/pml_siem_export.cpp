/*
 * Turns one Arrow record batch of captured events into newline-delimited JSON, one object per row,
 * in either of two SIEM shapes: Timesketch (a message, a datetime and every column) or ECS (nested
 * event, process, file, registry, network and vantrel objects). Each entry point finds the batch's
 * columns by name through SiemBatch, then builds per-call helpers: TimeTexts for the row's time
 * texts, DetailParser for detail texts holding flat JSON objects, and, for ECS, EcsKinds to cache
 * category and type lists. Views handed out by these helpers live in their reused buffers and hold
 * only until the helper's next call. The std::string overloads wrap the string in a StringStore
 * and delegate.
 */
#include "pml_siem_export.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>

#include "pml_format.h"
#include "pml_utils.h"
#include "pml_zone.h"

namespace vantrel {

namespace pml_siem_export {

namespace {

using namespace std::string_view_literals;
using pml_text_export::append_number;
using pml_text_export::Column;
using pml_text_export::columns_of;
using pml_text_export::json_cell;
using pml_text_export::json_string;
using pml_text_export::Kind;
using pml_text_export::size_hint;
using pml_text_export::TextOptions;
using pml_text_export::TextOut;
using pml_text_export::ValueTexts;

// A detail value as the event dicts hold it, parsed from the core's JSON.
enum class DetailKind { String, Number, True, False, Null };

// A pair of the object: views of the detail's text, or of the parser's
// buffers for a string that held escapes.
struct DetailPair {
    // Both views go stale on the next parse(), because the parser reuses the buffers they may
    // point into.
    std::string_view key;
    std::string_view text;  // str() of the value: a string decoded, a number's digits
    DetailKind kind = DetailKind::String;
};

// The JSON object of a detail text read as Python's json.loads reads it,
// for the flat objects of texts and whole numbers the core writes.
class DetailParser {
public:
    // Reads the object: its pairs are then pairs()[0, size()), a key that
    // comes again keeping its first place and taking the last value; false
    // when the text is not JSON (it is then kept as text). Raises
    // std::invalid_argument for JSON the core does not write (nested
    // values, fractions).
    bool parse(std::string_view t) {
        // the same text again (a row read twice, a dictionary's text): as read
        if (t.data() == last_.data() && t.size() == last_.size() && last_.data() != nullptr) return last_ok_;
        // Cleared before parsing, so that if parse_text throws, a later call with the same text
        // does not hit a stale cached result.
        last_ = {};
        last_ok_ = parse_text(t);
        last_ = t;
        return last_ok_;
    }
    // Valid until the next parse of a different text.
    const DetailPair* pairs() const { return kept_.data(); }
    size_t size() const { return kept_.size(); }

private:
    // a pair as read, with the buffers of its decoded strings
    struct Read {
        // `pair` may view into `key` and `text`, which hold decoded strings only when the JSON
        // held escapes.
        DetailPair pair;
        std::string key, text;
    };

    // read_ entries are reused from earlier texts, and used_ counts how many this text has filled.
    // "{}" reaches finish() with no pairs and is JSON with size() 0.
    bool parse_text(std::string_view t) {
        t_ = t;
        at_ = 0;
        used_ = 0;
        kept_.clear();
        // No leading whitespace is skipped: the text must start with '{' itself.
        if (!take('{')) return false;
        space();
        if (take('}')) return finish();
        for (;;) {
            space();
            // Pairs may view into their own Read's strings, and a short string's bytes sit inside
            // the object, so the entries must never move.
            if (used_ == read_.size()) read_.emplace_back();  // (a deque: the others stay where they are)
            Read& r = read_[used_++];
            if (!string(r.pair.key, r.key)) return false;
            space();
            if (!take(':')) return false;
            space();
            if (!value(r)) return false;
            space();
            // A trailing comma, as in {"a":1,}, loops back and string() fails on '}', so the text
            // counts as non-JSON.
            if (take(',')) continue;
            if (take('}')) return finish();
            return false;
        }
    }

    // Merges duplicate keys in order of first appearance. For {"a":1,"b":2,"a":3}, kept_ ends as
    // a:3, b:2. The search is linear per pair.
    bool finish() {
        space();
        // Something after the closing brace, as in "{} x", makes the whole text plain text.
        if (at_ != t_.size()) return false;  // more after the object
        for (size_t k = 0; k < used_; ++k) {
            const DetailPair& p = read_[k].pair;
            size_t j = 0;
            while (j < kept_.size() && kept_[j].key != p.key) ++j;
            if (j < kept_.size()) {
                kept_[j].text = p.text;
                kept_[j].kind = p.kind;
            } else {
                kept_.push_back(p);
            }
        }
        return true;
    }
    bool take(char c) {
        if (at_ < t_.size() && t_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Only the four JSON whitespace characters are skipped.
    void space() {
        while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
    }
    // substr clamps at the end of the text, so a tail shorter than `w` simply fails to match.
    bool word(std::string_view w) {
        if (t_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    bool value(Read& r) {
        if (at_ >= t_.size()) return false;
        const char c = t_[at_];
        DetailPair& p = r.pair;
        if (c == '"') {
            p.kind = DetailKind::String;
            return string(p.text, r.text);
        }
        // Nested objects and arrays throw rather than return false, so they are never shown as
        // plain text.
        if (c == '{' || c == '[') throw std::invalid_argument("a detail holding nested values");
        if (word("true")) {
            p.kind = DetailKind::True;
            // "True", "False" and "None" are how Python's str() renders these values.
            p.text = "True";
            return true;
        }
        if (word("false")) {
            p.kind = DetailKind::False;
            p.text = "False";
            return true;
        }
        if (word("null")) {
            p.kind = DetailKind::Null;
            p.text = "None";
            return true;
        }
        // Python's json.loads accepts these three words, so they throw like fractions rather than
        // counting as non-JSON.
        if (word("NaN") || word("Infinity") || word("-Infinity"))
            throw std::invalid_argument("a detail holding a number that is not whole");
        // -?(0|[1-9][0-9]*), a fraction or an exponent after it
        const size_t start = at_;
        take('-');
        const size_t digits = at_;
        while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
        // The JSON number rule: no digits ("-" alone) or a leading zero before more digits ("01")
        // is not JSON. t_[digits] is read only when at least one digit was seen.
        if (at_ == digits || (t_[digits] == '0' && at_ - digits > 1)) return false;
        if (at_ < t_.size() && (t_[at_] == '.' || t_[at_] == 'e' || t_[at_] == 'E'))
            throw std::invalid_argument("a detail holding a number that is not whole");
        p.kind = DetailKind::Number;
        const std::string_view n = t_.substr(start, at_ - start);
        // str() of Python's int -0 is "0".
        p.text = n == "-0" ? "0"sv : n;
        return true;
    }
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // \uXXXX at at_: its code unit, or -1
    int32_t unit() {
        if (at_ + 6 > t_.size() || t_[at_] != '\\' || t_[at_ + 1] != 'u') return -1;
        int32_t v = 0;
        for (size_t k = at_ + 2; k < at_ + 6; ++k) {
            const int d = hex_digit(t_[k]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }
    static void utf8(std::string& out, uint32_t cp) {
        char b[4];
        // utf8_encode's return value is used as the number of bytes written into `b`.
        out.append(b, utf8_encode(cp, b));
    }
    // A JSON string decoded: `view` the text's own bytes when it holds no
    // escape, else `out` where it is decoded; a lone surrogate becomes the
    // text the columns hold for it ("\ud800").
    bool string(std::string_view& view, std::string& out) {
        // `out` is cleared only at the first escape, so a string without escapes leaves it
        // untouched and views the text directly.
        if (!take('"')) return false;
        const size_t start = at_;
        size_t run = at_;
        bool escaped = false;
        // (the bytes between are copied whole)
        while ((at_ = pml_text_export::next_json_special(t_.data(), at_, t_.size())) < t_.size()) {
            const unsigned char c = static_cast<unsigned char>(t_[at_]);
            if (c == '"') {
                if (escaped) {
                    // Appends the last unescaped run before the closing quote.
                    out.append(t_.data() + run, at_ - run);
                    view = out;
                } else {
                    view = t_.substr(start, at_ - start);
                }
                ++at_;
                return true;
            }
            // A raw control byte inside a JSON string makes the text non-JSON.
            if (c < 0x20) return false;
            if (c != '\\') {  // the first byte of another character
                ++at_;
                continue;
            }
            if (!escaped) {
                out.clear();
                escaped = true;
            }
            // Flushes the bytes between the previous escape and this backslash.
            out.append(t_.data() + run, at_ - run);
            // A backslash as the text's last byte cannot be completed.
            if (at_ + 1 >= t_.size()) return false;
            const char e = t_[at_ + 1];
            // strchr also matches the terminating NUL, so the check on the next line rejects e ==
            // '\0' first. The offset into the escape letters picks the same slot of DECODED, for
            // example 'n' at 5 gives '\n'.
            const char* plain = std::strchr("\"\\/bfnrt", e);
            if (e != '\0' && plain != nullptr) {
                static const char DECODED[] = "\"\\/\b\f\n\r\t";
                out += DECODED[plain - "\"\\/bfnrt"];
                at_ += 2;
            } else if (e == 'u') {
                const int32_t u = unit();
                if (u < 0) return false;
                at_ += 6;
                if (u >= 0xD800 && u <= 0xDBFF) {
                    const int32_t low = unit();
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        at_ += 6;
                        utf8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                                      (static_cast<uint32_t>(low) - 0xDC00));
                    } else {
                        // A high surrogate without a low one after it is kept as text. The next
                        // escape, if any, is read on the next pass because at_ did not move past
                        // it.
                        lone(out, u);
                    }
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    lone(out, u);
                } else {
                    utf8(out, static_cast<uint32_t>(u));
                }
            } else {
                return false;
            }
            // The plain run restarts after the escape just decoded.
            run = at_;
        }
        // Running off the end without a closing quote is not JSON.
        return false;
    }
    static void lone(std::string& out, int32_t u) {
        static const char HEX[] = "0123456789abcdef";
        out += "\\u"sv;
        for (int s = 12; s >= 0; s -= 4) out += HEX[(u >> s) & 0xF];
    }

    std::string_view t_;
    size_t at_ = 0;
    // Deque entries keep their decoded strings' capacity across texts, and only the first used_
    // entries belong to the current text.
    std::deque<Read> read_;  // kept from text to text
    size_t used_ = 0;
    std::vector<DetailPair> kept_;
    std::string_view last_;  // the text read last, and whether it was JSON
    bool last_ok_ = false;
};

// The columns of a batch by name (a name not among them: nullptr).
struct SiemBatch {
    // A child without a name is listed as "", which no field lookup asks for.
    SiemBatch(const ArrowSchema& schema, const ArrowArray& batch) {
        for (int64_t c = 0; c < schema.n_children; ++c)
            names.emplace_back(schema.children[c]->name != nullptr ? schema.children[c]->name : "");
        cols = columns_of(schema, batch, names);
    }
    // A linear search, so with two columns of one name the first is found.
    const Column* find(std::string_view name) const {
        for (size_t c = 0; c < names.size(); ++c)
            if (names[c] == name) return &cols[c];
        return nullptr;
    }
    std::vector<std::string> names;
    std::vector<Column> cols;
};

// A missing column (nullptr) counts as not present.
bool present(const Column* c, int64_t i) { return c != nullptr && c->valid(i); }

bool is_text(const Column& c) { return c.kind == Kind::Text || c.kind == Kind::Dict; }

// The text of a text column's value; "" when null or missing.
std::string_view text_of(const Column* c, int64_t i) {
    if (!present(c, i)) return {};
    if (!is_text(*c)) throw std::invalid_argument("a text field of the SIEM records is not a text column");
    return c->text(i);
}

// str() of the value, as the message shows it, escaped for a JSON string:
// `None` for a null, "" for a column the batch does not have.
void append_str(TextOut& out, const Column* c, int64_t i) {
    // The column is missing, so nothing is written and the message keeps only its surrounding
    // text.
    if (c == nullptr) return;
    if (!c->valid(i)) {
        out += "None";
        return;
    }
    switch (c->kind) {
        case Kind::Text:
        // Numbers are written as digits and text goes through json_chars. Any other kind throws.
        case Kind::Dict: json_chars(out, c->text(i)); break;
        case Kind::U32: append_number(out, c->fixed<uint32_t>(i)); break;
        case Kind::U64: append_number(out, c->fixed<uint64_t>(i)); break;
        case Kind::I64: append_number(out, c->fixed<int64_t>(i)); break;
        default: throw std::invalid_argument("a field of the SIEM message is neither a text nor a number");
    }
}

// The JSON of a value as the event dicts hold it: null for a missing
// value, "" for a missing duration or authentication id.
void value_json(TextOut& out, const Column& c, int64_t i, ValueTexts& texts, const TextOptions& plain) {
    if (!c.valid(i)) {
        switch (c.kind) {
            case Kind::Text:
            case Kind::Dict:
            case Kind::U32:
            case Kind::I64:
            case Kind::List: out += "null"sv; return;
            case Kind::U64: out += c.auth_id ? "\"\"" : "null"; return;
            default: break;  // as the JSON lines write them
        }
    }
    json_cell(out, c, i, texts, plain);
}

// The JSON string of the detail's "Key: value" text (text.detail_text of
// the parsed detail).
void detail_json(TextOut& out, const Column& c, int64_t i, DetailParser& parser) {
    out += '"';
    if (c.valid(i)) {
        const std::string_view t = text_of(&c, i);
        if (t.substr(0, 1) != "{" || !parser.parse(t)) {
            json_chars(out, t);
        } else {
            for (size_t k = 0; k < parser.size(); ++k) {
                if (k > 0) out += ", ";
                json_chars(out, parser.pairs()[k].key);
                out += ": ";
                json_chars(out, parser.pairs()[k].text);
            }
        }
    }
    out += '"';
}

// The time texts of one row (see RowTimes).
struct Times {
    // stamp, zoned and utc are ready-to-append JSON (a quoted text or null). micros is bare
    // digits, or empty when there is none.
    std::string_view stamp, zoned, utc, micros;
};

// Builds a row's time texts in member buffers that the next row() overwrites, so one Times holds
// only until then. It cannot be copied, since the returned views point into it.
class TimeTexts {
public:
    // the UTC time (ECS) or the others (Timesketch)
    TimeTexts(const SiemContext& context, bool utc)
        : context_(context),
          utc_only_(utc),
          local_(context.text.tz_offset_seconds),
          utc_texts_(0),
          zoned_(pml_fmt::TIMESTAMP_TEXT_MAX + 2 +
                 std::max(pml_fmt::UTC_OFFSET_TEXT_MAX, context.text.tz_suffix.size())) {}
    TimeTexts(const TimeTexts&) = delete;
    TimeTexts& operator=(const TimeTexts&) = delete;

    // all null where the batch has no time stamp column
    Times row(const Column* ts, int64_t i) {
        // With no timestamp column, every text is null and there is no micros value.
        if (ts == nullptr) return {"null", "null", "null", {}};
        // Rows whose stamp the column holds as null take precomputed texts from context.row_times,
        // keyed by row index within the batch. A missing entry throws.
        if (!ts->valid(i)) {
            const auto found = context_.row_times.find(i);
            if (found == context_.row_times.end())
                throw std::invalid_argument("no time texts for a row whose time stamp the column does not hold");
            const RowTimes& r = found->second;
            return {r.stamp_json, r.zoned_json, r.utc_json, r.micros};
        }
        const int64_t ns = ts->fixed<int64_t>(i);
        const std::string_view local = local_.timestamp(ns);
        // Only a text shaped like a date with time, with 'T' at position 10 and at least 19
        // characters, gets zoned, UTC and micros forms.
        const bool date = local.size() >= 19 && local[10] == 'T';  // not a tick count
        if (utc_only_) {
            if (!date) return {{}, "null", "null", {}};
            const std::string_view utc = utc_texts_.timestamp(ns);
            // Three extra bytes: the opening quote, 'Z' and the closing quote, which utc_ is sized
            // for.
            utc_[0] = '"';
            std::memcpy(utc_ + 1, utc.data(), utc.size());
            std::memcpy(utc_ + 1 + utc.size(), "Z\"", 2);
            return {{}, {}, {utc_, utc.size() + 3}, {}};
        }
        stamp_[0] = '"';
        std::memcpy(stamp_ + 1, local.data(), local.size());
        stamp_[local.size() + 1] = '"';
        const std::string_view stamp(stamp_, local.size() + 2);
        // A non-date stamp is still written quoted for the event_time column, with the other forms
        // null.
        if (!date) return {stamp, "null", "null", {}};
        char* z = zoned_.data();
        // Copies the opening quote and the local text but not the closing quote, so the offset or
        // suffix comes right after the time.
        std::memcpy(z, stamp_, local.size() + 1);
        z += local.size() + 1;
        if (context_.text.offset_per_event) {
            // The offset in effect at the event's second is written per row. Otherwise the same
            // suffix text is used for every row.
            const int at = pml_zone::offset_at(context_.text.tz_offset_seconds, ns / 1000000000);
            z += pml_fmt::write_utc_offset(z, at);
        } else {
            const std::string& suffix = context_.text.tz_suffix;
            std::memcpy(z, suffix.data(), suffix.size());
            z += suffix.size();
        }
        *z++ = '"';
        // Division rounds toward zero, so negatives are moved down one. For ns = -1500: -1500 /
        // 1000 = -1 and the remainder -500 < 0, giving -2.
        const int64_t micros = ns / 1000 - (ns % 1000 < 0 ? 1 : 0);  // rounded down
        return {stamp,
                {zoned_.data(), static_cast<size_t>(z - zoned_.data())},
                {},
                {micros_, static_cast<size_t>(std::to_chars(micros_, micros_ + sizeof micros_, micros).ptr - micros_)}};
    }

private:
    const SiemContext& context_;
    const bool utc_only_;
    ValueTexts local_, utc_texts_;
    char stamp_[pml_fmt::TIMESTAMP_TEXT_MAX + 2];
    char utc_[pml_fmt::TIMESTAMP_TEXT_MAX + 3];
    char micros_[24];
    std::vector<char> zoned_;
};

// siem.shown_path of a network event: the path split at its hosts, each
// end "host:port" with a host holding a colon in brackets; false when the
// path is not made of those hosts.
bool shown_path(std::string_view path, std::string_view src, std::string_view dst, std::string& out) {
    if (src.empty() || dst.empty() || path.size() <= src.size() || path.substr(0, src.size()) != src ||
        path[src.size()] != ':')
        return false;
    const size_t head = src.size() + 1;
    // `out` first holds the search text " -> dst:". The position is found before out is cleared at
    // the line below and rebuilt, so this order must stay.
    std::string& middle = out;  // " -> dst:", then the shown path
    middle.assign(" -> ");
    middle.append(dst);
    middle += ':';
    // The first match after the source part is taken. Everything between "src:" and it counts as
    // the source port.
    const size_t at = path.find(middle, head);
    if (at == std::string_view::npos) return false;
    const size_t after = at + middle.size();
    const auto bracketed = [&](std::string_view host) {
        const bool colon = host.find(':') != std::string_view::npos;
        if (colon) out += '[';
        out.append(host);
        if (colon) out += ']';
    };
    out.clear();
    bracketed(src);
    out += ':';
    out.append(path.substr(head, at - head));
    out += " -> "sv;
    bracketed(dst);
    out += ':';
    out.append(path.substr(after));
    return true;
}

void json_list(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (size_t k = 0; k < texts.size(); ++k) {
        if (k > 0) out += ", "sv;
        json_string(out, texts[k]);
    }
    out += ']';
}

// A value of a column of whole numbers.
int64_t index_of(const Column& c, int64_t i) {
    switch (c.kind) {
        case Kind::U32: return c.fixed<uint32_t>(i);
        case Kind::I64: return c.fixed<int64_t>(i);
        case Kind::U64: return static_cast<int64_t>(c.fixed<uint64_t>(i));
        default: throw std::invalid_argument("process_index is not a column of numbers");
    }
}

// The network-only fields of the Timesketch records.
bool network_only(std::string_view name) {
    for (const char* n : {"src_host", "dst_host", "src_ip", "src_port", "dst_ip", "dst_port"})
        if (name == n) return true;
    return false;
}

// ", " before every pair of a JSON object but its first.
struct Pairs {
    TextOut& out;
    bool first = true;
    void key(std::string_view k) {
        if (first)
            out += '"';
        else
            out += ", \"";
        out += k;
        out += "\": ";
        first = false;
    }
};

// The JSON of the text of a text column's value; `null` for none.
void text_json(TextOut& out, const Column* c, int64_t i) {
    if (present(c, i))
        json_string(out, text_of(c, i));
    else
        out += "null"sv;
}

// event.type of ECS: siem.ecs_event_type over the tables passed in.
const std::vector<std::string>& ecs_type(const EcsRules& rules, const std::string& cls, const std::string& op,
                                         const std::string& category) {
    const auto exact = rules.type_by_operation.find({cls, op});
    if (exact != rules.type_by_operation.end()) return exact->second;
    for (const auto& [key, types] : rules.type_by_prefix)
        if (key.first == cls && op.compare(0, key.second.size(), key.second) == 0) return types;
    const auto by_category = rules.type_by_category.find({cls, category});
    if (by_category != rules.type_by_category.end()) return by_category->second;
    const auto by_class = rules.type_by_class.find(cls);
    return by_class != rules.type_by_class.end() ? by_class->second : rules.type_default;
}

// ECS's event.category and event.type of the (class, operation, category)
// of a row as JSON text, each worked out once.
class EcsKinds {
public:
    explicit EcsKinds(const EcsRules& rules) : rules_(rules) {}
    // the same for row i of the columns, looked up by their dictionary
    // indices when the three are dictionaries holding a value there
    const std::string& json_at(const Column* cls, const Column* op, const Column* category, int64_t i) {
        const std::string_view cls_text = text_of(cls, i), op_text = text_of(op, i);
        const std::string_view category_text = text_of(category, i);  // (the indices checked)
        uint64_t key = 0;
        for (const Column* c : {cls, op, category}) {
            if (!present(c, i) || c->kind != Kind::Dict) return json(cls_text, op_text, category_text);
            const auto d = static_cast<uint64_t>(c->fixed<int32_t>(i));
            if (d >= (1u << 21)) return json(cls_text, op_text, category_text);
            key = key << 21 | d;
        }
        const auto found = by_index_.find(key);
        if (found != by_index_.end()) return *found->second;
        const std::string& text = json(cls_text, op_text, category_text);
        // The pointer stays valid because an unordered_map keeps its values in place as it grows.
        by_index_.emplace(key, &text);
        return text;
    }
    // NUL bytes separate the parts, so ("ab", "c") and ("a", "bc") get different keys. The text is
    // ", \"category\": [...], \"type\": [...]", ready to append after "kind".
    const std::string& json(std::string_view cls, std::string_view op, std::string_view category) {
        key_.assign(cls);
        key_ += '\0';
        key_.append(op);
        key_ += '\0';
        key_.append(category);
        auto found = done_.find(key_);
        if (found != done_.end()) return found->second;
        std::string text = ", \"category\": ";
        const std::string c(cls), o(op), g(category);
        const auto by_class = rules_.category.find(c);
        // A class with no category entry gives [].
        json_list(text, by_class != rules_.category.end() ? by_class->second : std::vector<std::string>{});
        text += ", \"type\": "sv;
        json_list(text, ecs_type(rules_, c, o, g));
        return done_.emplace(key_, std::move(text)).first->second;
    }
    // "tcp" / "udp" when the operation's first word is one of the transports
    const std::string* transport(std::string_view op) {
        const std::string_view word = op.substr(0, op.find(' '));
        lower_.clear();
        for (const char ch : word) lower_ += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        for (const std::string& t : rules_.transports)
            if (lower_ == t) return &t;
        return nullptr;
    }

private:
    const EcsRules& rules_;
    std::string key_, lower_;
    std::unordered_map<std::string, std::string> done_;  // (its texts stay where they are)
    std::unordered_map<uint64_t, const std::string*> by_index_;
};

// An ECS endpoint: the address, the name the capture shows when it is not
// an address, the port number.
void ecs_endpoint(TextOut& out, const SiemContext& context, const Column* ip, const Column* host,
                  const Column* port, int64_t i, ValueTexts& texts) {
    Pairs p{out};
    out += '{';
    const std::string_view ip_text = text_of(ip, i);
    if (!ip_text.empty()) {
        p.key("ip");
        const auto found = context.addresses.find(std::string(ip_text));
        json_string(out, found != context.addresses.end() ? std::string_view(found->second) : ip_text);
    }
    const std::string_view host_text = text_of(host, i);
    if (!host_text.empty() && context.addresses.count(std::string(host_text)) == 0) {
        p.key("domain");
        json_string(out, host_text);
    }
    if (present(port, i)) {
        p.key("port");
        value_json(out, *port, i, texts, TextOptions{});
    }
    out += '}';
}

}  // namespace

// Each row gets "message" ("name (pid) operation path: result"), "datetime", "timestamp_desc" and
// "timestamp" in microseconds, then every column in batch order, with "timestamp" renamed
// "event_time".
void timesketch_rows(const ArrowSchema& schema, const ArrowArray& batch, const SiemContext& context,
                     pml_text_export::TextStore& text) {
    const SiemBatch b(schema, batch);
    const Column* cls = b.find("event_class");
    const Column* path = b.find("path");
    const Column* src_host = b.find("src_host");
    const Column* dst_host = b.find("dst_host");
    const Column* result = b.find("result");
    const Column* ts = b.find("timestamp");
    const Column* process_name = b.find("process_name");
    const Column* pid = b.find("pid");
    const Column* operation = b.find("operation");
    // what each column is written as, and its key: ", "name": "
    enum class Role { Value, Time, NetworkOnly, Detail, Path };
    std::vector<Role> roles;
    std::vector<std::string> keys;
    // Roles and escaped keys are worked out once per batch, so the row loop only looks them up by
    // column position.
    for (const std::string& name : b.names) {
        roles.push_back(name == "timestamp"  ? Role::Time
                        : network_only(name) ? Role::NetworkOnly
                        : name == "detail"   ? Role::Detail
                        : name == "path"     ? Role::Path
                                             : Role::Value);
        std::string k = ", ";
        json_string(k, name == "timestamp" ? "event_time" : name);
        keys.push_back(k + ": ");
    }
    TimeTexts times(context, false);
    ValueTexts texts(context.text.tz_offset_seconds);
    const TextOptions plain;
    DetailParser parser;
    std::string shown;
    TextOut out(text, size_hint(b.cols, batch.length, 160));
    for (int64_t i = 0; i < batch.length; ++i) {
        // "Network" rows alone get the source and destination columns and the rewritten path.
        const bool network = text_of(cls, i) == "Network";
        std::string_view path_text = text_of(path, i);
        bool path_shown = false;
        // A path that shown_path cannot split keeps its text as captured in both the message and
        // the path column.
        if (network && present(path, i) && shown_path(path_text, text_of(src_host, i), text_of(dst_host, i), shown)) {
            path_text = shown;
            path_shown = true;
        }
        const Times t = times.row(ts, i);
        // The message string is opened here, and each piece is escaped into it as it is appended.
        out += "{\"message\": \"";  // its texts joined by ASCII, escaped one at a time
        append_str(out, process_name, i);
        out += " (";
        append_str(out, pid, i);
        out += ") ";
        append_str(out, operation, i);
        if (!path_text.empty()) {
            out += ' ';
            json_chars(out, path_text);
        }
        // The ": result" tail appears only for non-empty results.
        if (!text_of(result, i).empty()) {
            out += ": ";
            json_chars(out, text_of(result, i));
        }
        out += '"';
        out += ", \"datetime\": "sv;
        // Without a date-shaped stamp the datetime is null, and the microsecond "timestamp" key
        // below is left out.
        out.append(t.zoned);
        out += ", \"timestamp_desc\": \"Event Time\""sv;
        if (!t.micros.empty()) {
            out += ", \"timestamp\": "sv;
            out.append(t.micros);
        }
        for (size_t c = 0; c < b.cols.size(); ++c) {
            const Column& col = b.cols[c];
            const Role role = roles[c];
            // Network-only columns are left out entirely on other rows, not written as null.
            if (role == Role::NetworkOnly && !network) continue;
            out += keys[c];
            if (role == Role::Time) {
                out.append(t.stamp);
            } else if (role == Role::Detail) {
                detail_json(out, col, i, parser);
            } else if (role == Role::Path && path_shown) {
                json_string(out, path_text);
            } else {
                value_json(out, col, i, texts, plain);
            }
        }
        out += "}\n"sv;
    }
}

// Each row gets @timestamp in UTC, an event object with action, kind, category, type, outcome and
// sequence, a process object, and then user, file, registry or network parts as the class calls
// for. It ends with the host and a vantrel object of the remaining fields.
void ecs_rows(const ArrowSchema& schema, const ArrowArray& batch, const SiemContext& context,
              pml_text_export::TextStore& text) {
    const SiemBatch b(schema, batch);
    const Column* cls = b.find("event_class");
    const Column* operation = b.find("operation");
    const Column* category = b.find("category");
    const Column* result = b.find("result");
    const Column* sequence = b.find("event_index");
    const Column* ts = b.find("timestamp");
    const Column* pid = b.find("pid");
    const Column* tid = b.find("tid");
    const Column* parent_pid = b.find("parent_pid");
    const Column* process_index = b.find("process_index");
    const Column* user = b.find("user");
    const Column* path = b.find("path");
    const Column* detail = b.find("detail");
    const Column* src_ip = b.find("src_ip");
    const Column* src_host = b.find("src_host");
    const Column* src_port = b.find("src_port");
    const Column* dst_ip = b.find("dst_ip");
    const Column* dst_host = b.find("dst_host");
    const Column* dst_port = b.find("dst_port");
    const std::pair<std::string_view, const Column*> process_texts[] = {{"name", b.find("process_name")},
                                                                   {"executable", b.find("image_path")},
                                                                   {"command_line", b.find("command_line")}};
    const std::pair<std::string_view, const Column*> extras[] = {{"category", category},
                                                            {"result", result},
                                                            {"duration", b.find("duration")},
                                                            {"integrity", b.find("integrity")}};
    // The host part is the same for every row, so it is built once, or left empty when the context
    // has no host.
    std::string host;
    if (!context.host.empty()) {
        host = ", \"host\": {\"name\": ";
        json_string(host, context.host);
        host += '}';
    }
    TimeTexts times(context, true);
    ValueTexts texts(context.text.tz_offset_seconds);
    const TextOptions plain;
    EcsKinds kinds(context.rules);
    DetailParser parser;
    TextOut out(text, size_hint(b.cols, batch.length, 400));
    for (int64_t i = 0; i < batch.length; ++i) {
        const std::string_view class_text = text_of(cls, i);
        const std::string_view op = text_of(operation, i);
        out += "{\"@timestamp\": "sv;
        // Null when there is no timestamp column or the stamp is not a date.
        out.append(times.row(ts, i).utc);
        out += ", \"event\": {\"action\": "sv;
        text_json(out, operation, i);
        out += ", \"kind\": \"event\""sv;
        out += kinds.json_at(cls, operation, category, i);
        out += ", \"provider\": \"vantrel-reader\""sv;
        // Only the exact text "SUCCESS" counts as success. Any other present result, including "",
        // is written as failure.
        if (present(result, i))
            out += text_of(result, i) == "SUCCESS" ? ", \"outcome\": \"success\"" : ", \"outcome\": \"failure\"";
        if (present(sequence, i)) {
            out += ", \"sequence\": "sv;
            value_json(out, *sequence, i, texts, plain);
        }
        out += "}, \"process\": {"sv;
        // Pairs puts ", " between the process keys, however many of them are present.
        Pairs process{out};
        if (present(pid, i)) {
            process.key("pid");
            value_json(out, *pid, i, texts, plain);
        }
        for (const auto& [key, col] : process_texts)
            if (present(col, i)) {
                process.key(key);
                json_string(out, text_of(col, i));
            }
        if (present(tid, i)) {
            process.key("thread");
            out += "{\"id\": "sv;
            value_json(out, *tid, i, texts, plain);
            out += '}';
        }
        if (present(parent_pid, i)) {
            process.key("parent");
            out += "{\"pid\": "sv;
            value_json(out, *parent_pid, i, texts, plain);
            if (present(process_index, i)) {
                // The parent's name comes from context.parent_names by the row's process_index.
                // Without a match, only the pid is written.
                const auto name = context.parent_names.find(index_of(*process_index, i));
                if (name != context.parent_names.end()) {
                    out += ", \"name\": "sv;
                    json_string(out, name->second);
                }
            }
            out += '}';
        }
        out += '}';
        if (!text_of(user, i).empty()) {
            out += ", \"user\": {\"name\": "sv;
            json_string(out, text_of(user, i));
            out += '}';
        }
        const std::string_view path_text = text_of(path, i);
        if (class_text == "File System" && !path_text.empty()) {
            out += ", \"file\": {\"path\": "sv;
            json_string(out, path_text);
            out += '}';
        } else if (class_text == "Registry" && !path_text.empty()) {
            out += ", \"registry\": {\"path\": "sv;
            json_string(out, path_text);
            const std::string_view d = text_of(detail, i);
            // Data and Type are taken from the detail object when it is JSON. The same detail text
            // is parsed again at the end of the row, where the parser's cache returns this result.
            if (d.substr(0, 1) == "{" && parser.parse(d)) {
                const DetailPair* data = nullptr;
                const DetailPair* type = nullptr;
                for (const DetailPair* p = parser.pairs(); p != parser.pairs() + parser.size(); ++p) {
                    if (p->key == "Data") data = p;
                    if (p->key == "Type") type = p;
                }
                if (data != nullptr) {
                    out += ", \"data\": {\"strings\": ["sv;
                    json_string(out, data->text);
                    out += ']';
                    if (type != nullptr) {
                        out += ", \"type\": "sv;
                        // Non-string types are written as JSON literals, or as the number's
                        // digits.
                        if (type->kind == DetailKind::String)
                            json_string(out, type->text);
                        else
                            out += type->kind == DetailKind::True    ? "true"
                                   : type->kind == DetailKind::False ? "false"
                                   : type->kind == DetailKind::Null  ? "null"
                                                                     : type->text;
                    }
                    out += '}';
                }
            }
            out += '}';
        } else if (class_text == "Network") {
            // The destination is written whenever the source is, so it may be {}.
            if (present(src_ip, i) || present(src_host, i)) {
                out += ", \"source\": "sv;
                ecs_endpoint(out, context, src_ip, src_host, src_port, i, texts);
                out += ", \"destination\": "sv;
                ecs_endpoint(out, context, dst_ip, dst_host, dst_port, i, texts);
            }
            if (const std::string* transport = kinds.transport(op)) {
                out += ", \"network\": {\"transport\": "sv;
                json_string(out, *transport);
                out += '}';
            }
        }
        out += host;
        out += ", \"vantrel\": {"sv;
        Pairs vantrel{out};
        for (const auto& [key, col] : extras) {
            if (col == nullptr) continue;
            // Each extra is written first and then cut back if it came out null or "". Restoring
            // `first` means the next key gets no leading ", ". For example, a null category
            // followed by a result leaves {"result": ...}.
            const size_t mark = out.size();
            const bool first = vantrel.first;
            vantrel.key(key);
            const size_t at = out.size();
            value_json(out, *col, i, texts, plain);
            const std::string_view v = out.since(at);
            if (v == "null" || v == "\"\"") {  // left out
                out.truncate(mark);
                vantrel.first = first;
            }
        }
        // Written whenever the batch has the column, as "" for a null detail.
        if (detail != nullptr) {
            vantrel.key("detail");
            detail_json(out, *detail, i, parser);
        }
        // Closes the vantrel object and then the row object.
        out += "}}\n"sv;
    }
}

// Output is appended to `out` through a StringStore. Each ecs_rows or timesketch_rows call handles
// one batch.
void timesketch_rows(const ArrowSchema& schema, const ArrowArray& batch, const SiemContext& context, std::string& out) {
    pml_text_export::StringStore store(out);
    timesketch_rows(schema, batch, context, store);
}

void ecs_rows(const ArrowSchema& schema, const ArrowArray& batch, const SiemContext& context, std::string& out) {
    pml_text_export::StringStore store(out);
    ecs_rows(schema, batch, context, store);
}

}  // namespace pml_siem_export

}  // namespace vantrel
