// Header field formatters and the system-details texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "pml_consts.h"
#include "pml_format.h"

using namespace vantrel;

using namespace pml_fmt;

namespace {

// FILETIME of the Unix epoch, and ticks per second (1,234,567 ticks print as 0.1234567).
const uint64_t EPOCH = static_cast<uint64_t>(EPOCH_AS_FILETIME);
const uint64_t TPS = static_cast<uint64_t>(TICKS_PER_SECOND);

// "TCP", "UDP", or no protocol for a null or empty text.
NetProtocol protocol_of(const std::string* text) {
    // A null or empty text means no protocol; any text other than "TCP" counts as UDP.
    if (text == nullptr || text->empty()) return NetProtocol::NONE;
    return *text == "TCP" ? NetProtocol::TCP : NetProtocol::UDP;
}

}  // namespace

TEST(FormatEventClass, NamesAndNumbers) {
    // Classes 0 to 5 have names; anything else, up to UINT32_MAX, is printed in decimal.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "Unknown"}, {1, "Process"}, {2, "Registry"}, {3, "File System"},         {4, "Profiling"},
        {5, "Network"}, {6, "6"},       {7, "7"},        {UINT32_MAX, "4294967295"},
    };
    for (const auto& [cls, text] : cases) EXPECT_EQ(format_event_class(cls), text) << cls;
}

TEST(FormatOperation, SubOperationsProtocolsAndFallbacks) {
    const std::string tcp = "TCP", udp = "UDP", none;
    // sub is the detail's sub-operation byte, -1 when absent; has_sub says whether the operation
    // looks it up at all, so with false the byte is ignored.
    struct Case {
        uint32_t cls;
        uint16_t op;
        int sub;
        bool has_sub;
        const std::string* proto;
        const char* expected;
    };
    // A sub-operation beyond the table gives "<Unknown>", while 0 or -1 without an entry keep the
    // base name; network names get the protocol and a space in front, and unknown codes give
    // "<Unknown: N>".
    const Case cases[] = {
        {3, 25, 4, true, nullptr, "QueryBasicInformationFile"},
        {3, 25, 200, true, nullptr, "<Unknown>"},
        {3, 25, 0, true, nullptr, "QueryInformationFile"},   // no entry for 0
        {3, 25, -1, true, nullptr, "QueryInformationFile"},  // no detail byte
        {3, 47, 0, true, nullptr, "StartDevice"},            // 0 has an entry here
        {3, 47, 14, true, nullptr, "<Unknown>"},
        {3, 23, 5, false, nullptr, "ReadFile"},
        {3, 26, 200, false, nullptr, "SetInformationFile"},
        {5, 2, -1, false, &tcp, "TCP Send"},
        {5, 2, -1, false, &none, "Send"},
        {5, 9, -1, false, &udp, "UDP TCPCopy"},
        {5, 0, -1, false, nullptr, "Unknown"},  // a stored name, not a fallback
        {5, 12, -1, false, &tcp, "TCP <Unknown: 12>"},
        {1, 99, -1, false, nullptr, "<Unknown: 99>"},
        {0, 0, -1, false, nullptr, "<Unknown: 0>"},
        {7, 65535, -1, false, nullptr, "<Unknown: 65535>"},
        {2, 19, -1, false, nullptr, "RegRestorekey"},
    };
    for (const Case& c : cases) {
        // Tags every failure in the loop with class, operation and sub-operation.
        SCOPED_TRACE(testing::Message() << c.cls << "/" << c.op << "/" << c.sub);
        EXPECT_EQ(format_operation(c.cls, c.op, c.sub, c.has_sub, protocol_of(c.proto)), c.expected);
    }
}

