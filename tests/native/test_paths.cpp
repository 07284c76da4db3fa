// Event record access: header fields, path extraction for every class, the
// numeric and resolved network forms, and the detail/extra-details frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "pml_detail.h"
#include "pml_filter_core.h"
#include "test_bytes.h"

using namespace vantrel;

namespace {

// A PML string: size word (bit 15 = one byte per character) and body.
Bytes pml_ascii(const std::string& s) { return Bytes().u16(0x8000u | s.size()).ascii(s); }
// Without bit 15 the size word is the character count of a two-byte-per-character body; "Key"
// gives size word 3.
Bytes pml_wide(const std::string& s) { return Bytes().u16(s.size()).wide(s); }

// Puts the size word of a PML string at desc_at and its body at body_at.
void put_str(Bytes& b, size_t desc_at, size_t body_at, const Bytes& str) {
    // The first two bytes of a built string are its size word and the rest is its body, so the two
    // can be placed apart as the record layouts require.
    put_raw(b, desc_at, Bytes(str.begin(), str.begin() + 2));
    put_raw(b, body_at, Bytes(str.begin() + 2, str.end()));
}

// One event record inside a file of its own: `lead` bytes, the 52-byte
// header, the stack trace, the detail, then the extra-details region.
// `cut` drops bytes from the end of the file. The file is an exact-size
// allocation so that a sanitizer reports any read past its end.
struct EventLayout {
    // Class written into the header: an EC_* constant, or a raw number such as 0 or 6 for classes
    // with no decoder.
    uint32_t cls = 0;
    uint16_t op = 0;
    // Width in bytes, 4 or 8. It multiplies the stack depth and sets the file-system descriptor
    // offset.
    int pvoid = 8;
    // Number of stack entries, each pvoid bytes of 0xAB, placed between the header and the detail.
    uint16_t depth = 0;
    Bytes detail;
    // When set, an extra-details region follows the detail and the header field at 48 points to
    // it.
    std::optional<Bytes> extra;
    // Bytes removed from the end of the built file, used to push the last field just past the
    // file's end.
    int64_t cut = 0;
    // Filler before the record, 16 by default, so the record offset given to the readers is not
    // zero.
    int64_t lead = 16;
};

// A built file together with what the readers take: its length, the record's offset (equal to
// lead) and the detail size stored in the header.
struct EventFile {
    ExactBytes file;
    int64_t len;
    int64_t off;
    uint32_t details_size;
    const uint8_t* buf() const { return file.data(); }
    // The detail starts after the 52-byte header and the stack trace, e.g. 16 + 52 + 2 * 8 = 84
    // for lead 16, depth 2 and pvoid 8.
    const uint8_t* detail(const EventLayout& e) const { return file.data() + off + 52 + e.depth * e.pvoid; }
};

// Writes only the header fields the readers use: class at 8, operation at 12, stack depth at 40,
// detail size at 44 and extra-details offset at 48. Every other byte stays zero.
EventFile build(const EventLayout& e) {
    Bytes h(52, 0);
    put_le(h, 8, e.cls, 4);
    put_le(h, 12, e.op, 2);
    put_le(h, 40, e.depth, 2);
    put_le(h, 44, e.detail.size(), 4);
    const size_t stack = static_cast<size_t>(e.depth) * e.pvoid;
    // The extra offset is relative to the record start and points right after the detail: depth 2,
    // pvoid 8 and a 9-byte detail give 52 + 16 + 9 = 77.
    if (e.extra) put_le(h, 48, 52 + stack + e.detail.size(), 4);
    Bytes f = Bytes(static_cast<size_t>(e.lead), 0xEE).raw(h).fill(stack, 0xAB).raw(e.detail);
    // The region is a two-byte size word followed by its bytes.
    if (e.extra) f.u16(e.extra->size()).raw(*e.extra);
    // The header sizes still describe the uncut record, so a cut record claims bytes past the
    // file's end.
    const size_t len = f.size() - static_cast<size_t>(e.cut);
    return {ExactBytes(cut(f, len)), static_cast<int64_t>(len), e.lead, static_cast<uint32_t>(e.detail.size())};
}

std::string path_of(const EventLayout& e) {
    const EventFile f = build(e);
    // Gets the same buffer, length and offset a real file would give, so the reader's bounds
    // checks meet the exact end of the file.
    return extract_path(f.buf(), f.len, f.off, e.cls, e.op, e.depth, f.details_size, e.pvoid);
}

// File-system detail: sub-operation byte; the path's size word after five
// pointers and 24 bytes, its body 4 bytes on; optionally more bytes (a
// second string) right after the path body.
Bytes fs_detail(int pvoid, uint8_t sub, const Bytes& path, const Bytes& after = {}) {
    // The descriptor offset follows from the width: 5 * 4 + 24 = 44 for 32-bit and 5 * 8 + 24 = 64
    // for 64-bit.
    const size_t desc = static_cast<size_t>(5 * pvoid + 24);
    // Zero-filled up to the body start. The path body written at desc + 4 extends the buffer past
    // that point.
    Bytes d(desc + 4, 0);
    d[0] = sub;
    put_str(d, desc, desc + 4, path);
    // Any further bytes, such as a directory-query pattern string, follow the path body with no
    // gap.
    return d.raw(after);
}

// Network detail: flags, addresses at 8 and 24 (IPv4 in the first four
// bytes), ports at 40 and 42.
Bytes net_detail(uint16_t flags, const Bytes& src, uint16_t sport, const Bytes& dst, uint16_t dport) {
    // 44 bytes is the shortest detail the network readers accept; the 43-byte cases below yield
    // "".
    Bytes d(44, 0);
    put_le(d, 0, flags, 2);
    put_raw(d, 8, src);
    put_raw(d, 24, dst);
    put_le(d, 40, sport, 2);
    put_le(d, 42, dport, 2);
    return d;
}

// IPv4 addresses as four bytes, written into the first four bytes of a 16-byte address slot.
const Bytes IP_10_0_0_5 = {10, 0, 0, 5};
const Bytes IP_10_0_0_1 = {10, 0, 0, 1};
// A full 16-byte IPv6 address; the expected strings print it as eight zero-padded four-digit
// groups.
const Bytes IP6_DOC = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01};

