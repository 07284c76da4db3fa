// Bounds-checked little-endian reads, UTF-16LE to UTF-8 conversion and
// whitespace trimming.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// ---------------------------------------------------------------------------
// Reading bytes. Every read of the capture goes through a ByteView (reads at
// an offset) or a ByteCursor (reads in sequence). A read that does not lie
// wholly inside the view gives 0 (the fallback the format calls for), never
// touches a byte outside it, and is counted under the label the caller gives
// it ("registry detail: data length"), so that damage can be reported.
// ---------------------------------------------------------------------------

// Counts of reads that fell back, by label. A scan installs one on each of
// its threads (FallbackScope) and merges them when the threads are done; with
// none installed, a fallback is not counted. Labels are string literals.
class ReadFallbacks {
public:
    void note(const char* what, uint64_t n = 1);
    void merge(const ReadFallbacks& other);
    uint64_t total() const;
    // Label and count, in the order the labels were first met.
    const std::vector<std::pair<const char*, uint64_t>>& counts() const { return counts_; }
    void clear() { counts_.clear(); }

private:
    std::vector<std::pair<const char*, uint64_t>> counts_;
};

// Installs `counter` for reads on this thread until the scope ends (scopes
// nest; the previous one comes back).
class FallbackScope {
public:
    explicit FallbackScope(ReadFallbacks* counter);
    ~FallbackScope();
    FallbackScope(const FallbackScope&) = delete;
    FallbackScope& operator=(const FallbackScope&) = delete;

private:
    ReadFallbacks* previous_;
};

// Counts one read that did not fit under the label (cold path).
void note_fallback(const char* what);

// The counter installed on this thread, or null.
ReadFallbacks* installed_read_fallbacks();

class ByteCursor;
template <int64_t N>
class FixedBytes;

// The bytes [data, data + size). A negative size is an empty view.
class ByteView {
public:
    ByteView() = default;
    ByteView(const uint8_t* data, int64_t size) : data_(size > 0 ? data : nullptr), size_(size > 0 ? size : 0) {}

    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // [off, off + n) lies inside the view, written so that nothing overflows.
    bool fits(int64_t off, int64_t n) const { return off >= 0 && n >= 0 && off <= size_ && n <= size_ - off; }

    // Reads at off; 0 and a counted fallback when the field does not fit.
    uint8_t u8(int64_t off, const char* what) const { return fits(off, 1) ? data_[off] : miss<uint8_t>(what); }
    uint16_t u16(int64_t off, const char* what) const {
        return fits(off, 2) ? le16(data_ + off) : miss<uint16_t>(what);
    }
    uint32_t u32(int64_t off, const char* what) const {
        return fits(off, 4) ? le32(data_ + off) : miss<uint32_t>(what);
    }
    uint64_t u64(int64_t off, const char* what) const {
        return fits(off, 8) ? le64(data_ + off) : miss<uint64_t>(what);
    }
    // A pointer-sized field (4 or 8 bytes).
    uint64_t ptr(int64_t off, int width, const char* what) const {
        return width == 8 ? u64(off, what) : u32(off, what);
    }
    // n pointers one after the other from off on, into out; each that does
    // not fit reads as 0 and is counted under `what`.
    void ptrs(int64_t off, int width, uint64_t* out, size_t n, const char* what) const {
        if (fits(off, static_cast<int64_t>(n) * width)) {
            const uint8_t* p = data_ + off;
            for (size_t k = 0; k < n; ++k) out[k] = width == 8 ? le64(p + 8 * k) : le32(p + 4 * k);
            return;
        }
        for (size_t k = 0; k < n; ++k) out[k] = ptr(off + static_cast<int64_t>(k) * width, width, what);
    }

    // Probes that are not damage: the same reads, not counted (optional
    // trailing fields, format sniffing).
    uint16_t u16_or0(int64_t off) const { return fits(off, 2) ? le16(data_ + off) : 0; }
    uint32_t u32_or0(int64_t off) const { return fits(off, 4) ? le32(data_ + off) : 0; }
    uint64_t u64_or0(int64_t off) const { return fits(off, 8) ? le64(data_ + off) : 0; }

    // The part [off, off + n), clipped to the view (empty when off is outside).
    ByteView sub(int64_t off, int64_t n) const {
        if (off < 0 || off > size_ || n <= 0) return ByteView();
        return ByteView(data_ + off, n < size_ - off ? n : size_ - off);
    }
    // Everything from off on.
    ByteView from(int64_t off) const { return sub(off, size_); }

    // A block of N bytes at off whose fields are read at offsets checked when
    // compiling; `ok()` is false (and every field 0) when it does not fit.
    template <int64_t N>
    FixedBytes<N> fixed(int64_t off) const;

private:
    template <typename T>
    static T miss(const char* what) {
        note_fallback(what);
        return 0;
    }
    static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
    static uint32_t le32(const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    }
    static uint64_t le64(const uint8_t* p) {
        return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
    }
    template <typename T>
    static T load(const uint8_t* p) {
        if constexpr (sizeof(T) == 1)
            return *p;
        else if constexpr (sizeof(T) == 2)
            return le16(p);
        else if constexpr (sizeof(T) == 4)
            return le32(p);
        else
            return le64(p);
    }

    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;

    friend class ByteCursor;
    template <int64_t N>
    friend class FixedBytes;
    friend uint16_t utf16_unit(const uint8_t* units, int64_t i);
    friend uint64_t utf16_units4(const uint8_t* units, int64_t i);
};

