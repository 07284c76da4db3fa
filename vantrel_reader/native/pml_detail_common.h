// Shared pieces of detail decoding: a bounded little-endian cursor over detail
// bytes, a builder for flat JSON objects, the PML string reader and the time,
// tick and number texts that the class decoders show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pml_utils.h"

// Cursor over [data, data + size). It never reads at or beyond data + size:
// a read that does not fit returns 0 and leaves pos unchanged, and skip stops
// at the end.
struct DetailReader {
    const uint8_t* data;
    int size;
    int pos = 0;

    DetailReader(const uint8_t* d, int n) : data(d), size(n > 0 ? n : 0) {}

    // pos + n <= size, written so that no n can overflow.
    bool has(int64_t n) const { return n <= static_cast<int64_t>(size) - pos; }
    int remaining() const { return size - pos; }
    const uint8_t* cur() const { return data + pos; }

    // A negative count does not move the cursor backwards.
    void skip(int64_t n) {
        if (n <= 0) return;
        pos = n >= size - pos ? size : pos + static_cast<int>(n);
    }

    uint8_t u8() { return has(1) ? data[pos++] : 0; }
    uint16_t u16() { return take<uint16_t>(2, rd_u16); }
    uint32_t u32() { return take<uint32_t>(4, rd_u32); }
    uint64_t u64() { return take<uint64_t>(8, rd_u64); }
    int64_t i64() { return static_cast<int64_t>(u64()); }

    // The PML string size word that opens a registry record.
    void read_path_info(uint16_t& info) { info = u16(); }

private:
    template <typename T, typename F>
    T take(int width, F read) {
        if (!has(width)) return 0;
        const T v = read(data + pos);
        pos += width;
        return v;
    }
};

// Accumulates "key": value pairs, comma separated, and builds "{...}".
// Keys and string values are escaped alike: option names in network events
// come from the capture and may hold quotes or backslashes.
struct JsonBuilder {
    std::string buf;
    int count = 0;

    void add_str(std::string_view key, std::string_view value);
    void add_uint(std::string_view key, uint64_t value);        // bare number
    void add_hex(std::string_view key, uint64_t value);         // "0x%llx" text
    void add_bool_str(std::string_view key, bool flag);         // "True"/"False"
    void add_dec(std::string_view key, uint64_t value);         // decimal text
    void add_dec_signed(std::string_view key, int64_t value);   // signed decimal text
    std::string build() const;

    // Appends s with JSON escaping; bytes from 0x7F up pass through unchanged.
    static void _esc(std::string& out, std::string_view s);

private:
    void _sep();
    void _key(std::string_view key);  // separator, quoted key, colon and space
};

// Text of a PML string whose body starts at data + offset, where max_bytes is
// the count of valid bytes from data. A body that does not fit gives "".
std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes,
                            bool is_ascii, int64_t char_count);

// Number texts: "%llu", "%lld" and "0x%llx".
std::string format_decimal(uint64_t v);
std::string format_decimal_signed(int64_t v);
std::string format_hex(uint64_t v);

// FILETIME as local "M/D/YYYY h:mm:ss AM"; "n/a" for 0 unless allow_epoch.
std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch);
// 100 ns ticks as seconds with seven decimals ("1.2345678").
std::string format_cpu_ticks(uint64_t ticks);
// The same followed by " seconds".
std::string format_profiling_ticks(uint64_t ticks);
