// Shared pieces of detail decoding: a bounded little-endian cursor over detail
// bytes, a builder for flat JSON objects, the PML string reader and the time,
// tick and number texts that the class decoders show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pml_utils.h"

namespace vantrel {

// The cursor over detail bytes is the core's one sequential reader.
using DetailReader = ByteCursor;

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

// Hexadecimal text "0x%llx" (decimal texts are in pml_utils).
std::string format_hex(uint64_t v);

// FILETIME as local "M/D/YYYY h:mm:ss AM"; "n/a" for 0 unless allow_epoch.
std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch);
// 100 ns ticks as seconds with seven decimals ("1.2345678").
std::string format_cpu_ticks(uint64_t ticks);
// The same followed by " seconds".
std::string format_profiling_ticks(uint64_t ticks);

}  // namespace vantrel