// N bytes known to lie inside the view they came from: the fixed-size records
// (event header, process record) read with no check per field.
template <int64_t N>
class FixedBytes {
public:
    bool ok() const { return p_ != nullptr; }
    const uint8_t* data() const { return p_; }
    template <int64_t Off>
    uint8_t u8() const {
        return get<uint8_t, Off>();
    }
    template <int64_t Off>
    uint16_t u16() const {
        return get<uint16_t, Off>();
    }
    template <int64_t Off>
    uint32_t u32() const {
        return get<uint32_t, Off>();
    }
    template <int64_t Off>
    uint64_t u64() const {
        return get<uint64_t, Off>();
    }

private:
    template <typename T, int64_t Off>
    T get() const {
        static_assert(Off >= 0 && Off + static_cast<int64_t>(sizeof(T)) <= N, "field outside the record");
        return p_ ? ByteView::load<T>(p_ + Off) : 0;
    }
    friend class ByteView;
    const uint8_t* p_ = nullptr;
};

template <int64_t N>
FixedBytes<N> ByteView::fixed(int64_t off) const {
    FixedBytes<N> b;
    if (fits(off, N)) b.p_ = data_ + off;
    return b;
}

// UTF-16LE code unit i of units (the caller has checked the range).
inline uint16_t utf16_unit(const uint8_t* units, int64_t i) { return ByteView::le16(units + 2 * i); }
// Units i to i + 3 (checked likewise), unit i in the low 16 bits.
inline uint64_t utf16_units4(const uint8_t* units, int64_t i) { return ByteView::le64(units + 2 * i); }

// Reads in sequence over [data, data + size). A read that does not fit gives
// 0, is counted under its label (or the cursor's own) and leaves pos
// unchanged; skip stops at the end and never moves backwards.
class ByteCursor {
public:
    const uint8_t* data;
    int size;
    int pos = 0;

    ByteCursor(const uint8_t* d, int n, const char* what = "detail")
        : data(n > 0 ? d : nullptr), size(n > 0 ? n : 0), what_(what) {}
    explicit ByteCursor(ByteView v, const char* what = "detail")
        : ByteCursor(v.data(), v.size() > INT32_MAX ? INT32_MAX : static_cast<int>(v.size()), what) {}

    ByteView view() const { return ByteView(data, size); }
    // pos + n <= size, written so that no n can overflow.
    bool has(int64_t n) const { return n <= static_cast<int64_t>(size) - pos; }
    int remaining() const { return size - pos; }
    const uint8_t* cur() const { return data + pos; }

    // A negative count does not move the cursor backwards.
    void skip(int64_t n) {
        if (n <= 0) return;
        pos = n >= size - pos ? size : pos + static_cast<int>(n);
    }

    uint8_t u8(const char* what = nullptr) { return take<uint8_t>(1, what); }
    uint16_t u16(const char* what = nullptr) { return take<uint16_t>(2, what); }
    uint32_t u32(const char* what = nullptr) { return take<uint32_t>(4, what); }
    uint64_t u64(const char* what = nullptr) { return take<uint64_t>(8, what); }
    int64_t i64(const char* what = nullptr) { return static_cast<int64_t>(u64(what)); }

    // The PML string size word that opens a registry record.
    void read_path_info(uint16_t& info) { info = u16("path size word"); }

private:
    template <typename T>
    T take(int width, const char* what) {
        if (!has(width)) {
            note_fallback(what ? what : what_);
            return 0;
        }
        const uint8_t* p = data + pos;
        pos += width;
        return ByteView::load<T>(p);
    }
    const char* what_;
};

// The size word of a PML string: the top bit says the body is one byte a
// character (else UTF-16LE), the low 15 bits count the characters.
struct PmlStringSize {
    bool is_ascii = false;
    int64_t count = 0;
    int64_t body_bytes() const { return is_ascii ? count : 2 * count; }
};
inline PmlStringSize pml_string_size(uint16_t word) {
    return {(word & 0x8000) != 0, static_cast<int64_t>(word & 0x7FFF)};
}

// ASCII letters to upper case; every other byte unchanged.
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_upper(std::string_view s);

// Decimal text of an unsigned or signed value, appended or returned.
void append_decimal(std::string& out, uint64_t v);
void append_decimal_signed(std::string& out, int64_t v);
std::string format_decimal(uint64_t v);
std::string format_decimal_signed(int64_t v);

// The UTF-8 bytes of code point cp (surrogates in their three-byte form)
// into b; returns how many (1 to 4).
inline size_t utf8_encode(char32_t cp, char b[4]) {
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Converts at most char_count UTF-16LE code units, stopping at the first NUL
// unit. An unpaired surrogate is written in its three-byte form, never
// replaced or dropped.
std::string utf16le_to_utf8(const uint8_t* data, int64_t char_count);

// Appends the conversion to out (no allocation beyond growing out).
void utf16le_append_utf8(std::string& out, const uint8_t* data, int64_t char_count);

// Fixed-width header field: the units before the first NUL, at most max_bytes/2.
std::string read_utf16le_fixed(const uint8_t* data, int64_t max_bytes);

// Length-prefixed table string: empty for byte_count <= 0, otherwise the
// units before the first NUL, at most byte_count/2.
std::string read_utf16le_bounded(const uint8_t* data, int64_t byte_count);

// Whitespace here is space, tab, carriage return and line feed.
std::string rstrip(const std::string& s);
std::string strip(const std::string& s);
std::string_view rstrip_view(std::string_view s);
std::string_view strip_view(std::string_view s);

// Decodes text for Python without ever failing: well-formed UTF-8 as usual,
// the three-byte form of a lone surrogate (as utf16le_to_utf8 writes it) as
// that surrogate, and any other byte that is not valid UTF-8 as U+DC00 plus
// the byte. Returns code points.
std::u32string decode_utf8_lossless(std::string_view s);

}  // namespace vantrel
