#include "pml_detail_network.h"

#include <string_view>

#include "pml_detail_common.h"

namespace vantrel {

namespace {

// Bytes before the first NUL unit among the whole units of the first avail
// bytes at p; all of those bytes when there is no NUL.
int64_t text_bytes(const uint8_t* p, int64_t avail) {
    const int64_t limit = avail - avail % 2;
    int64_t n = 0;
    while (n < limit && rd_u16(p + n) != 0) n += 2;
    return n;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal digits as an unsigned 64-bit number; overlong numbers wrap.
uint64_t parse_digits(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

// Connection bookkeeping that accept and connect events carry but do not show.
bool is_hidden_option(uint16_t operation, std::string_view key) {
    if (operation != NET_OP_ACCEPT && operation != NET_OP_CONNECT) return false;
    return key == "sndwinscale" || key == "seqnum" || key == "connid";
}

void add_option(JsonBuilder& jb, uint16_t operation, const std::string& key,
                const std::string& value) {
    if (key.empty() || is_hidden_option(operation, key)) return;
    if (all_digits(value)) jb.add_uint(key, parse_digits(value));
    else jb.add_str(key, value);  // key is escaped like any value
}

}  // namespace

std::string extract_network_detail_json(const uint8_t* detail_data, int detail_size,
                                        uint16_t operation) {
    if (detail_size <= 7) return "{}";
    JsonBuilder jb;
    jb.add_uint("Length", rd_u32(detail_data + NET_LENGTH_OFFSET));
    if (detail_size < NET_OPTIONS_OFFSET + 2) return jb.build();

    // Alternating key and value texts; an empty key ends the run. Positions
    // are offsets so that nothing points past the end of the detail.
    int64_t pos = NET_OPTIONS_OFFSET;
    int64_t rem = detail_size - NET_OPTIONS_OFFSET;
    while (rem >= 2) {
        const int64_t k = text_bytes(detail_data + pos, rem);
        if (k == 0) break;
        const std::string key = utf16le_to_utf8(detail_data + pos, k / 2);
        pos += k + 2;
        rem -= k + 2;
        if (rem <= 1) break;  // a key without a whole unit of value is dropped
        const int64_t v = text_bytes(detail_data + pos, rem);
        const std::string value = utf16le_to_utf8(detail_data + pos, v / 2);
        pos += v + 2;
        rem -= v + 2;
        add_option(jb, operation, key, value);
    }
    return jb.build();
}

std::string extract_profiling_detail_json(const uint8_t* detail_data, int detail_size) {
    if (detail_size < PROFILING_DETAIL_SIZE) return "{}";
    JsonBuilder jb;
    jb.add_str("User Time", format_profiling_ticks(rd_u64(detail_data)));
    jb.add_str("Kernel Time", format_profiling_ticks(rd_u64(detail_data + 8)));
    jb.add_dec("Private Bytes", rd_u64(detail_data + 24));
    jb.add_dec("Working Set", rd_u64(detail_data + 16));
    return jb.build();
}

}  // namespace vantrel
