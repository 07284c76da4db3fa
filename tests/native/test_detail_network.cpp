// Network-class and profiling-class detail, built byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "pml_detail_network.h"
#include "test_bytes.h"

using namespace vantrel;

namespace {

std::string net(const Bytes& bytes, uint16_t op = NET_OP_SEND) {
    const ExactBytes e(bytes);
    return extract_network_detail_json(e.data(), e.size(), op);
}

std::string prof(const Bytes& bytes) {
    const ExactBytes e(bytes);
    return extract_profiling_detail_json(e.data(), e.size());
}

// Flags, length, 32 address bytes and 4 port bytes: the 44 bytes before the options.
Bytes net_head(uint32_t length, uint16_t flags = 0, uint8_t addr_fill = 0) {
    return Bytes().u16(flags).u16(0).u32(length).fill(32, addr_fill).u32(0x50005000);
}

// The option area: NUL-terminated UTF-16 texts, key then value, in a row.
Bytes options(std::initializer_list<std::u16string> texts) {
    Bytes b;
    for (const std::u16string& t : texts) b.wide(t).u16(0);
    return b;
}

}  // namespace

TEST(NetworkDetail, LengthOnlyBelowOptionArea) {
    EXPECT_EQ(net(Bytes().u16(0).u16(0).u16(0).u8(0)), "{}");  // 7 bytes
    EXPECT_EQ(net(Bytes()), "{}");
    EXPECT_EQ(net(Bytes().u16(0).u16(0).u32(1460)), "{\"Length\": 1460}");  // 8 bytes
    EXPECT_EQ(net(net_head(99).u8('x')), "{\"Length\": 99}");               // 45 bytes
    EXPECT_EQ(net(net_head(99)), "{\"Length\": 99}");
}

TEST(NetworkDetail, AddressFormsDoNotChangeTheDetail) {
    // IPv4 and IPv6 events differ in flags and address bytes only; the detail
    // shows the length and the options either way.
    const Bytes opts = options({u"mss", u"1460", u""});
    const char* want = "{\"Length\": 52, \"mss\": 1460}";
    EXPECT_EQ(net(net_head(52, 0x0000, 0x00).raw(opts)), want);
    EXPECT_EQ(net(net_head(52, 0x0003, 0xFE).raw(opts)), want);
}

TEST(NetworkDetail, Options) {
    struct Case {
        const char* name;
        Bytes area;
        uint16_t op;
        const char* want;  // after "{\"Length\": 7"
    };
    const Case cases[] = {
        {"numbers", options({u"mss", u"1460", u"rcvwin", u"64240"}), NET_OP_SEND,
         ", \"mss\": 1460, \"rcvwin\": 64240}"},
        {"texts that are not plain digits", options({u"a", u"0x10", u"b", u"-1", u"c", u" 5", u"d", u""}), NET_OP_SEND,
         ", \"a\": \"0x10\", \"b\": \"-1\", \"c\": \" 5\", \"d\": \"\"}"},
        {"overlong number wraps", options({u"n", u"18446744073709551617"}), NET_OP_SEND, ", \"n\": 1}"},
        {"hidden on connect", options({u"seqnum", u"1", u"mss", u"2", u"connid", u"3", u"sndwinscale", u"4"}),
         NET_OP_CONNECT, ", \"mss\": 2}"},
        {"hidden on accept", options({u"seqnum", u"1"}), NET_OP_ACCEPT, "}"},
        {"kept on send", options({u"seqnum", u"1", u"connid", u"3"}), NET_OP_SEND, ", \"seqnum\": 1, \"connid\": 3}"},
        {"duplicate keys kept in order", options({u"k", u"1", u"k", u"x"}), NET_OP_SEND, ", \"k\": 1, \"k\": \"x\"}"},
        {"empty key stops the walk", options({u"a", u"1", u"", u"b", u"2"}), NET_OP_SEND, ", \"a\": 1}"},
        {"value without NUL runs to the end", options({u"a", u"1", u"b"}).wide(u"xyz"), NET_OP_SEND,
         ", \"a\": 1, \"b\": \"xyz\"}"},
        {"value cut inside a unit", options({u"b"}).wide(u"12").u8('9'), NET_OP_SEND, ", \"b\": 12}"},
        {"key followed by one byte is dropped", options({u"a", u"1", u"b"}).u8('x'), NET_OP_SEND, ", \"a\": 1}"},
        {"key without NUL is dropped", options({u"a", u"1"}).wide(u"bcd"), NET_OP_SEND, ", \"a\": 1}"},
        {"non-ASCII text", options({u"w\u00e9", u"\u20ac"}), NET_OP_SEND, ", \"w\xc3\xa9\": \"\xe2\x82\xac\"}"},
        {"value escaped", options({u"p", u"C:\\x\t"}), NET_OP_SEND, ", \"p\": \"C:\\\\x\\t\"}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(net(net_head(7).raw(c.area), c.op), std::string("{\"Length\": 7") + c.want) << c.name;
}

TEST(NetworkDetail, CaptureKeysAreEscaped) {
    // Option names come from the capture. Written raw, a quote in a key would
    // end it early and let the capture add pairs of its own; a backslash or a
    // control character would make the text invalid JSON.
    const Bytes opts = options({u"x\": 1, \"evil", u"2", u"back\\slash", u"v", u"ctl\u0001", u"3"});
    EXPECT_EQ(net(net_head(1).raw(opts)),
              "{\"Length\": 1, \"x\\\": 1, \\\"evil\": 2, \"back\\\\slash\": \"v\", "
              "\"ctl\\u0001\": 3}");
}

TEST(ProfilingDetail, Cases) {
    const Bytes full = Bytes().u64(10000000).u64(5).u64(4096).u64(8192);
    const char* want =
        "{\"User Time\": \"1.0000000 seconds\", \"Kernel Time\": \"0.0000005 seconds\", "
        "\"Private Bytes\": \"8192\", \"Working Set\": \"4096\"}";
    EXPECT_EQ(prof(full), want);
    EXPECT_EQ(prof(Bytes(full).u64(123)), want);  // bytes past 32 are ignored
    EXPECT_EQ(prof(cut(full, 31)), "{}");
    EXPECT_EQ(prof(Bytes()), "{}");
}
