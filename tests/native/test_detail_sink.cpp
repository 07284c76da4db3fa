// The detail sink: decoders hand typed raw values to it (so a sink can keep
// FILETIMEs and tick counts instead of texts), the JSON sink writes into a
// reused buffer, the dispatcher finds the bytes of a whole record, and a
// field that does not fit is counted under its label.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_filter_core.h"
#include "pml_utils.h"
#include "test_bytes.h"

using namespace vantrel;

namespace {

// Records every call with its raw value, as a columnar sink would keep it.
struct Recorded {
    std::string kind;
    std::string key;
    std::string text;
    uint64_t raw = 0;
    int64_t extra = 0;  // tz offset for times, the unit flag for seconds
    bool operator==(const Recorded& o) const {
        return kind == o.kind && key == o.key && text == o.text && raw == o.raw && extra == o.extra;
    }
};

std::ostream& operator<<(std::ostream& os, const Recorded& r) {
    return os << r.kind << "(" << r.key << ", " << r.text << ", " << r.raw << ", " << r.extra << ")";
}

class RecordingSink : public DetailSink {
public:
    std::vector<Recorded> calls;
    void text(std::string_view key, std::string_view value) override {
        calls.push_back({"text", std::string(key), std::string(value)});
    }
    void number(std::string_view key, uint64_t v) override { calls.push_back({"number", std::string(key), "", v}); }
    void hex(std::string_view key, uint64_t v) override { calls.push_back({"hex", std::string(key), "", v}); }
    void decimal(std::string_view key, uint64_t v) override { calls.push_back({"decimal", std::string(key), "", v}); }
    void decimal_signed(std::string_view key, int64_t v) override {
        calls.push_back({"signed", std::string(key), "", static_cast<uint64_t>(v)});
    }
    void flag(std::string_view key, bool v) override { calls.push_back({"flag", std::string(key), "", v ? 1u : 0u}); }
    void local_time(std::string_view key, uint64_t ft, int tz, bool allow_epoch) override {
        calls.push_back({allow_epoch ? "time+epoch" : "time", std::string(key), "", ft, tz});
    }
    void seconds(std::string_view key, uint64_t ticks, bool with_unit) override {
        calls.push_back({"seconds", std::string(key), "", ticks, with_unit ? 1 : 0});
    }
};

// A sink that keeps only the two required calls: every typed value reaches
// it as the text the detail object shows.
class TextOnlySink : public DetailSink {
public:
    std::vector<std::pair<std::string, std::string>> pairs;
    void text(std::string_view key, std::string_view value) override {
        pairs.emplace_back(std::string(key), std::string(value));
    }
    void number(std::string_view key, uint64_t v) override {
        pairs.emplace_back(std::string(key), "#" + std::to_string(v));
    }
};

constexpr uint64_t FT_2021 = 132539328000000000ull;  // 2021-01-01 00:00:00 UTC

}  // namespace

TEST(DetailSink, ProcessExitGivesRawTicksAndSizes) {
    const Bytes rec = Bytes().u32(3).u64(12345678).u64(20000000).u64(4096).u64(8192).u64(100).u64(200);
    RecordingSink sink;
    decode_process_detail(ByteView(rec.data(), int64_t(rec.size())), 2, 0, 8, sink);
    const std::vector<Recorded> want = {
        {"number", "Exit Status", "", 3},
        {"seconds", "User Time", "", 20000000, 1},
        {"seconds", "Kernel Time", "", 12345678, 1},
        {"decimal", "Private Bytes", "", 100},
        {"decimal", "Peak Private Bytes", "", 200},
        {"decimal", "Working Set", "", 4096},
        {"decimal", "Peak Working Set", "", 8192},
    };
    EXPECT_EQ(sink.calls, want);
}

TEST(DetailSink, ThreadExitTicksHaveNoUnit) {
    const Bytes rec = Bytes().u32(0).u64(5).u64(7);
    RecordingSink sink;
    decode_process_detail(ByteView(rec.data(), int64_t(rec.size())), 4, 42, 4, sink);
    const std::vector<Recorded> want = {
        {"number", "Thread ID", "", 42}, {"seconds", "User Time", "", 7, 0}, {"seconds", "Kernel Time", "", 5, 0}};
    EXPECT_EQ(sink.calls, want);
}