TEST(FormatResult, NameOrHex) {
    // Known codes give names, 0x103 gives an empty text, and other codes give uppercase hex
    // without padding: "0x10", not "0x00000010".
    const std::pair<uint32_t, const char*> cases[] = {
        {0x00000000, "SUCCESS"}, {0xC0000022, "ACCESS DENIED"}, {0x00000103, ""}, {0xC0000099, "0xC0000099"},
        {0x10, "0x10"},          {0xFFFFFFFF, "0xFFFFFFFF"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(format_result(code), text) << std::hex << code;
}

TEST(FormatDuration, SecondsOrEmptyWhenPending) {
    struct Case {
        uint64_t ticks;
        uint32_t result;
        const char* expected;
    };
    // Ticks over 10,000,000 with seven decimals; a 0x103 result gives an empty text whatever the
    // ticks. UINT64_MAX shows the double rounding, since the exact value would end in .9551615.
    const Case cases[] = {
        {1234567, 0, "0.1234567"},
        {0, 0, "0.0000000"},
        {25000000, 0, "2.5000000"},
        {1234567, 0xC0000099, "0.1234567"},  // unnamed result still has a duration
        {UINT64_MAX, 0, "1844674407370.9550781"},
        {0, 0x00000103, ""},
        {1234567, 0x00000103, ""},
        {UINT64_MAX, 0x00000103, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(format_duration(c.ticks, c.result), c.expected) << c.ticks;
}

TEST(FormatTimestamp, Examples) {
    struct Case {
        uint64_t filetime;
        int offset;
        const char* expected;
    };
    // Values up to the epoch are printed as their raw decimal with no offset applied. After it,
    // the offset in seconds is added before the calendar split, so it can move a time before 1970
    // or into the next day: 2022-12-31T23:30 UTC plus 1800 becomes 2023-01-01.
    const Case cases[] = {
        {133000000001234567ULL, 0, "2022-06-18T04:26:40.1234567"},
        {133000000001234567ULL, 3600, "2022-06-18T05:26:40.1234567"},
        {0, 0, "0"},
        {EPOCH, 0, "116444736000000000"},
        {EPOCH, 3600, "116444736000000000"},  // no offset on the raw form
        {EPOCH + 1, 0, "1970-01-01T00:00:00.0000001"},
        {EPOCH + 1, -3600, "1969-12-31T23:00:00.0000001"},
        {EPOCH + 1, -58060800, "1968-02-29T00:00:00.0000001"},
        {EPOCH + 1, INT_MIN, "1901-12-13T20:45:52.0000001"},
        {125962992000000000ULL, 0, "2000-02-29T12:00:00.0000000"},
        {157520159990000000ULL, 0, "2100-02-28T23:59:59.0000000"},
        {157520159990000000ULL, 1, "2100-03-01T00:00:00.0000000"},  // 2100 is no leap year
        {133170030000000000ULL, 1800, "2023-01-01T00:00:00.0000000"},
        {UINT64_MAX, 0, "60056-05-28T05:36:10.9551615"},
        {UINT64_MAX, INT_MAX, "60124-06-16T08:50:17.9551615"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_timestamp(c.filetime, c.offset), c.expected) << c.filetime << " " << c.offset;
}

// Sweeps the whole range of inputs against the C library's UTC conversion.
TEST(FormatTimestamp, AgreesWithUtcCalendar) {
    // Reference text from gmtime_r for whole seconds since 1970, plus a seven-digit tick fraction.
    auto reference = [](int64_t secs, uint64_t fraction) {
        const time_t tt = static_cast<time_t>(secs);
        struct tm tm {};
        if (gmtime_r(&tt, &tm) == nullptr) return std::string("gmtime failed");
        char buf[80];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07llu", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long long>(fraction));
        return std::string(buf);
    };
    // Largest whole second after the epoch whose FILETIME still fits in 64 bits.
    const uint64_t max_secs = (UINT64_MAX - EPOCH) / TPS;
    int checked = 0;
    // Steps of 77,777,777 seconds, about 2.5 years, cover the range in about 23,500 samples.
    for (uint64_t s = 1; s <= max_secs; s += 77777777ULL, ++checked) {
        // Adds s % 1000000 ticks, always under one second, so the fraction varies as well.
        const uint64_t ft = EPOCH + s * TPS + s % 1000000;
        ASSERT_EQ(format_timestamp(ft, 0), reference(static_cast<int64_t>(s), ft % TPS)) << ft;
    }
    // Offsets span the whole int range. EPOCH + 9 is 9 ticks past 1970, so the offset alone sets
    // the calendar time and the reference is gmtime of off.
    for (int64_t off = INT_MIN; off <= INT_MAX; off += 3333331, ++checked) {
        const int offset = static_cast<int>(off);
        ASSERT_EQ(format_timestamp(EPOCH + 9, offset), reference(off, 9)) << off;
    }
    // Guards against the loops running too few times to mean anything.
    EXPECT_GT(checked, 1000);
}

TEST(FormatAuthId, HighColonLow) {
    // High and low 32 bits, each as eight lowercase hex digits.
    const std::pair<uint64_t, const char*> cases[] = {
        {0x3E7, "00000000:000003e7"},
        {0, "00000000:00000000"},
        {0x123456789ABCDEF0ULL, "12345678:9abcdef0"},
        {UINT64_MAX, "ffffffff:ffffffff"},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(format_auth_id(id), text);
}

TEST(SystemDetails, OperatingSystemText) {
    struct Case {
        uint32_t major, minor, build, rev;
        const char* service_pack;
        const char* expected;
    };
    // 10.0 is "Windows 11" from build 22000 on. 6.0 to 6.3 and 10.0 have names, and other versions
    // print as major.minor. A non-empty service pack follows a comma, and the build prints as
    // build.revision.
    const Case cases[] = {
        {10, 0, 19045, 2965, "", "Windows 10 (build 19045.2965)"},
        {6, 1, 7601, 24214, "Service Pack 1", "Windows 7, Service Pack 1 (build 7601.24214)"},
        {10, 0, 21999, 0, "", "Windows 10 (build 21999.0)"},
        {10, 0, 22000, 1, "", "Windows 11 (build 22000.1)"},
        {10, 0, UINT32_MAX, 0, "", "Windows 11 (build 4294967295.0)"},
        {6, 0, 6002, 0, "", "Windows Vista (build 6002.0)"},
        {6, 2, 9200, 0, "", "Windows 8 (build 9200.0)"},
        {6, 3, 9600, 0, "", "Windows 8.1 (build 9600.0)"},
        {6, 4, 1, 2, "", "Windows 6.4 (build 1.2)"},
        {10, 1, 22000, 0, "", "Windows 10.1 (build 22000.0)"},
        {5, 1, 2600, 0, "Service Pack 3", "Windows 5.1, Service Pack 3 (build 2600.0)"},
        {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, "",
         "Windows 4294967295.4294967295 (build 4294967295.4294967295)"},
    };
    for (const Case& c : cases) {
        PmlHeader h;
        h.windows_major_number = c.major;
        h.windows_minor_number = c.minor;
        h.windows_build_number = c.build;
        h.windows_build_number_after_decimal = c.rev;
        h.service_pack_name = c.service_pack;
        EXPECT_EQ(format_os_text(h), c.expected);
    }
}

TEST(SystemDetails, MemoryText) {
    const uint64_t GIB = 1ULL << 30;
    // Bytes over 2^30, cut to two decimals, then printed with two significant digits: 15.99 rounds
    // to "16", 7.88 to "7.9", and 128 to "1.3e+02".
    const std::pair<uint64_t, const char*> cases[] = {
        {8 * GIB, "8 GB"},
        {17169131765ULL, "16 GB"},  // 15.99 GiB
        {8461085573ULL, "7.9 GB"},  // 7.88 GiB
        {GIB / 2, "0.5 GB"},
        {128 * GIB, "1.3e+02 GB"},
        {0, "0 GB"},
        {13255342817ULL, "12 GB"},   // 12.345 GiB, cut to 12.34
        {1069446856ULL, "0.99 GB"},  // 0.996 GiB: cut, not rounded up to 1
        {1, "0 GB"},                 // far below a hundredth
        {UINT64_MAX, "1.7e+10 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_memory_text(bytes), text) << bytes;
}

// The digit-by-digit forms must agree with the printf forms they replace.
TEST(FormatFastPaths, AgreeWithPrintf) {
    uint64_t x = 88172645463325252ull;
    // xorshift64 with shifts 13, 7 and 17 and a fixed seed, so the inputs repeat on every run.
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    char buf[64];
    for (int i = 0; i < 200000; ++i) {
        const uint64_t r = next();
        // Every third value is the full 64-bit number; the others are taken under 10^11 ticks or
        // under 2^29 seconds of ticks.
        const uint64_t ticks = (i % 3 == 0) ? r : (i % 3 == 1) ? r % 100000000000ull : r % ((1ull << 29) * 10000000ull);
        // The duration must equal printf's %.7f of the tick count as a double over 10^7.
        std::snprintf(buf, sizeof buf, "%.7f", static_cast<double>(ticks) / 10000000.0);
        ASSERT_EQ(pml_fmt::format_duration(ticks, 0), buf) << ticks;
        std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<unsigned>(r >> 32), static_cast<unsigned>(r));
        ASSERT_EQ(pml_fmt::format_auth_id(r), buf);
    }
}

// The writer that keeps the last day and second must give what the general
// form gives, across seconds, days, years, the epoch and far-off years.
TEST(FormatFastPaths, TimestampWriterAgreesWithTheGeneralForm) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    // Offsets include -86399, just under one day, and INT_MAX.
    for (const int tz : {0, 3600, -18000, 19800, -86399, 2147483647}) {
        // One writer per offset serves the whole sequence, so its kept day and second carry over
        // between calls and are checked after every jump.
        TimestampWriter writer(tz);
        // Starts five seconds before the epoch, where the raw-number form applies.
        uint64_t ft = EPOCH - 5 * TPS;
        char buf[TIMESTAMP_TEXT_MAX];
        for (int i = 0; i < 100000; ++i) {
            const uint64_t r = next();
            switch (r % 8) {
                case 0: ft = r; break;                                         // anywhere
                case 1: ft = EPOCH - 3 + r % 7; break;                         // around the epoch
                case 2: ft += TPS * 86400 * (r % 3); break;                    // next days
                case 3: ft = 2650467744000000000ull + r % (400 * TPS); break;  // into year 10000
                default: ft += r % (TPS / 4); break;                           // mostly the same second
            }
            const std::string want = format_timestamp(ft, tz);
            // write fills buf and returns the length of the text it wrote.
            ASSERT_EQ(std::string(buf, writer.write(buf, ft)), want) << ft << " tz " << tz;
        }
    }
}
