#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pml_utils.h"
#include "test_bytes.h"

using namespace vantrel;

namespace {

Bytes units(std::initializer_list<uint16_t> us) {
    Bytes b;
    for (uint16_t u : us) b.u16(u);
    return b;
}

std::string bytes(std::initializer_list<int> bs) {
    std::string s;
    for (int b : bs) s.push_back(static_cast<char>(b));
    return s;
}

}  // namespace

TEST(LittleEndian, ReadsUnaligned) {
    const uint8_t b[] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const ByteView v(b, sizeof b);
    EXPECT_EQ(v.u16(1, "t"), 0x0201);
    EXPECT_EQ(v.u32(1, "t"), 0x04030201u);
    EXPECT_EQ(v.u64(1, "t"), 0x0807060504030201ull);
    const FixedBytes<9> f = v.fixed<9>(0);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ((f.u32<1>()), 0x04030201u);
}

TEST(LittleEndian, ReadsThatDoNotFitGiveZeroAndAreCounted) {
    const uint8_t b[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const ByteView v(b, sizeof b);
    ReadFallbacks counts;
    {
        FallbackScope scope(&counts);
        EXPECT_EQ(v.u16(8, "a"), 0);
        EXPECT_EQ(v.u32(6, "a"), 0u);
        EXPECT_EQ(v.u64(-1, "b"), 0u);
        EXPECT_EQ(v.u64(1, "b"), 0x0908070605040302ull);  // fits: not counted
        EXPECT_FALSE((v.fixed<10>(0).ok()));
        EXPECT_EQ(v.sub(4, 100).size(), 5);
        EXPECT_TRUE(v.sub(10, 1).empty());
    }
    v.u16(8, "outside any scope");
    ASSERT_EQ(counts.counts().size(), 2u);
    EXPECT_STREQ(counts.counts()[0].first, "a");
    EXPECT_EQ(counts.counts()[0].second, 2u);
    EXPECT_STREQ(counts.counts()[1].first, "b");
    EXPECT_EQ(counts.total(), 3u);
}

// Stack frames: pointers of 4 or 8 bytes in a row; those past the end read
// as 0, each counted once.
TEST(LittleEndian, PointersInARow) {
    const Bytes b = Bytes().u64(0x1122334455667788ull).u64(0x99).u32(0xAABBCCDDu);
    const ByteView v(b.data(), static_cast<int64_t>(b.size()));
    struct Case {
        int64_t off;
        int width;
        size_t n;
        std::vector<uint64_t> want;
        uint64_t missing;
    };
    const Case cases[] = {
        {0, 8, 2, {0x1122334455667788ull, 0x99}, 0},
        {0, 8, 4, {0x1122334455667788ull, 0x99, 0, 0}, 2},  // the third has 4 of its 8 bytes
        {0, 4, 5, {0x55667788u, 0x11223344u, 0x99, 0, 0xAABBCCDDu}, 0},
        {12, 4, 3, {0, 0xAABBCCDDu, 0}, 1},
        {20, 4, 2, {0, 0}, 2},
        {-4, 4, 2, {0, 0x55667788u}, 1},
        {4, 8, 0, {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> got(c.n, 7);
        ReadFallbacks counts;
        {
            FallbackScope scope(&counts);
            v.ptrs(c.off, c.width, got.data(), c.n, "frame");
        }
        EXPECT_EQ(got, c.want) << c.off << " " << c.width;
        EXPECT_EQ(counts.total(), c.missing) << c.off << " " << c.width;
    }
}

TEST(Utf16ToUtf8, Conversions) {
    struct Case {
        std::vector<uint8_t> in;
        int64_t count;
        std::string out;
    } cases[] = {
        {units({0x41}), 1, "A"},
        {units({0xE9}), 1, bytes({0xC3, 0xA9})},
        {units({0x20AC}), 1, bytes({0xE2, 0x82, 0xAC})},
        {units({0xD83D, 0xDE00}), 2, bytes({0xF0, 0x9F, 0x98, 0x80})},
        // a high surrogate at the last counted position stays unpaired
        {units({0xD83D, 0xDE00}), 1, bytes({0xED, 0xA0, 0xBD})},
        {units({0xD800}), 1, bytes({0xED, 0xA0, 0x80})},
        {units({0xDC00, 0x41}), 2, bytes({0xED, 0xB0, 0x80, 0x41})},
        {units({0xD800, 0x41}), 2, bytes({0xED, 0xA0, 0x80, 0x41})},
        {units({0x41, 0x42, 0, 0x43}), 4, "AB"},
        {units({0x41}), 0, ""},
        {units({0x41}), -3, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(utf16le_to_utf8(c.in.data(), c.count), c.out);
}

TEST(Utf16Readers, FixedAndBounded) {
    const auto full = units({'a', 'b', 'c', 'd'});
    EXPECT_EQ(read_utf16le_fixed(full.data(), 8), "abcd");  // no NUL: taken whole
    EXPECT_EQ(read_utf16le_fixed(full.data(), 6), "abc");
    const auto early = units({'a', 0, 'c'});
    EXPECT_EQ(read_utf16le_fixed(early.data(), 6), "a");
    EXPECT_EQ(read_utf16le_bounded(full.data(), 7), "abc");  // odd byte count rounds down
    EXPECT_EQ(read_utf16le_bounded(full.data(), 0), "");
    EXPECT_EQ(read_utf16le_bounded(full.data(), -2), "");
}

TEST(Strip, Whitespace) {
    const std::string s = bytes({0x20, 0x61, 0x20, 0x62, 0x20, 0x0D, 0x0A});
    EXPECT_EQ(rstrip(s), bytes({0x20, 0x61, 0x20, 0x62}));
    EXPECT_EQ(strip(s), bytes({0x61, 0x20, 0x62}));
    EXPECT_EQ(rstrip(bytes({0x09, 0x20, 0x0A})), "");
    EXPECT_EQ(strip(bytes({0x09, 0x20, 0x0A})), "");
    EXPECT_EQ(strip("\v x"), "\v x");  // only space, tab, CR and LF count
}

TEST(LosslessDecode, WellFormedAndDamagedText) {
    struct Case {
        std::string in;
        std::u32string out;
    } cases[] = {
        {"plain", U"plain"},
        {bytes({0xC3, 0xA9}), U"\u00e9"},
        {bytes({0xE2, 0x82, 0xAC}), U"\u20ac"},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), U"\U0001F600"},
        // lone surrogates come back as themselves
        {bytes({0xED, 0xA0, 0x80}), std::u32string(1, 0xD800)},
        {bytes({0xED, 0xB0, 0x80, 'x'}), std::u32string{0xDC00, 'x'}},
        // other invalid bytes are escaped one by one
        {bytes({'a', 0x80, 'b'}), std::u32string{'a', 0xDC80, 'b'}},
        {bytes({0xE9, 't', 0xE9}), std::u32string{0xDCE9, 't', 0xDCE9}},
        {bytes({0xC0, 0xAF}), std::u32string{0xDCC0, 0xDCAF}},                // overlong
        {bytes({0xE0, 0x80, 0x80}), std::u32string{0xDCE0, 0xDC80, 0xDC80}},  // overlong
        {bytes({0xE2, 0x82}), std::u32string{0xDCE2, 0xDC82}},                // truncated
        {bytes({0xF4, 0x90, 0x80, 0x80}), std::u32string{0xDCF4, 0xDC90, 0xDC80, 0xDC80}},
        {bytes({0xFF}), std::u32string{0xDCFF}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_utf8_lossless(c.in), c.out);
}

// Long texts are converted in pieces; a surrogate pair across a piece
// boundary, a NUL late in the text and appending to existing text must come
// out as a unit-by-unit conversion would.
TEST(Utf16ToUtf8, LongTexts) {
    for (size_t pair_at : {4094u, 4095u, 4096u, 8191u}) {
        std::vector<uint16_t> us(9000, 'a');
        us[pair_at] = 0xD83D;
        us[pair_at + 1] = 0xDE00;
        us[100] = 0xE9;
        us[8999] = 0xD800;  // lone high surrogate at the end
        Bytes b;
        for (uint16_t u : us) b.u16(u);
        std::string expected(100, 'a');
        expected += bytes({0xC3, 0xA9});
        expected += std::string(pair_at - 101, 'a');
        expected += bytes({0xF0, 0x9F, 0x98, 0x80});
        expected += std::string(8999 - pair_at - 2, 'a');
        expected += bytes({0xED, 0xA0, 0x80});
        EXPECT_EQ(utf16le_to_utf8(b.data(), 9000), expected) << pair_at;
        std::string appended = "x";
        utf16le_append_utf8(appended, b.data(), 9000);
        EXPECT_EQ(appended, "x" + expected);
        b[2 * 5000] = b[2 * 5000 + 1] = 0;
        // the text ends at unit 5000: é and a pair before it take 1 and 2 more bytes
        const size_t len = 5000 + 1 + (pair_at < 5000 ? 2 : 0);
        EXPECT_EQ(utf16le_to_utf8(b.data(), 9000), expected.substr(0, len));
    }
}

// Runs of ASCII are converted sixteen, eight and four units at a time: a
// unit that is not plain ASCII at each position of such a run, and every
// length around the step sizes, must come out as converting one unit at a
// time does (the reference below).
TEST(Utf16ToUtf8, UnitsAtTheEdgesOfAsciiRuns) {
    auto put = [](std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    auto reference = [&](const std::vector<uint16_t>& us, size_t count) {
        std::string out;
        for (size_t i = 0; i < count && us[i] != 0; ++i) {
            const uint32_t c = us[i];
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && us[i + 1] >= 0xDC00 && us[i + 1] <= 0xDFFF) {
                put(out, 0x10000 + ((c - 0xD800) << 10) + (us[i + 1] - 0xDC00u));
                ++i;
            } else {
                put(out, c);
            }
        }
        return out;
    };
    // units whose low byte is ASCII but which are not (0x0141, 0x7F41), the
    // top ASCII unit, two-byte, NUL, lone and paired surrogates
    const std::vector<std::vector<uint16_t>> specials = {
        {0x0141}, {0x7F41}, {0x7F}, {0x80}, {0xE9}, {0x20AC}, {0}, {0xD800}, {0xDC00}, {0xD83D, 0xDE00}, {0xDBFF, 0x41},
    };
    for (size_t len = 1; len <= 40; ++len) {
        for (size_t at = 0; at < len; ++at) {
            for (const auto& special : specials) {
                std::vector<uint16_t> us(len + 2, 'a');
                for (size_t k = 0; k < len; ++k) us[k] = static_cast<uint16_t>('A' + k % 26);
                for (size_t k = 0; k < special.size() && at + k < len; ++k) us[at + k] = special[k];
                Bytes b;
                for (uint16_t u : us) b.u16(u);
                EXPECT_EQ(utf16le_to_utf8(b.data(), static_cast<int64_t>(len)), reference(us, len))
                    << "length " << len << ", unit " << std::hex << special[0] << " at " << std::dec << at;
            }
        }
    }
}
