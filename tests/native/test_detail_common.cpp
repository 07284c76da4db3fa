// The detail frame: bounded reader, JSON builder, PML strings and the time,
// tick and number texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pml_detail_common.h"
#include "test_bytes.h"

using namespace vantrel;

namespace {

// Nine bytes, 1 to 9: u8, u16 and u32 consume seven of them, and skip(1) plus u64 consumes all
// nine, so both cursors can be checked against exact ends.
const std::vector<uint8_t> SEQ = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

}  // namespace

// Values come back little-endian: after u8 takes 0x01, u16 reads bytes 02 03 as 0x0302 and leaves
// pos at 3.
TEST(DetailReader, ReadsLittleEndianAndAdvances) {
    ExactBytes b(SEQ);
    DetailReader r(b.data(), b.size());
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.u16(), 0x0302);
    EXPECT_EQ(r.u32(), 0x07060504u);
    EXPECT_EQ(r.pos, 7);
    DetailReader r2(b.data(), b.size());
    r2.skip(1);
    EXPECT_EQ(r2.u64(), 0x0908070605040302ull);
    EXPECT_EQ(r2.pos, 9);
    EXPECT_EQ(r2.remaining(), 0);
}

TEST(DetailReader, ReadThatDoesNotFitGivesZeroAndStays) {
    // For each width, a range one byte too short: 0 back, cursor unmoved.
    for (int width : {1, 2, 4, 8}) {
        // Each buffer holds start + width - 1 bytes, so after skip(start) exactly width - 1
        // remain; for width 4 and start 2 that is 5 bytes with 3 left.
        for (int start = 0; start < 3; ++start) {
            // Filling with 0xFF makes any partial read show up as a nonzero value.
            ExactBytes b(std::vector<uint8_t>(static_cast<size_t>(start + width - 1), 0xFF));
            DetailReader r(b.data(), b.size());
            r.skip(start);
            // Starting at 1 means a width the switch fails to read also fails the zero check.
            uint64_t v = 1;
            switch (width) {
                case 1: v = r.u8(); break;
                case 2: v = r.u16(); break;
                case 4: v = r.u32(); break;
                case 8: v = r.u64(); break;
            }
            EXPECT_EQ(v, 0u) << "width " << width << " start " << start;
            EXPECT_EQ(r.pos, start) << "width " << width << " start " << start;
        }
    }
}

// With six bytes and the cursor at 4, a u32 does not fit and leaves pos at 4, while the u16 that
// follows reads 34 12 as 0x1234 and ends at 6; skip(10) then stops at the end.
TEST(DetailReader, SizeSixAtFour) {
    ExactBytes b({0, 0, 0, 0, 0x34, 0x12});
    DetailReader r(b.data(), b.size());
    r.skip(4);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.pos, 4);
    EXPECT_EQ(r.u16(), 0x1234);
    r.skip(10);
    EXPECT_EQ(r.pos, 6);
    // At the end, has(0) still holds but has(1) does not.
    EXPECT_FALSE(r.has(1));
    EXPECT_TRUE(r.has(0));
}

TEST(DetailReader, SkipClampsAndNeverMovesBackwards) {
    ExactBytes b(SEQ);
    DetailReader r(b.data(), b.size());
    r.skip(3);
    r.skip(-5);  // would otherwise let the next read land before the range
    EXPECT_EQ(r.pos, 3);
    // A skip of 2^40 clamps to the size, 9, and a read at the end returns 0.
    r.skip(int64_t{1} << 40);
    EXPECT_EQ(r.pos, 9);
    EXPECT_EQ(r.u8(), 0);
}

// A null pointer with a size of 0 or below is taken as size 0, so every read returns 0 and skip
// stays at 0.
TEST(DetailReader, EmptyAndNegativeSizesReadNothing) {
    for (int size : {0, -4}) {
        DetailReader r(nullptr, size);
        EXPECT_EQ(r.size, 0);
        EXPECT_EQ(r.u8(), 0);
        EXPECT_EQ(r.u64(), 0u);
        r.skip(4);
        EXPECT_EQ(r.pos, 0);
    }
}