TEST(DetailSink, FileTimesArriveAsFiletimes) {
    // QueryInformationFile / basic information (25, 4): the four times and
    // the attributes are in the extra-details region.
    const int p = 8;
    Bytes detail = Bytes().u8(4).zeros(3).zeros(size_t(5 * p + 20)).u16(0).u16(0);
    const Bytes region = Bytes().u64(FT_2021).u64(0).u64(FT_2021 + 1).u64(7).u32(0x20);
    RecordingSink sink;
    decode_filesystem_detail(ByteView(detail.data(), int64_t(detail.size())), 25,
                             ByteView(region.data(), int64_t(region.size())), p, 3600, sink);
    const std::vector<Recorded> want = {
        {"time", "CreationTime", "", FT_2021, 3600},
        {"time", "LastAccessTime", "", 0, 3600},
        {"time", "LastWriteTime", "", FT_2021 + 1, 3600},
        {"time", "ChangeTime", "", 7, 3600},
        {"text", "FileAttributes", "A", 0},
    };
    EXPECT_EQ(sink.calls, want);
}

TEST(DetailSink, DefaultsShowTypedValuesAsTheirTexts) {
    // Profiling detail: ticks with their unit, sizes as decimal text.
    const Bytes rec = Bytes().u64(10000000).u64(15).u64(4096).u64(18446744073709551615ull);
    TextOnlySink sink;
    decode_profiling_detail(ByteView(rec.data(), int64_t(rec.size())), sink);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"User Time", "1.0000000 seconds"},
        {"Kernel Time", "0.0000015 seconds"},
        {"Private Bytes", "18446744073709551615"},
        {"Working Set", "4096"},
    };
    EXPECT_EQ(sink.pairs, want);

    TextOnlySink defaults;
    DetailSink& s = defaults;
    s.hex("h", 0xABC);
    s.decimal_signed("d", -5);
    s.flag("f", false);
    s.local_time("t", 0, 0, false);
    s.local_time("e", 0, 0, true);
    s.local_time("y", FT_2021 + 13 * 3600 * 10000000ull + 5 * 10000000ull, -3600, false);
    s.seconds("s", 1, false);
    const std::vector<std::pair<std::string, std::string>> want2 = {
        {"h", "0xabc"},
        {"d", "-5"},
        {"f", "False"},
        {"t", "n/a"},
        {"e", "1/1/1601 12:00:00 AM"},
        {"y", "1/1/2021 12:00:05 PM"},
        {"s", "0.0000001"},
    };
    EXPECT_EQ(defaults.pairs, want2);
}

TEST(DetailSink, JsonIntoReusedBuffer) {
    std::string buf = "old content that must go";
    {
        JsonBuilder json(buf);
        json.text("a", "x\"y");
        json.number("n", 7);
        json.close();
    }
    EXPECT_EQ(buf, "{\"a\": \"x\\\"y\", \"n\": 7}");
    {
        JsonBuilder json(buf);
        json.close();
    }
    EXPECT_EQ(buf, "{}");
}

// A short record: every field that does not fit reads as 0 and is counted
// under its label; nothing is counted when the record is whole.
TEST(DetailSink, ShortFieldsAreCountedByLabel) {
    // Registry SetValue with only the type: the data length and the
    // captured byte count are missing.
    const Bytes short_rec = Bytes().u16(0).u16(0).u32(4).u16(0);
    ReadFallbacks counts;
    {
        FallbackScope scope(&counts);
        EXPECT_EQ(extract_registry_detail_json(short_rec.data(), int(short_rec.size()), 4, nullptr, 0, -1),
                  "{\"Type\": \"REG_DWORD\", \"Length\": \"0\"}");
    }
    const std::vector<std::pair<std::string, uint64_t>> want = {{"registry detail: data length", 1},
                                                                {"registry detail: data bytes captured", 1}};
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& [label, n] : counts.counts()) got.emplace_back(label, n);
    EXPECT_EQ(got, want);

    const Bytes whole = Bytes().u16(0).u16(0).u32(4).u32(4).u16(4).u16(0).u32(9);
    ReadFallbacks none;
    {
        FallbackScope scope(&none);
        EXPECT_EQ(extract_registry_detail_json(whole.data(), int(whole.size()), 4, nullptr, 0, -1),
                  "{\"Type\": \"REG_DWORD\", \"Length\": \"4\", \"Data\": 9}");
    }
    EXPECT_EQ(none.total(), 0u);

    // A process exit record cut after the kernel time: the five later
    // fields fall back, each under its own label.
    const Bytes cut_exit = Bytes().u32(1).u64(2);
    ReadFallbacks exit_counts;
    {
        FallbackScope scope(&exit_counts);
        extract_process_detail_json(cut_exit.data(), int(cut_exit.size()), 2, 0, 8);
    }
    EXPECT_EQ(exit_counts.total(), 5u);
    ASSERT_EQ(exit_counts.counts().size(), 5u);
    EXPECT_STREQ(exit_counts.counts()[0].first, "process exit detail: user time");
}

