// Time-stamp access and the two binary searches over small captures written
// by tests/native/make_fixtures.py: file-system events carrying only their
// time stamps, one capture with its last event's offset 51 bytes before the
// end of the file.
#include <gtest/gtest.h>

#include <cstdint>

#include "test_fixtures.h"
#include "vantrel_reader.h"

using namespace vantrel;

TEST(ReaderSearches, BisectOverSortedStamps) {
    VantrelReader r(fixture_path("stamps_sorted.pml"));
    struct Case {
        uint64_t target;
        int64_t ge, gt;
    } cases[] = {{7, 1, 3}, {10, 4, 4}, {0, 0, 0}, {5, 0, 1}, {9, 3, 4}, {8, 3, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(r.bisect_ge_timestamp(0, 4, c.target), c.ge) << c.target;
        EXPECT_EQ(r.bisect_gt_timestamp(0, 4, c.target), c.gt) << c.target;
    }
    EXPECT_EQ(r.bisect_ge_timestamp(2, 3, 0), 2);  // stays inside [lo, hi)
    EXPECT_EQ(r.bisect_gt_timestamp(0, 2, 100), 2);
}

TEST(ReaderSearches, TimestampAccessAndBounds) {
    VantrelReader r(fixture_path("stamps_last_unreadable.pml"));
    EXPECT_EQ(r.get_event_timestamp(0), 5u);
    EXPECT_EQ(r.get_event_timestamp(2), 7u);
    EXPECT_EQ(r.get_event_timestamp(3), 0u);  // header runs past the end of the file
    EXPECT_EQ(r.get_event_timestamp(-1), 0u);
    EXPECT_EQ(r.get_event_timestamp(4), 0u);
    // the unreadable last event counts as earlier than any target
    EXPECT_EQ(r.bisect_ge_timestamp(0, 4, 8), 4);
    EXPECT_EQ(r.bisect_gt_timestamp(0, 4, 0), 0);
}

TEST(ReaderSearches, EmptyAndClosed) {
    VantrelReader empty(fixture_path("stamps_empty.pml"));
    EXPECT_EQ(empty.event_count(), 0u);
    EXPECT_EQ(empty.get_event_timestamp(0), 0u);
    EXPECT_EQ(empty.bisect_ge_timestamp(0, 0, 1), 0);
    EXPECT_EQ(empty.bisect_gt_timestamp(0, 0, 1), 0);

    VantrelReader r(fixture_path("stamps_three.pml"));
    r.close();
    r.close();
    EXPECT_EQ(r.event_count(), 0u);
    EXPECT_EQ(r.process_count(), 0u);
    EXPECT_FALSE(r.is_64bit());
    EXPECT_EQ(r.pvoid_size(), 0);
    EXPECT_TRUE(r.process_table().empty());
    EXPECT_TRUE(r.system_details().empty());
    EXPECT_EQ(r.bisect_ge_timestamp(3, 9, 2), 3);
    EXPECT_EQ(r.get_event_timestamp(0), 0u);
}