// read_path_info takes a little-endian u16 (05 80 gives 0x8005). The eight 0xFF/0xFE bytes that
// follow read as the signed value -2.
TEST(DetailReader, SignedAndPathInfo) {
    ExactBytes b({0x05, 0x80, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    DetailReader r(b.data(), b.size());
    uint16_t info = 0;
    r.read_path_info(info);
    EXPECT_EQ(info, 0x8005);
    EXPECT_EQ(r.i64(), -2);
}

TEST(JsonBuilder, EmptyBuildsBraces) { EXPECT_EQ(JsonBuilder().build(), "{}"); }

// Only add_uint writes a bare number. Hex, bool, dec and dec_signed values are quoted strings: hex
// is lowercase with no padding (0 gives "0x0"), bools are "True"/"False", and pairs are joined by
// ", ".
TEST(JsonBuilder, ValueFormsAndSeparators) {
    JsonBuilder jb;
    jb.add_str("Name", "x");
    jb.add_uint("Count", 18446744073709551615ull);
    jb.add_hex("Base", 0);
    jb.add_hex("Mask", 0xABCDEF);
    jb.add_bool_str("On", true);
    jb.add_bool_str("Off", false);
    jb.add_dec("Size", 4096);
    jb.add_dec_signed("Offset", -12);
    EXPECT_EQ(jb.count, 8);
    EXPECT_EQ(jb.build(),
              "{\"Name\": \"x\", \"Count\": 18446744073709551615, \"Base\": \"0x0\", "
              "\"Mask\": \"0xabcdef\", \"On\": \"True\", \"Off\": \"False\", "
              "\"Size\": \"4096\", \"Offset\": \"-12\"}");
}

TEST(JsonBuilder, EscapesValuesByteByByte) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\"b", "a\\\"b"},
        {"C:\\Windows", "C:\\\\Windows"},
        {"\t\n\r", "\\t\\n\\r"},
        {"\x01", "\\u0001"},
        {"\x08\x0c", "\\u0008\\u000c"},  // backspace and form feed take the long form
        {"\x1b", "\\u001b"},
        {"\x1f", "\\u001f"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\x7f", "\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes through
        {"\xff\x80", "\xff\x80"},        // so do bytes that are not UTF-8
        {"\"\x01\\\t", "\\\"\\u0001\\\\\\t"},
    };
    for (const Case& c : cases) {
        JsonBuilder jb;
        jb.add_str("k", c.in);
        EXPECT_EQ(jb.build(), "{\"k\": \"" + c.out + "\"}") << c.out;
    }
}

TEST(JsonBuilder, EscapesKeysLikeValues) {
    // Keys can come from the capture (network options): a quote or backslash
    // left raw would end the key early and let the capture inject pairs.
    JsonBuilder jb;
    // The key holds quotes, a comma and a trailing backslash; escaped, it stays one key.
    jb.add_uint("a\", \"b\": \"c\\", 1);
    jb.add_str("\t\x02", "v");
    EXPECT_EQ(jb.build(), "{\"a\\\", \\\"b\\\": \\\"c\\\\\": 1, \"\\t\\u0002\": \"v\"}");
}

// Values are checked eight bytes at a time and their last bytes by the word
// that ends them; keys of up to 64 bytes eight at a time where they are
// copied. Each byte that needs escaping (and some that do not) at every
// position of texts around those sizes must come out as escaping byte by
// byte does (the reference below).
TEST(JsonBuilder, EscapesAtEveryPositionOfWords) {
    // The reference escapes byte by byte and is the expected output for every text below.
    const auto reference = json_escaped_reference;
    const char bytes[] = {'"', '\\', '\n', '\x01', '\x1f', '\0', ' ', '!', '#', '[', ']', '\x7f', '\x80', '\xff'};
    // Lengths up to 70 cross every 8-byte word boundary and go past the 64-byte key size.
    for (size_t len = 1; len <= 70; ++len) {
        for (size_t at = 0; at < len; ++at) {
            for (const char b : bytes) {
                std::string text(len, 'x');
                // Letters fill the rest, so the one byte placed at `at` is the only one that can
                // need escaping.
                for (size_t k = 0; k < len; ++k) text[k] = static_cast<char>('a' + k % 26);
                text[at] = b;
                JsonBuilder jb;
                // The same text serves as both key and value, so both escaping paths are compared
                // against the reference.
                jb.add_str(text, text);
                jb.add_uint(text, 1);
                const std::string e = reference(text);
                EXPECT_EQ(jb.build(), "{\"" + e + "\": \"" + e + "\", \"" + e + "\": 1}")
                    << "length " << len << ", byte " << int(static_cast<unsigned char>(b)) << " at " << at;
            }
        }
    }
}

