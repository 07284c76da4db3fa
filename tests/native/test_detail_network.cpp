// Network-class and profiling-class detail, built byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pml_detail_network.h"

namespace {

// Little-endian byte builder for detail records.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u16(uint64_t v) { return put(v, 2); }
    Bytes& u32(uint64_t v) { return put(v, 4); }
    Bytes& u64(uint64_t v) { return put(v, 8); }
    Bytes& fill(size_t n, uint8_t v) { b.insert(b.end(), n, v); return *this; }
    Bytes& wide(const std::u16string& s) {
        for (char16_t c : s) u16(c);
        return *this;
    }
    Bytes& text(const std::u16string& s) { return wide(s).u16(0); }  // NUL-terminated
    Bytes& opt(const std::u16string& k, const std::u16string& v) { return text(k).text(v); }
    Bytes& put(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// Copies into an exactly sized heap block, so an overread is a real one.
struct Exact {
    std::unique_ptr<uint8_t[]> p;
    int n;
    explicit Exact(const Bytes& bytes)
        : p(new uint8_t[bytes.b.empty() ? 1 : bytes.b.size()]),
          n(static_cast<int>(bytes.b.size())) {
        std::copy(bytes.b.begin(), bytes.b.end(), p.get());
    }
};

std::string net(const Bytes& bytes, uint16_t op = NET_OP_SEND) {
    Exact e(bytes);
    return extract_network_detail_json(e.p.get(), e.n, op);
}

std::string prof(const Bytes& bytes) {
    Exact e(bytes);
    return extract_profiling_detail_json(e.p.get(), e.n);
}

// Flags, length, 32 address bytes and 4 port bytes: the 44 bytes before the options.
Bytes net_head(uint32_t length, uint16_t flags = 0, uint8_t addr_fill = 0) {
    return Bytes().u16(flags).u16(0).u32(length).fill(32, addr_fill).u32(0x50005000);
}

Bytes with(Bytes head, const Bytes& tail) {
    head.b.insert(head.b.end(), tail.b.begin(), tail.b.end());
    return head;
}

}  // namespace

TEST(NetworkDetail, LengthOnlyBelowOptionArea) {
    EXPECT_EQ(net(Bytes().u16(0).u16(0).u16(0).fill(1, 0)), "{}");  // 7 bytes
    EXPECT_EQ(net(Bytes()), "{}");
    EXPECT_EQ(net(Bytes().u16(0).u16(0).u32(1460)), "{\"Length\": 1460}");  // 8 bytes
    Bytes b45 = net_head(99).fill(1, 'x');
    EXPECT_EQ(net(b45), "{\"Length\": 99}");
    EXPECT_EQ(net(net_head(99)), "{\"Length\": 99}");
}

TEST(NetworkDetail, AddressFormsDoNotChangeTheDetail) {
    // IPv4 and IPv6 events differ in flags and address bytes only; the detail
    // shows the length and the options either way.
    const Bytes opts = Bytes().opt(u"mss", u"1460").text(u"");
    const char* want = "{\"Length\": 52, \"mss\": 1460}";
    EXPECT_EQ(net(with(net_head(52, 0x0000, 0x00), opts)), want);
    EXPECT_EQ(net(with(net_head(52, 0x0003, 0xFE), opts)), want);
}

TEST(NetworkDetail, Options) {
    struct Case {
        const char* name;
        Bytes options;
        uint16_t op;
        const char* want;  // after "{\"Length\": 7"
    };
    const Case cases[] = {
        {"numbers", Bytes().opt(u"mss", u"1460").opt(u"rcvwin", u"64240"), NET_OP_SEND,
         ", \"mss\": 1460, \"rcvwin\": 64240}"},
        {"texts that are not plain digits",
         Bytes().opt(u"a", u"0x10").opt(u"b", u"-1").opt(u"c", u" 5").opt(u"d", u""), NET_OP_SEND,
         ", \"a\": \"0x10\", \"b\": \"-1\", \"c\": \" 5\", \"d\": \"\"}"},
        {"overlong number wraps", Bytes().opt(u"n", u"18446744073709551617"), NET_OP_SEND,
         ", \"n\": 1}"},
        {"hidden on connect", Bytes().opt(u"seqnum", u"1").opt(u"mss", u"2").opt(u"connid", u"3")
                                  .opt(u"sndwinscale", u"4"),
         NET_OP_CONNECT, ", \"mss\": 2}"},
        {"hidden on accept", Bytes().opt(u"seqnum", u"1"), NET_OP_ACCEPT, "}"},
        {"kept on send", Bytes().opt(u"seqnum", u"1").opt(u"connid", u"3"), NET_OP_SEND,
         ", \"seqnum\": 1, \"connid\": 3}"},
        {"duplicate keys kept in order", Bytes().opt(u"k", u"1").opt(u"k", u"x"), NET_OP_SEND,
         ", \"k\": 1, \"k\": \"x\"}"},
        {"empty key stops the walk", Bytes().opt(u"a", u"1").text(u"").opt(u"b", u"2"),
         NET_OP_SEND, ", \"a\": 1}"},
        {"value without NUL runs to the end", Bytes().opt(u"a", u"1").text(u"b").wide(u"xyz"),
         NET_OP_SEND, ", \"a\": 1, \"b\": \"xyz\"}"},
        {"value cut inside a unit", Bytes().text(u"b").wide(u"12").fill(1, '9'), NET_OP_SEND,
         ", \"b\": 12}"},
        {"key followed by one byte is dropped", Bytes().opt(u"a", u"1").text(u"b").fill(1, 'x'),
         NET_OP_SEND, ", \"a\": 1}"},
        {"key without NUL is dropped", Bytes().opt(u"a", u"1").wide(u"bcd"), NET_OP_SEND,
         ", \"a\": 1}"},
        {"non-ASCII text", Bytes().opt(u"w\u00e9", u"\u20ac"), NET_OP_SEND,
         ", \"w\xc3\xa9\": \"\xe2\x82\xac\"}"},
        {"value escaped", Bytes().opt(u"p", u"C:\\x\t"), NET_OP_SEND,
         ", \"p\": \"C:\\\\x\\t\"}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(net(with(net_head(7), c.options), c.op), std::string("{\"Length\": 7") + c.want)
            << c.name;
}

TEST(NetworkDetail, CaptureKeysAreEscaped) {
    // Option names come from the capture. Written raw, a quote in a key would
    // end it early and let the capture add pairs of its own; a backslash or a
    // control character would make the text invalid JSON.
    const Bytes opts = Bytes()
                           .opt(u"x\": 1, \"evil", u"2")
                           .opt(u"back\\slash", u"v")
                           .opt(u"ctl\u0001", u"3");
    EXPECT_EQ(net(with(net_head(1), opts)),
              "{\"Length\": 1, \"x\\\": 1, \\\"evil\": 2, \"back\\\\slash\": \"v\", "
              "\"ctl\\u0001\": 3}");
}

TEST(ProfilingDetail, Cases) {
    const Bytes full = Bytes().u64(10000000).u64(5).u64(4096).u64(8192);
    const char* want =
        "{\"User Time\": \"1.0000000 seconds\", \"Kernel Time\": \"0.0000005 seconds\", "
        "\"Private Bytes\": \"8192\", \"Working Set\": \"4096\"}";
    EXPECT_EQ(prof(full), want);
    EXPECT_EQ(prof(with(full, Bytes().u64(123))), want);  // bytes past 32 are ignored
    Bytes short31 = full;
    short31.b.pop_back();
    EXPECT_EQ(prof(short31), "{}");
    EXPECT_EQ(prof(Bytes()), "{}");
}
