/*
 * Implements the helpers declared in the header. A thread-local pointer holds the active
 * ReadFallbacks: FallbackScope swaps it in and out, so bounds-checked reads can count misses
 * without a counter being passed down. The rest are text helpers. Decimal formatting uses
 * std::to_chars. UTF-16LE is converted to UTF-8, with SIMD and word-at-a-time fast paths for
 * ASCII. Trimming handles four whitespace characters. A UTF-8 decoder never fails and maps each
 * undecodable byte to U+DC00 plus that byte. The read_utf16le functions first count units up to
 * the first NUL, then hand that count to the converter.
 */
#include "pml_utils.h"

#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel {

namespace {
// Each thread has its own pointer, so note() needs no locking; null means fallbacks on this thread
// go uncounted.
thread_local ReadFallbacks* current_fallbacks = nullptr;
}  // namespace

// Labels are searched linearly. The pointer comparison catches the usual case of the same literal,
// and strcmp merges equal text stored at different addresses.
void ReadFallbacks::note(const char* what, uint64_t n) {
    if (!what) what = "unnamed field";
    for (auto& [label, count] : counts_) {
        if (label == what || std::strcmp(label, what) == 0) {
            count += n;
            return;
        }
    }
    // A new label goes at the end, which keeps counts() in first-met order.
    counts_.emplace_back(what, n);
}

void ReadFallbacks::merge(const ReadFallbacks& other) {
    // Goes through note() so labels from the other counter combine with equal ones here rather
    // than being duplicated.
    for (const auto& [label, count] : other.counts_) note(label, count);
}

uint64_t ReadFallbacks::total() const {
    uint64_t t = 0;
    for (const auto& c : counts_) t += c.second;
    return t;
}

// Saving the previous pointer lets nested scopes restore it, provided scopes end in reverse order
// of creation.
FallbackScope::FallbackScope(ReadFallbacks* counter) : previous_(current_fallbacks) { current_fallbacks = counter; }
FallbackScope::~FallbackScope() { current_fallbacks = previous_; }

void note_fallback(const char* what) {
    if (ReadFallbacks* c = current_fallbacks) c->note(what);
}

ReadFallbacks* installed_read_fallbacks() { return current_fallbacks; }

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

void append_decimal(std::string& out, uint64_t v) {
    // Twenty characters hold the largest uint64_t (18446744073709551615), so to_chars cannot run
    // out of room; no terminator is needed.
    char b[20];
    out.append(b, static_cast<size_t>(std::to_chars(b, b + sizeof b, v).ptr - b));
}

void append_decimal_signed(std::string& out, int64_t v) {
    if (v < 0) {
        out.push_back('-');
        // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN, whose magnitude
        // 9223372036854775808 fits in uint64_t but not in int64_t.
        append_decimal(out, 0 - static_cast<uint64_t>(v));
    } else {
        append_decimal(out, static_cast<uint64_t>(v));
    }
}

std::string format_decimal(uint64_t v) {
    std::string s;
    append_decimal(s, v);
    return s;
}

std::string format_decimal_signed(int64_t v) {
    std::string s;
    append_decimal_signed(s, v);
    return s;
}

void utf16le_append_utf8(std::string& out, const uint8_t* data, int64_t char_count) {
    // Works in chunks written into a buffer on the stack and appended. A
    // surrogate pair may straddle two chunks, so a chunk ends one unit early
    // when its last unit is a high surrogate with more units to come.
    constexpr int64_t CHUNK = 512;
    constexpr uint64_t NOT_ASCII = 0xFF80FF80FF80FF80ull;  // any unit from 0x80 up
    // (w - LANE_ONES) & ~w & LANE_HIGH is nonzero when some 16-bit lane is zero. Once every lane
    // is below 0x80, a lane can borrow only if it is zero.
    constexpr uint64_t LANE_ONES = 0x0001000100010001ull, LANE_HIGH = 0x8000800080008000ull;
    // At most three bytes per unit: a BMP unit gives up to three, and a surrogate pair gives four
    // bytes for two units.
    char buf[3 * CHUNK];
    int64_t i = 0;
    while (i < char_count) {
        [[maybe_unused]] const int64_t start = i;
        // end is the lesser of i + CHUNK and char_count.
        const int64_t end = char_count - i > CHUNK ? i + CHUNK : char_count;
        char* p = buf;
        bool stop = false;
        [[maybe_unused]] bool tail_tried = false;
        while (i < end) {
#if defined(__SSE2__)
            // sixteen ASCII units, none of them NUL, at a time (paths); the
            // last fewer than sixteen of a chunk as the sixteen that end it,
            // written over the bytes of those before, which are the same
            if (end - i >= 16 || (end - start >= 16 && !tail_tried)) {
                // For the tail, the 16 units ending at end are loaded even though some were
                // already written. The check below requires them all to be ASCII, so those earlier
                // units took one byte each and rewriting them at p - (i - at) gives the same
                // bytes. tail_tried allows this only once per chunk, so a failed tail does not
                // loop.
                const int64_t at = end - i >= 16 ? i : end - 16;
                tail_tried = at != i;
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * at));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * at + 16));
                const __m128i zero = _mm_setzero_si128();
                // ORing both halves and masking with 0xFF80 leaves each lane zero only if both
                // corresponding units are below 0x80.
                const __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
                const __m128i nul = _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
                if (_mm_movemask_epi8(_mm_andnot_si128(nul, _mm_cmpeq_epi16(high, zero))) == 0xFFFF) {
                    // packus saturates to bytes, which is exact here because every unit is below
                    // 0x80.
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(p - (i - at)), _mm_packus_epi16(a, b));
                    // Only the units past i are new output. For example, with at = i - 12, p
                    // advances by 4.
                    p += at + 16 - i;
                    i = at + 16;
                    continue;
                }
            }
            // eight ASCII units, none of them NUL, at a time
            if (end - i >= 8) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i));
                const __m128i zero = _mm_setzero_si128();
                const __m128i ascii =
                    _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
                const __m128i nul = _mm_cmpeq_epi16(v, zero);
                if (_mm_movemask_epi8(ascii) == 0xFFFF && _mm_movemask_epi8(nul) == 0) {
                    // Stores only the low eight bytes, which are the eight packed units.
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
                    p += 8;
                    i += 8;
                    continue;
                }
            }