// The body spans offset to offset + count units (1 byte for ASCII, 2 for UTF-16). If it does not
// fit within max_bytes, or offset or count is out of range, the result is empty. Trailing NULs are
// dropped, while inner ones are kept.
TEST(ReadPmlString, Cases) {
    const std::vector<uint8_t> ascii = {'a', 'b', 0, 0};
    const std::vector<uint8_t> inner = {'a', 0, 'b', 0};
    const std::vector<uint8_t> zeros = {0, 0, 0};
    // "Aé€" then a NUL unit, UTF-16LE.
    const std::vector<uint8_t> wide = {0x41, 0, 0xE9, 0, 0xAC, 0x20, 0, 0};
    struct Case {
        const std::vector<uint8_t>* bytes;
        int64_t offset, max_bytes;
        bool is_ascii;
        int64_t count;
        std::string want;
    };
    const Case cases[] = {
        {&ascii, 0, 4, true, 4, "ab"},
        {&ascii, 0, 4, true, 2, "ab"},
        {&ascii, 1, 4, true, 3, "b"},
        {&ascii, 1, 4, true, 4, ""},  // body ends one byte past max_bytes
        {&inner, 0, 4, true, 4, std::string("a\0b", 3)},
        {&zeros, 0, 3, true, 3, ""},
        {&ascii, 0, 4, true, 0, ""},
        {&ascii, 0, 4, true, -1, ""},
        {&ascii, -1, 4, true, 1, ""},
        {&ascii, 5, 4, true, 1, ""},
        {&wide, 0, 8, false, 4, "A\xc3\xa9\xe2\x82\xac"},
        {&wide, 0, 8, false, 3, "A\xc3\xa9\xe2\x82\xac"},
        {&wide, 2, 8, false, 3, "\xc3\xa9\xe2\x82\xac"},
        {&wide, 2, 8, false, 4, ""},
        {&wide, 0, 7, false, 4, ""},
        {&wide, 6, 8, false, 1, ""},
    };
    for (const Case& c : cases) {
        ExactBytes b(*c.bytes);
        EXPECT_EQ(read_pml_string(b.data(), c.offset, c.max_bytes, c.is_ascii, c.count), c.want)
            << "offset " << c.offset << " count " << c.count << " ascii " << c.is_ascii;
    }
}

TEST(TimeTexts, FiletimeLocal) {
    // EPOCH is the Unix epoch in 100 ns FILETIME ticks, and SEC is the number of ticks per second.
    constexpr uint64_t EPOCH = 116444736000000000ull;
    constexpr uint64_t SEC = 10000000ull;
    struct Case {
        uint64_t ft;
        int tz;
        bool allow_epoch;
        const char* want;
    };
    // tz is in seconds added to the time. A value of 0 gives "n/a" unless allow_epoch is set.
    // Month, day and hour have no leading zero, and midnight reads 12 AM.
    const Case cases[] = {
        {EPOCH, 0, false, "1/1/1970 12:00:00 AM"},
        {EPOCH, 3600, false, "1/1/1970 1:00:00 AM"},
        {0, 0, false, "n/a"},
        {0, 3600, false, "n/a"},
        {0, 0, true, "1/1/1601 12:00:00 AM"},
        {EPOCH - 1, 0, false, "12/31/1969 11:59:59 PM"},  // negative remainder
        {EPOCH, -1, false, "12/31/1969 11:59:59 PM"},
        {EPOCH - 365 * 86400 * SEC, 0, false, "1/1/1969 12:00:00 AM"},
        {EPOCH + 43200 * SEC, 0, false, "1/1/1970 12:00:00 PM"},
        {EPOCH + 43200 * SEC - 1, 0, false, "1/1/1970 11:59:59 AM"},
        {125963031070000000ull, 0, false, "2/29/2000 1:05:07 PM"},
        {132000000000000000ull, -18000, false, "4/17/2019 1:40:00 PM"},
        {UINT64_MAX, 0, false, "12/31/1600 11:59:59 PM"},  // wraps to before the epoch
    };
    for (const Case& c : cases) EXPECT_EQ(format_filetime_local(c.ft, c.tz, c.allow_epoch), c.want) << c.ft;
}

// Ticks are 100 ns units, printed with seven decimal places, so 12345678 gives 1.2345678. The
// profiling form adds " seconds".
TEST(TimeTexts, Ticks) {
    EXPECT_EQ(format_cpu_ticks(12345678), "1.2345678");
    EXPECT_EQ(format_cpu_ticks(5), "0.0000005");
    EXPECT_EQ(format_cpu_ticks(0), "0.0000000");
    EXPECT_EQ(format_cpu_ticks(UINT64_MAX), "1844674407370.9551615");
    EXPECT_EQ(format_profiling_ticks(10000000), "1.0000000 seconds");
}

// format_decimal_signed prints INT64_MIN in full, and format_hex uses lowercase with no padding.
TEST(NumberTexts, DecimalAndHex) {
    EXPECT_EQ(format_decimal(0), "0");
    EXPECT_EQ(format_decimal(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(format_decimal_signed(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(format_hex(0), "0x0");
    EXPECT_EQ(format_hex(UINT64_MAX), "0xffffffffffffffff");
}