// The dispatcher over a whole record in a file: header, stack, detail and
// the extra-details region after it.
TEST(DetailSink, DispatcherFindsDetailAndRegion) {
    const int p = 4;
    const uint16_t depth = 2;
    // Registry OpenKey: desired access 0x2000000 (maximum allowed); the
    // region grants read and reports an opened key.
    const Bytes detail = Bytes().u16(2).u16(0).u32(0x2000000).wide(u"HK");
    const Bytes region = Bytes().u32(0x20019).u32(2);
    Bytes file = Bytes().zeros(16);  // whatever precedes the record
    const int64_t off = int64_t(file.size());
    const uint32_t extra_off = uint32_t(EVT_HEADER_SIZE + depth * p + detail.size());
    file.u32(0)
        .u32(0)
        .u32(2)
        .u16(0)
        .u16(0)
        .u32(0)
        .u64(0)
        .u64(0)
        .u32(0)
        .u16(depth)
        .u16(0)
        .u32(uint32_t(detail.size()))
        .u32(extra_off);
    file.zeros(size_t(depth * p)).raw(detail).u16(uint16_t(region.size())).raw(region);
    ASSERT_EQ(file.size(), size_t(off + extra_off + 2 + region.size()));

    DetailEvent e;
    e.buf = file.data();
    e.buf_len = int64_t(file.size());
    e.event_offset = off;
    e.event_class = 2;
    e.operation = 0;
    e.stacktrace_depth = depth;
    e.details_size = uint32_t(detail.size());
    e.pvoid_size = p;
    std::string json = "stale";
    write_detail_json(e, json);
    EXPECT_EQ(json,
              "{\"Desired Access\": \"Maximum Allowed\", \"Granted Access\": \"Read\", "
              "\"Disposition\": \"REG_OPENED_EXISTING_KEY\"}");
    EXPECT_EQ(extract_detail_json(e.buf, e.buf_len, off, 2, 0, 0, depth, e.details_size, p, 0), json);

    // The region cut off by the end of the file: decoded without it.
    DetailEvent cut = e;
    cut.buf_len = e.buf_len - 1;
    write_detail_json(cut, json);
    EXPECT_EQ(json, "{\"Desired Access\": \"Maximum Allowed\"}");

    // Detail bytes past the end of the file, or an unknown class: nothing.
    DetailEvent past = e;
    past.details_size = 1000;
    RecordingSink sink;
    decode_detail(past, sink);
    EXPECT_TRUE(sink.calls.empty());
    DetailEvent unknown = e;
    unknown.event_class = 9;
    write_detail_json(unknown, json);
    EXPECT_EQ(json, "{}");
}

// Escaping runs eight bytes at a time: each byte that needs escaping, at
// every position of texts longer than one stretch, against a byte-by-byte
// escape written out here.
TEST(DetailSink, EscapesAtEveryPosition) {
    const auto reference = json_escaped_reference;
    const std::string specials = std::string("\"\\\t\n\r\x01\x1f", 7) + std::string(1, '\0');
    const std::string plain = "abcdefgh\x7f\x80\xff\xc3\xa9 !#[]~ijklmnop";
    for (size_t len = 0; len <= 24; ++len) {
        for (size_t pos = 0; pos < len; ++pos) {
            for (char sp : specials) {
                std::string s = plain.substr(0, len);
                s[pos] = sp;
                if (pos + 9 < len) s[pos + 9] = '"';  // a second one in a later stretch
                std::string out;
                JsonBuilder::_esc(out, s);
                EXPECT_EQ(out, reference(s)) << len << " " << pos << " " << int(sp);
            }
        }
        std::string out;
        JsonBuilder::_esc(out, plain.substr(0, len));
        EXPECT_EQ(out, plain.substr(0, len));
    }
}