// Host-table keys are always 16 bytes: the address followed by zeros, so an IPv4 address gets
// twelve trailing zero bytes.
std::string key16(const Bytes& addr) {
    Bytes k(16, 0);
    put_raw(k, 0, addr);
    return std::string(k.begin(), k.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Header fields and sub-operation operations
// ---------------------------------------------------------------------------

TEST(EventRecord, ReadHeaderFieldByOffsetAndWidth) {
    Bytes h(52);
    // Each byte holds its offset plus one, so a value read back shows where it came from: four
    // bytes at 0 read little-endian as 0x04030201.
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i + 1);
    struct Case {
        int off, size;
        uint64_t expected;
    };
    // The offsets match the build: the operation at 12 reads bytes 0x0D and 0x0E, and the
    // extra-details offset at 48 reads 0x31 to 0x34. A width of 3, a field that would end past
    // byte 52, or a negative offset reads as 0.
    const Case cases[] = {
        {EVT_PROCESS_INDEX, 4, 0x04030201},
        {EVT_OPERATION, 2, 0x0E0D},
        {EVT_DURATION, 8, 0x1C1B1A1918171615},
        {EVT_EXTRA_DETAILS_OFFSET, 4, 0x34333231},
        {EVT_RESULT, 3, 0},  // unsupported width
        {49, 4, 0},          // would leave the header
        {-1, 2, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(read_header_field(h.data(), c.off, c.size), c.expected) << c.off;
}

TEST(EventRecord, SubOperationOperations) {
    const uint32_t with_sub[] = {25, 26, 30, 31, 32, 37, 47};
    // Checks operations 0 to 99 against the seven that carry a sub-operation byte.
    for (uint32_t op = 0; op < 100; ++op) {
        const bool expected = std::find(std::begin(with_sub), std::end(with_sub), op) != std::end(with_sub);
        EXPECT_EQ(fs_has_sub_op(op), expected) << op;
    }
    // A value above 16 bits is not reduced to its low word: 65536 + 25 is not treated as 25.
    EXPECT_FALSE(fs_has_sub_op(25 + 65536));
}

// ---------------------------------------------------------------------------
// Path extraction
// ---------------------------------------------------------------------------

TEST(Paths, Registry) {
    // Builds a registry event with the size word at detail offset 0 and the body at body_at.
    // body_at - 2 is the gap the reader skips for that operation.
    auto reg = [](uint16_t op, size_t body_at, uint16_t size_word, const Bytes& body) {
        EventLayout e;
        e.cls = EC_REGISTRY;
        e.op = op;
        put_le(e.detail, 0, size_word, 2);
        put_raw(e.detail, body_at, body);
        return e;
    };
    EventLayout one_byte;
    one_byte.cls = EC_REGISTRY;
    one_byte.op = 2;
    // A one-byte detail cannot hold the two-byte size word.
    one_byte.detail = {0x05};
    struct Case {
        const char* what;
        EventLayout e;
        std::string expected;
    };
    // In "body one byte short" the size word asks for 5 bytes but only 4 follow, and the whole
    // path is dropped rather than shortened.
    const Case cases[] = {
        {"RegQueryValue skips 10", reg(5, 12, 0x8005, Bytes().ascii("HKLM\\")), "HKLM\\"},
        {"RegCloseKey skips 0", reg(2, 2, 0x8005, Bytes().ascii("HKCU\\")), "HKCU\\"},
        {"operation past the table skips 0", reg(30, 2, 0x8003, Bytes().ascii("abc")), "abc"},
        {"RegOpenKey UTF-16", reg(0, 8, 3, Bytes().wide("Key")), "Key"},
        {"RegSetValue skips 14", reg(4, 16, 0x8001, Bytes().ascii("V")), "V"},
        {"count 0", reg(5, 12, 0x8000, Bytes().ascii("x")), ""},
        {"body one byte short", reg(5, 12, 0x8005, Bytes().ascii("HKLM")), ""},
        {"one detail byte", one_byte, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(path_of(c.e), c.expected) << c.what;
}

TEST(Paths, FileSystem) {
    auto fs = [](int pvoid, uint16_t op, const Bytes& d) {
        EventLayout e;
        e.cls = EC_FILE_SYSTEM;
        e.op = op;
        e.pvoid = pvoid;
        e.detail = d;
        return e;
    };
    // Operation 20 never appends a pattern. FS_DirectoryControl carries a sub-operation: sub 1
    // appends the search pattern and sub 2 does not.
    const uint16_t CREATE = 20, DIR = FS_DirectoryControl;
    const Bytes win = pml_wide("C:\\Windows");
    struct Case {
        const char* what;
        EventLayout e;
        std::string expected;
    };
    // The 64-bit descriptor at 64 needs 68 detail bytes, so 67 yields "". A pattern that cannot be
    // read leaves the directory path alone, but an empty path drops the pattern too.
    const Case cases[] = {
        {"32-bit: descriptor at 44", fs(4, CREATE, fs_detail(4, 0, pml_wide("C:\\a.txt"))), "C:\\a.txt"},
        {"64-bit: descriptor at 64", fs(8, CREATE, fs_detail(8, 0, pml_ascii("C:\\b.txt"))), "C:\\b.txt"},
        {"detail shorter than descriptor + 4", fs(8, CREATE, Bytes(67, 0)), ""},
        {"query directory appends the pattern", fs(8, DIR, fs_detail(8, 1, win, pml_wide("*.dll"))),
         "C:\\Windows\\*.dll"},
        {"drive root keeps one backslash", fs(8, DIR, fs_detail(8, 1, pml_ascii("C:\\"), pml_ascii("*.dll"))),
         "C:\\*.dll"},
        {"notify change: bare path", fs(8, DIR, fs_detail(8, 2, win, pml_wide("*.dll"))), "C:\\Windows"},
        {"pattern descriptor cut short", fs(8, DIR, fs_detail(8, 1, win, {0x05})), "C:\\Windows"},
        {"pattern count 0", fs(8, DIR, fs_detail(8, 1, win, Bytes().u16(0))), "C:\\Windows"},
        {"pattern body cut short", fs(8, DIR, fs_detail(8, 1, win, Bytes{5, 0, '*', 0})), "C:\\Windows"},
        {"no path: no pattern", fs(8, DIR, fs_detail(8, 1, Bytes().u16(0), pml_wide("*.dll"))), ""},
        {"pattern only for directory control", fs(8, CREATE, fs_detail(8, 1, win, pml_wide("*.dll"))), "C:\\Windows"},
    };
    for (const Case& c : cases) EXPECT_EQ(path_of(c.e), c.expected) << c.what;
}

TEST(Paths, Process) {
    // Create-style detail: two block sizes at 44 and 45, the size word at 46, and the body after
    // 52 plus both blocks, e.g. 52 + 3 + 2 = 57.
    auto create = [](uint16_t op, uint8_t a, uint8_t b, const Bytes& str) {
        EventLayout e;
        e.cls = EC_PROCESS;
        e.op = op;
        Bytes d(52, 0);
        d[44] = a;
        d[45] = b;
        put_str(d, 46, 52u + a + b, str);
        e.detail = d;
        return e;
    };
    // Load Image detail: the size word sits one pvoid plus 4 bytes in and the body 4 bytes later,
    // so 12 and 16 for pvoid 8, and 8 and 12 for pvoid 4.
    auto load = [](int pvoid, const Bytes& str) {
        EventLayout e;
        e.cls = EC_PROCESS;
        e.op = 5;
        e.pvoid = pvoid;
        put_str(e.detail, static_cast<size_t>(pvoid + 4), static_cast<size_t>(pvoid + 8), str);
        return e;
    };
    EventLayout short_create = create(1, 0, 0, pml_ascii("x"));
    // One byte short of the 52 bytes the create layout needs before its body.
    short_create.detail.resize(51);
    // Operation 2 has a detail laid out like a create, yet yields no path.
    EventLayout exit_event = create(2, 0, 0, pml_ascii("x.exe"));
    struct Case {
        const char* what;
        EventLayout e;
        std::string expected;
    };
    const Case cases[] = {
        {"Process Create after two blocks", create(1, 3, 2, pml_wide("C:\\p.exe")), "C:\\p.exe"},
        {"Process Defined", create(0, 0, 7, pml_ascii("q.exe")), "q.exe"},
        {"Load Image 64-bit", load(8, pml_wide("C:\\m.dll")), "C:\\m.dll"},
        {"Load Image 32-bit", load(4, pml_ascii("n.dll")), "n.dll"},
        {"Process Create shorter than 52", short_create, ""},
        {"Process Exit has no path", exit_event, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(path_of(c.e), c.expected) << c.what;
}

TEST(Paths, NetworkNumeric) {
    auto net = [](const Bytes& d) {
        EventLayout e;
        e.cls = EC_NETWORK;
        e.op = 2;
        e.detail = d;
        return e;
    };
    EventLayout short_detail = net(net_detail(3, IP_10_0_0_5, 5000, IP_10_0_0_1, 53));
    // Drops the last byte of the destination port.
    short_detail.detail.resize(43);
    struct Case {
        const char* what;
        EventLayout e;
        std::string expected;
    };
    // Flag value 1 marks an IPv4 source and value 2 an IPv4 destination. An unflagged side prints
    // the full 16-byte address, and ports print in decimal after a colon.
    const Case cases[] = {
        {"IPv4 both", net(net_detail(3, IP_10_0_0_5, 5000, IP_10_0_0_1, 53)), "10.0.0.5:5000 -> 10.0.0.1:53"},
        {"IPv6 zero", net(net_detail(0, {}, 0, {}, 65535)),
         "0000:0000:0000:0000:0000:0000:0000:0000:0 -> 0000:0000:0000:0000:0000:0000:0000:0000:65535"},
        {"IPv4 source, IPv6 destination", net(net_detail(1 | 4, IP_10_0_0_5, 443, IP6_DOC, 8080)),
         "10.0.0.5:443 -> 2001:0db8:0000:0000:0000:0000:0000:0001:8080"},
        {"IPv4 destination only", net(net_detail(2, IP6_DOC, 1, {192, 168, 255, 254}, 2)),
         "2001:0db8:0000:0000:0000:0000:0000:0001:1 -> 192.168.255.254:2"},
        {"43 bytes", short_detail, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(path_of(c.e), c.expected) << c.what;
}

TEST(Paths, NetworkResolved) {
    // Flags 3 mean both sides are IPv4 with no flag 4, so UDP port names apply. tcp6 has flag 4
    // and both sides IPv6, so TCP names apply.
    const Bytes udp = net_detail(3, IP_10_0_0_5, 5000, IP_10_0_0_1, 53);
    const Bytes tcp6 = net_detail(4, IP6_DOC, 443, IP6_DOC, 50000);
    // An address mapped to an empty name is printed numerically.
    const HostNameLut hosts = {
        {key16(IP_10_0_0_1), "dns.local"}, {key16(IP6_DOC), "doc.example"}, {key16(IP_10_0_0_5), ""}};
    const HostNameLut no_hosts;
    // Port keys are not the port numbers. Under flags 3, port 53 resolves through key 106. Under
    // flag 4, port 443 resolves through key 887 and not 886.
    const PortNameLut udp_dns = {{106, "domain"}};
    const PortNameLut tcp_dns = {{107, "domain"}, {887, "https"}, {886, "udp-443"}};
    const PortNameLut empty_name = {{106, ""}};
    struct Case {
        const char* what;
        const Bytes& d;
        const HostNameLut* hosts;
        const PortNameLut* ports;
        std::string expected;
    };
    const Case cases[] = {
        {"no tables", udp, nullptr, nullptr, "10.0.0.5:5000 -> 10.0.0.1:53"},
        {"empty tables", udp, &no_hosts, nullptr, "10.0.0.5:5000 -> 10.0.0.1:53"},
        {"UDP port name", udp, nullptr, &udp_dns, "10.0.0.5:5000 -> 10.0.0.1:domain"},
        {"TCP name not used for UDP", udp, nullptr, &tcp_dns, "10.0.0.5:5000 -> 10.0.0.1:53"},
        {"host names; empty name stays numeric", udp, &hosts, &udp_dns, "10.0.0.5:5000 -> dns.local:domain"},
        {"IPv6 host and TCP port", tcp6, &hosts, &tcp_dns, "doc.example:https -> doc.example:50000"},
        {"empty port name shows the number", udp, nullptr, &empty_name, "10.0.0.5:5000 -> 10.0.0.1:53"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract_network_path_resolved(c.d.data(), static_cast<int64_t>(c.d.size()), c.hosts, c.ports),
                  c.expected)
            << c.what;
    }
    // With no tables, the resolved form equals the numeric one.
    EXPECT_EQ(extract_network_path(udp.data(), 44), extract_network_path_resolved(udp.data(), 44, nullptr, nullptr));
    // A detail that is too short yields "" even when tables are given.
    EXPECT_EQ(extract_network_path_resolved(udp.data(), 43, &hosts, &udp_dns), "");
}

TEST(Paths, EventsWithoutPath) {
    // Profiling events, the unknown class 6 and a registry event with an empty detail all yield
    // "", whatever bytes the detail holds.
    EventLayout prof;
    prof.cls = EC_PROFILING;
    prof.detail = Bytes(64, 1);
    EventLayout unknown = prof;
    unknown.cls = 6;
    EventLayout empty;
    empty.cls = EC_REGISTRY;
    for (const EventLayout& e : {prof, unknown, empty}) EXPECT_EQ(path_of(e), "") << e.cls;
}

// A detail that ends exactly at the end of the file is read; one byte more
// and nothing is read, whatever the class.
TEST(Paths, DetailBoundsAtEndOfFile) {
    // A stack trace moves the detail later in the file, so the end-of-file check has to use the
    // detail's real position.
    auto with_stack = [](EventLayout e) {
        e.depth = 3;
        return e;
    };
    EventLayout reg;
    reg.cls = EC_REGISTRY;
    reg.op = 2;
    reg.detail = pml_ascii("HKLM");
    EventLayout fs;
    fs.cls = EC_FILE_SYSTEM;
    fs.op = 20;
    fs.detail = fs_detail(8, 0, pml_ascii("C:\\x"));
    EventLayout proc;
    proc.cls = EC_PROCESS;
    proc.op = 5;
    // Load Image layout for the default pvoid 8: size word at 12, body at 16.
    put_str(proc.detail, 12, 16, pml_ascii("a.dll"));
    EventLayout net;
    net.cls = EC_NETWORK;
    net.detail = net_detail(3, IP_10_0_0_5, 1, IP_10_0_0_1, 2);

    for (const EventLayout& base : {reg, fs, proc, net, with_stack(reg), with_stack(net)}) {
        SCOPED_TRACE(base.cls);
        EXPECT_NE(path_of(base), "");
        EventLayout past_end = base;
        // Drops the detail's last byte, so the header's detail size now reaches one byte past the
        // file.
        past_end.cut = 1;
        EXPECT_EQ(path_of(past_end), "");
    }
    // A record offset before the start of the file.
    const EventFile f = build(reg);
    // Both offsets yield "". One puts the record before the buffer; the other is so large that
    // adding the header size to it would overflow int64.
    EXPECT_EQ(extract_path(f.buf(), f.len, -60, EC_REGISTRY, 2, 0, f.details_size, 8), "");
    EXPECT_EQ(extract_path(f.buf(), f.len, INT64_MAX, EC_REGISTRY, 2, 0, f.details_size, 8), "");
}

// ---------------------------------------------------------------------------
// Detail frame: where the detail and extra-details bytes lie
// ---------------------------------------------------------------------------

TEST(DetailFrame, ExtraRegionBounds) {
    // A file of 100 bytes; the record at 10; the region's size word at 10 + rel.
    Bytes file(100, 0);
    struct Case {
        const char* what;
        uint32_t rel;
        int size_word;  // -1: leave the bytes as they are
        bool present;
    };
    // Bounds for the 100-byte file: at rel 84 the size word lies at 94..95 and four data bytes at
    // 96..99, the last in the file, while at rel 85 they would end at byte 100. At rel 89 only
    // byte 99 of the size word exists.
    const Case cases[] = {
        {"offset 0 means none", 0, 4, false},         {"size word fits, data to the last byte", 84, 4, true},
        {"data one byte past the end", 85, 4, false}, {"only one byte of the size word in the file", 89, -1, false},
        {"size word past the end", 90, -1, false},    {"size 0", 20, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = file;
        if (c.size_word >= 0) put_le(f, 10 + c.rel, static_cast<uint16_t>(c.size_word), 2);
        // cut(f, 100) keeps all 100 bytes; the exact allocation matters at rel 89, where reading
        // the second size byte would touch byte 100.
        const ExactBytes exact(cut(f, 100));
        const ExtraRegion r = locate_extra_region(exact.data(), 100, 10, c.rel);
        EXPECT_EQ(r.data != nullptr, c.present);
        if (c.present) {
            // Data starts after the size word, and avail counts the bytes from there to the file's
            // end: 100 - 10 - 84 - 2 = 4 at rel 84.
            EXPECT_EQ(r.data, exact.data() + 10 + c.rel + 2);
            EXPECT_EQ(r.size, c.size_word);
            EXPECT_EQ(r.avail, 100 - 10 - static_cast<int>(c.rel) - 2);
        } else {
            // An absent region reports size 0 and avail -1, not 0, which sets it apart from a
            // present region with no bytes left.
            EXPECT_EQ(r.size, 0);
            EXPECT_EQ(r.avail, -1);
        }
    }
    // A record offset that puts the region before the file.
    EXPECT_EQ(locate_extra_region(file.data(), 100, -50, 20).data, nullptr);
}

TEST(DetailFrame, EmptyObjectWhenThereIsNothingToDecode) {
    EventLayout reg;
    reg.cls = EC_REGISTRY;
    // A registry event with an empty detail but 8 bytes of extra data.
    reg.extra = Bytes{1, 0, 0, 0, 1, 0, 0, 0};  // extra data alone is never decoded
    EventLayout past_end;
    past_end.cls = EC_PROFILING;
    past_end.detail = Bytes(16, 1);
    // The profiling detail loses its last byte, so it no longer fits in the file.
    past_end.cut = 1;
    // The same detail, whole this time, but classes 0 and 6 have no decoder.
    EventLayout class0 = past_end;
    class0.cls = 0;
    class0.cut = 0;
    EventLayout class6 = class0;
    class6.cls = 6;
    for (const EventLayout& e : {reg, past_end, class0, class6}) {
        SCOPED_TRACE(e.cls);
        const EventFile f = build(e);
        // Each of these gives an empty JSON object rather than failing.
        EXPECT_EQ(extract_detail_json(f.buf(), f.len, f.off, e.cls, e.op, 0, e.depth, f.details_size, e.pvoid, 0),
                  "{}");
    }
}

// Each class reaches its decoder with the located bytes; the registry and
// file-system decoders also get the extra-details region, or none when the
// region is not wholly inside the file.
TEST(DetailFrame, DispatchesByClass) {
    // The time-zone offset and thread id are passed straight through; tz reaches only the
    // file-system decoder and tid only the process decoder.
    const int tz = 3600;
    const uint32_t tid = 77;
    for (int pvoid : {4, 8}) {
        for (bool extra_cut : {false, true}) {
            SCOPED_TRACE(std::to_string(pvoid) + (extra_cut ? " extra cut" : ""));
            EventLayout e;
            e.pvoid = pvoid;
            e.depth = 2;
            e.op = 3;
            e.detail = Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1};
            e.extra = Bytes{0x11, 0x22, 0x33};
            // Cutting one byte shortens only the extra region's data. The detail stays whole, so
            // the decoders still receive it.
            e.cut = extra_cut ? 1 : 0;
            for (uint32_t cls = 1; cls <= 5; ++cls) {
                e.cls = cls;
                const EventFile f = build(e);
                const uint8_t* d = f.detail(e);
                const int n = static_cast<int>(f.details_size);
                // The extra data starts after its two-byte size word, right behind the detail.
                const uint8_t* x = extra_cut ? nullptr : d + n + 2;
                const int xn = extra_cut ? 0 : 3;
                // A region not wholly in the file is passed on as null, size 0 and avail -1,
                // matching locate_extra_region.
                const int avail = extra_cut ? -1 : 3;
                std::string expected;
                // The expected output is each decoder called directly on the bytes the frame
                // should locate, so this checks dispatch and location, not the JSON itself.
                switch (cls) {
                    case 1: expected = extract_process_detail_json(d, n, e.op, tid, pvoid); break;
                    case 2: expected = extract_registry_detail_json(d, n, e.op, x, xn, avail); break;
                    case 3: expected = extract_filesystem_detail_json(d, n, e.op, x, xn, pvoid, tz); break;
                    case 4: expected = extract_profiling_detail_json(d, n); break;
                    // The profiling and network decoders get no extra region and no pointer width.
                    case 5: expected = extract_network_detail_json(d, n, e.op); break;
                }
                EXPECT_EQ(
                    extract_detail_json(f.buf(), f.len, f.off, cls, e.op, tid, e.depth, f.details_size, pvoid, tz),
                    expected)
                    << cls;
            }
        }
    }
}
