#include "pml_detail_network.h"

#include <string_view>

#include "pml_detail_common.h"
#include "pml_types.h"

namespace vantrel {

namespace {

// Bytes before the first NUL unit among the whole units of `v`; all of them
// when there is no NUL.
int64_t text_bytes(ByteView v) {
    const int64_t limit = v.size() - v.size() % 2;
    int64_t n = 0;
    while (n < limit && v.u16_or0(n) != 0) n += 2;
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

void add_option(DetailSink& out, uint16_t operation, const std::string& key, const std::string& value) {
    if (key.empty() || is_hidden_option(operation, key)) return;
    if (all_digits(value))
        out.number(key, parse_digits(value));
    else
        out.text(key, value);  // key is escaped like any value
}

}  // namespace

void decode_network_detail(ByteView detail, uint16_t operation, DetailSink& out) {
    if (detail.size() <= 7) return;
    out.number("Length", detail.u32(NET_LENGTH, "network detail: length"));
    if (detail.size() < NET_OPTIONS + 2) return;

    // Alternating key and value texts; an empty key ends the run.
    ByteView rest = detail.from(NET_OPTIONS);
    while (rest.size() >= 2) {
        const int64_t k = text_bytes(rest);
        if (k == 0) break;
        const std::string key = utf16le_to_utf8(rest.data(), k / 2);
        rest = rest.from(k + 2);
        if (rest.size() <= 1) break;  // a key without a whole unit of value is dropped
        const int64_t v = text_bytes(rest);
        const std::string value = utf16le_to_utf8(rest.data(), v / 2);
        rest = rest.from(v + 2);
        add_option(out, operation, key, value);
    }
}

void decode_profiling_detail(ByteView detail, DetailSink& out) {
    if (detail.size() < PROF_DETAIL_SIZE) return;
    out.seconds("User Time", detail.u64(PROF_USER_TIME, "profiling detail: user time"), true);
    out.seconds("Kernel Time", detail.u64(PROF_KERNEL_TIME, "profiling detail: kernel time"), true);
    out.decimal("Private Bytes", detail.u64(PROF_PRIVATE_BYTES, "profiling detail: private bytes"));
    out.decimal("Working Set", detail.u64(PROF_WORKING_SET, "profiling detail: working set"));
}

std::string extract_network_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation) {
    JsonBuilder jb;
    decode_network_detail(ByteView(detail_data, detail_data ? detail_size : 0), operation, jb);
    return jb.build();
}

std::string extract_profiling_detail_json(const uint8_t* detail_data, int detail_size) {
    JsonBuilder jb;
    decode_profiling_detail(ByteView(detail_data, detail_data ? detail_size : 0), jb);
    return jb.build();
}

}  // namespace vantrel
