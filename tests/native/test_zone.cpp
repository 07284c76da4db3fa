// Named time zones: offsets by instant, wall times read back, time stamp
// texts across a change, refused tables.
#include <limits>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_zone.h"

using namespace vantrel;

namespace {

// A zone at +1 h that moves to +2 h at 2024-03-31T01:00Z and back at
// 2024-10-27T01:00Z (the rules of central Europe that year).
constexpr int64_t SPRING = 1711846800;  // 2024-03-31T01:00:00Z
constexpr int64_t AUTUMN = 1729990800;  // 2024-10-27T01:00:00Z

int central() { return pml_zone::register_zone({{0, 3600}, {SPRING, 7200}, {AUTUMN, 3600}}); }

uint64_t filetime_of(int64_t unix_seconds) {
    return static_cast<uint64_t>(pml_fmt::EPOCH_AS_FILETIME + unix_seconds * pml_fmt::TICKS_PER_SECOND);
}

int64_t utc_of(int code, int64_t local) {
    int64_t utc = 0;
    EXPECT_TRUE(pml_zone::utc_from_local(code, local, utc));
    return utc;
}

}  // namespace

TEST(Zone, OffsetsByInstant) {
    const int z = central();
    EXPECT_EQ(z, central());  // the same table, the same code
    // every int that is not a registered zone is a fixed offset, whatever its size
    EXPECT_EQ(pml_zone::offset_at(86401, SPRING), 86401);
    EXPECT_EQ(pml_zone::offset_at(z + 1, SPRING), z + 1);
    EXPECT_EQ(pml_zone::offset_at(std::numeric_limits<int>::min(), SPRING), std::numeric_limits<int>::min());
    EXPECT_EQ(pml_zone::offset_at(z, -1000), 3600);  // before the first entry
    EXPECT_EQ(pml_zone::offset_at(z, SPRING - 1), 3600);
    EXPECT_EQ(pml_zone::offset_at(z, SPRING), 7200);
    EXPECT_EQ(pml_zone::offset_at(z, AUTUMN - 1), 7200);
    EXPECT_EQ(pml_zone::offset_at(z, AUTUMN), 3600);
    EXPECT_EQ(pml_zone::offset_at(-18000, AUTUMN), -18000);  // fixed offsets are themselves
    const pml_zone::Span s = pml_zone::span_at(z, SPRING + 5);
    EXPECT_EQ(s.offset, 7200);
    EXPECT_EQ(s.from, SPRING);
    EXPECT_EQ(s.until, AUTUMN);
}

TEST(Zone, WallTimesReadBack) {
    const int z = central();
    // spring: 02:00-03:00 local does not exist; read with the offset before
    EXPECT_EQ(utc_of(z, SPRING + 3600 - 1), SPRING - 1);        // 01:59:59 local
    EXPECT_EQ(utc_of(z, SPRING + 3600 + 1800), SPRING + 1800);  // 02:30 -> shown as 03:30
    EXPECT_EQ(utc_of(z, SPRING + 7200), SPRING);                // 03:00 local
    // autumn: 02:00-03:00 local shows twice; the first showing
    EXPECT_EQ(utc_of(z, AUTUMN + 3600), AUTUMN - 3600);   // 02:00 local, first
    EXPECT_EQ(utc_of(z, AUTUMN + 7200 - 1), AUTUMN - 1);  // 02:59:59, first
    EXPECT_EQ(utc_of(z, AUTUMN + 7200), AUTUMN + 3600);   // 03:00 local
    EXPECT_EQ(pml_pre::convert_timestamp_to_filetime("2024-10-27T02:30:00", z), filetime_of(AUTUMN - 1800));
}

TEST(Zone, TimeStampTextsAcrossAChange) {
    const int z = central();
    EXPECT_EQ(pml_fmt::format_timestamp(filetime_of(AUTUMN - 1), z), "2024-10-27T02:59:59.0000000");
    EXPECT_EQ(pml_fmt::format_timestamp(filetime_of(AUTUMN), z), "2024-10-27T02:00:00.0000000");
    // the writer of many stamps follows the change both ways
    pml_fmt::TimestampWriter w(z);
    char b[pml_fmt::TIMESTAMP_TEXT_MAX];
    const int64_t at[] = {AUTUMN - 1, AUTUMN, AUTUMN - 1, SPRING - 1, SPRING};
    const char* want[] = {"2024-10-27T02:59:59.0000000", "2024-10-27T02:00:00.0000000", "2024-10-27T02:59:59.0000000",
                          "2024-03-31T01:59:59.0000000", "2024-03-31T03:00:00.0000000"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(std::string(b, w.write(b, filetime_of(at[i]))), want[i]);
    EXPECT_EQ(std::string(b, pml_fmt::write_utc_offset(b, -19800)), "-05:30");
    EXPECT_EQ(std::string(b, pml_fmt::write_utc_offset(b, 3661)), "+01:01:01");
}

TEST(Zone, BadTablesAreRefused) {
    EXPECT_THROW(pml_zone::register_zone({}), std::invalid_argument);
    EXPECT_THROW(pml_zone::register_zone({{0, 90000}}), std::invalid_argument);
    EXPECT_THROW(pml_zone::register_zone({{0, 0}, {100, 3600}, {100, 0}}), std::invalid_argument);
    EXPECT_THROW(pml_zone::register_zone({{0, 7200}, {100, 0}, {200, -3600}}), std::invalid_argument);
    const int unregistered = std::numeric_limits<int>::min() + 4000;  // no zone under that code
    EXPECT_EQ(pml_zone::offset_at(unregistered, 0), unregistered);
}