#endif
            // four ASCII units, none of them NUL, at a time (the usual path)
            if (end - i >= 4) {
                const uint64_t w = utf16_units4(data, i);
                if ((w & NOT_ASCII) == 0 && ((w - LANE_ONES) & ~w & LANE_HIGH) == 0) {
                    // Unit i sits in the low 16 bits, so the shifts emit the units in order.
                    p[0] = static_cast<char>(w);
                    p[1] = static_cast<char>(w >> 16);
                    p[2] = static_cast<char>(w >> 32);
                    p[3] = static_cast<char>(w >> 48);
                    p += 4;
                    i += 4;
                    continue;
                }
            }
            // Scalar path, also taken when a fast path meets a non-ASCII or NUL unit.
            const uint32_t c = utf16_unit(data, i);
            if (c < 0x80) {
                if (c == 0) {
                    // A NUL ends the whole conversion; the outer loop still appends what this
                    // chunk wrote, then stops.
                    stop = true;
                    break;
                }
                *p++ = static_cast<char>(c);
            } else if (c < 0x800) {
                *p++ = static_cast<char>(0xC0 | (c >> 6));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < char_count && utf16_unit(data, i + 1) >= 0xDC00 &&
                       utf16_unit(data, i + 1) <= 0xDFFF) {
                // Breaking leaves i on the high surrogate, so the next chunk starts with the whole
                // pair. For example, a high surrogate at unit 511 of a 512-unit chunk is redone at
                // 511.
                if (i + 1 >= end) break;  // the pair continues in the next chunk
                const uint32_t d = utf16_unit(data, i + 1);
                // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                *p++ = static_cast<char>(0xF0 | (cp >> 18));
                *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (cp & 0x3F));
                // Consumes the low surrogate; the ++i below consumes the high one.
                ++i;
            } else {
                *p++ = static_cast<char>(0xE0 | (c >> 12));
                *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            }
            ++i;
        }
        // buf is reused for each chunk, so output is appended before the next chunk starts.
        out.append(buf, static_cast<size_t>(p - buf));
        if (stop) break;
    }
}

std::string utf16le_to_utf8(const uint8_t* data, int64_t char_count) {
    std::string out;
    if (char_count <= 0) return out;
    // Reserves at most 64 bytes; appending grows the string beyond that.
    out.reserve(static_cast<size_t>(char_count < 64 ? char_count : 64));
    utf16le_append_utf8(out, data, char_count);
    return out;
}

static int64_t count_units_before_nul(const uint8_t* data, int64_t max_units) {
    // Returns at most max_units. The converter then sees no NUL within its range, so its own NUL
    // stop does not fire.
    int64_t n = 0;
    while (n < max_units && utf16_unit(data, n) != 0) ++n;
    return n;
}

std::string read_utf16le_fixed(const uint8_t* data, int64_t max_bytes) {
    if (max_bytes <= 0) return std::string();
    // An odd byte count drops its last byte; 7 bytes gives 3 units.
    return utf16le_to_utf8(data, count_units_before_nul(data, max_bytes / 2));
}

std::string read_utf16le_bounded(const uint8_t* data, int64_t byte_count) {
    if (byte_count <= 0) return std::string();
    return utf16le_to_utf8(data, count_units_before_nul(data, byte_count / 2));
}

static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view rstrip_view(std::string_view s) {
    size_t end = s.size();
    while (end > 0 && is_ws(s[end - 1])) --end;
    return s.substr(0, end);
}

std::string_view strip_view(std::string_view s) {
    // Strips the right side first, so an all-whitespace input is already empty when the left scan
    // runs.
    s = rstrip_view(s);
    size_t begin = 0;
    while (begin < s.size() && is_ws(s[begin])) ++begin;
    return s.substr(begin);
}

std::string rstrip(const std::string& s) { return std::string(rstrip_view(s)); }
std::string strip(const std::string& s) { return std::string(strip_view(s)); }

std::u32string decode_utf8_lossless(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    // Checks the index before reading, so a sequence cut off at the end falls through to the
    // per-byte escape.
    auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // C0 and C1 are excluded because they could only start overlong encodings of ASCII.
        if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
            out.push_back(((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu));
            i += 2;
            continue;
        }
        if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
            // E0 needs a second byte of A0 or more (no overlong forms); ED
            // A0..BF are surrogates, which are passed through.
            if (b != 0xE0 || p[i + 1] >= 0xA0) {
                out.push_back(((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu));
                i += 3;
                continue;
            }
        }
        if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            const unsigned char b1 = p[i + 1];
            // F0 needs a second byte of 0x90 or more to rule out overlong forms; F4 needs at most
            // 0x8F so the result stays at or below 0x10FFFF.
            if ((b != 0xF0 || b1 >= 0x90) && (b != 0xF4 || b1 <= 0x8F)) {
                out.push_back(((b & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
                              (p[i + 3] & 0x3Fu));
                i += 4;
                continue;
            }
        }
        // Only bytes of 0x80 or more reach here, so the result is in U+DC80..U+DCFF; a stray 0x80
        // becomes U+DC80.
        out.push_back(0xDC00u + b);
        ++i;
    }
    return out;
}

}  // namespace vantrel
