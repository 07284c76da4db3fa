/*
 * Turns the detail decoder's calls into text. DetailTextBuilder appends "Key: value" pairs to a
 * caller-owned string. DetailCellBuilder also records where each pair starts, so that end() can
 * rewrite the text when a key came twice; it needs begin(), then the decoding, then end().
 * DetailValueFinder keeps only one key's value, and detail_number reads such a value back as a
 * number.
 */
#include "pml_detail_text.h"

#include "pml_utils.h"

namespace vantrel {

// Each sink method calls this before writing its value, so ", " goes in front of every key except
// the first one since construction.
void DetailTextBuilder::key(std::string_view key) {
    std::string& out = *out_;
    if (!first_) out.append(", ", 2);
    first_ = false;
    out.append(key.data(), key.size());
    out.append(": ", 2);
}

void DetailTextBuilder::text(std::string_view k, std::string_view value) {
    key(k);
    out_->append(value.data(), value.size());
}

void DetailTextBuilder::number(std::string_view k, uint64_t value) {
    key(k);
    append_decimal(*out_, value);
}

void DetailTextBuilder::hex(std::string_view k, uint64_t value) {
    key(k);
    append_hex(*out_, value);
}

void DetailTextBuilder::decimal(std::string_view k, uint64_t value) { number(k, value); }

void DetailTextBuilder::decimal_signed(std::string_view k, int64_t value) {
    key(k);
    append_decimal_signed(*out_, value);
}

void DetailTextBuilder::flag(std::string_view k, bool value) { text(k, value ? "True" : "False"); }

void DetailTextBuilder::local_time(std::string_view k, uint64_t filetime, int tz_offset_seconds, bool allow_epoch) {
    key(k);
    append_filetime_local(*out_, filetime, tz_offset_seconds, allow_epoch);
}

void DetailTextBuilder::seconds(std::string_view k, uint64_t ticks, bool with_unit) {
    key(k);
    append_cpu_ticks(*out_, ticks, with_unit);
}

void DetailCellBuilder::begin(std::string& target) {
    out_ = &target;
    first_ = true;
    target.clear();
    pairs_.clear();
    repeated_ = false;
}

// The separator depends on pairs_ rather than first_, because begin() empties pairs_ for each
// event. An earlier key with the same text marks the cell as repeated. Each record holds the key's
// offset and length, and the offset just past ": " where the value starts.
void DetailCellBuilder::key(std::string_view key) {
    std::string& out = *out_;
    if (!pairs_.empty()) out.append(", ", 2);
    for (const Pair& p : pairs_)
        if (p.key_len == key.size() && std::string_view(out).substr(p.key, p.key_len) == key) repeated_ = true;
    const size_t at = out.size();
    out.append(key.data(), key.size());
    out.append(": ", 2);
    pairs_.push_back({at, key.size(), out.size()});
}

// Without a repeated key the text is already final. Otherwise "A: 1, B: 2, A: 3" becomes "A: 3, B:
// 2".
void DetailCellBuilder::end() {
    if (!repeated_) return;
    // Each key once, where it first came, with the value it last had.
    std::string& out = *out_;
    const size_t n = pairs_.size();
    auto value_of = [&](size_t i) {
        // A value ends two bytes before the next key, where key() wrote ", ", and the last value
        // runs to the end of the text. A value that itself contains ", " therefore stays whole.
        const size_t stop = i + 1 < n ? pairs_[i + 1].key - 2 : out.size();
        return std::string_view(out).substr(pairs_[i].value, stop - pairs_[i].value);
    };
    auto key_of = [&](size_t i) { return std::string_view(out).substr(pairs_[i].key, pairs_[i].key_len); };
    scratch_.clear();
    for (size_t i = 0; i < n; ++i) {
        bool seen = false;
        for (size_t e = 0; e < i && !seen; ++e) seen = key_of(e) == key_of(i);
        if (seen) continue;
        size_t last = i;
        for (size_t l = i + 1; l < n; ++l)
            if (key_of(l) == key_of(i)) last = l;
        if (!scratch_.empty()) scratch_.append(", ", 2);
        scratch_.append(key_of(i));
        scratch_.append(": ", 2);
        scratch_.append(value_of(last));
    }
    // Swapping leaves the old buffer in scratch_, so its storage is reused for the next event.
    out.swap(scratch_);
}

void write_detail_text(const DetailEvent& event, std::string& out) {
    DetailTextBuilder text(out);
    decode_detail(event, text);
}

// Each matching call overwrites the value, so a repeated key leaves its last value.
void DetailValueFinder::text(std::string_view key, std::string_view v) {
    if (key != key_) return;
    found = true;
    value.assign(v.data(), v.size());
}

void DetailValueFinder::number(std::string_view key, uint64_t v) {
    if (key != key_) return;
    found = true;
    value.clear();
    append_decimal(value, v);
}

// "0x1F" gives 31 and "42" gives 42. The inputs "", "0x", "-1", " 7" and "1.5" are rejected; "0x"
// alone is read as decimal and fails on the 'x'.
bool detail_number(std::string_view text, uint64_t& out) {
    uint64_t v = 0;
    size_t i = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) return false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // If either step overflows 64 bits the text is rejected, so 18446744073709551616 fails
        // instead of wrapping.
        if (__builtin_mul_overflow(v, static_cast<uint64_t>(base), &v) || __builtin_add_overflow(v, d, &v))
            return false;
    }
    out = v;
    return true;
}

}  // namespace vantrel
