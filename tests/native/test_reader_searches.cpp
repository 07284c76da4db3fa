// Time-stamp access and the two binary searches over a small capture.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "vantrel_reader.h"

using namespace vantrel;

namespace {

// A capture whose events carry the given time stamps. An event listed in
// `bad` gets an offset 51 bytes before the end of the file.
std::string write_capture(const std::vector<uint64_t>& stamps, const std::vector<size_t>& bad = {}) {
    std::vector<uint8_t> b(936, 0);
    const size_t events_at = b.size();
    b.resize(events_at + 52 * stamps.size());
    for (size_t i = 0; i < stamps.size(); ++i) {
        put_le(b, events_at + 52 * i + 8, 3, 4);
        put_le(b, events_at + 52 * i + 28, stamps[i], 8);
    }
    const size_t index_at = b.size();
    b.resize(index_at + 5 * stamps.size());
    const size_t tables_at = b.size();
    b.resize(tables_at + 3 * 8);  // empty process, strings and host/port tables
    const size_t end = b.size() + 51;
    b.resize(end + 60);
    for (size_t i = 0; i < stamps.size(); ++i) {
        bool is_bad = false;
        for (size_t k : bad) is_bad = is_bad || k == i;
        put_le(b, index_at + 5 * i, static_cast<uint32_t>(is_bad ? b.size() - 51 : events_at + 52 * i), 4);
    }
    std::memcpy(b.data(), "PML_", 4);
    put_le(b, 4, 9, 4);
    put_le(b, 8, 1, 4);
    put_le(b, 564, static_cast<uint32_t>(stamps.size()), 4);
    put_le(b, 576, events_at, 8);
    put_le(b, 584, index_at, 8);
    put_le(b, 592, tables_at, 8);       // process table: count 0
    put_le(b, 600, tables_at + 8, 8);   // strings table: count 0
    put_le(b, 608, tables_at + 16, 8);  // icon table
    put_le(b, 920, 936, 8);
    put_le(b, 928, tables_at + 16, 8);
    static int n = 0;
    // one file per process: ctest runs the cases of this binary side by side
    const std::string path = ::testing::TempDir() + "searches_" + std::to_string(::getpid()) + "_" +
                             std::to_string(n++) + ".pml";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return path;
}

}  // namespace

TEST(ReaderSearches, BisectOverSortedStamps) {
    VantrelReader r(write_capture({5, 7, 7, 9}));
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
    VantrelReader r(write_capture({5, 7, 7, 9}, {3}));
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
    VantrelReader empty(write_capture({}));
    EXPECT_EQ(empty.event_count(), 0u);
    EXPECT_EQ(empty.get_event_timestamp(0), 0u);
    EXPECT_EQ(empty.bisect_ge_timestamp(0, 0, 1), 0);
    EXPECT_EQ(empty.bisect_gt_timestamp(0, 0, 1), 0);

    VantrelReader r(write_capture({1, 2, 3}));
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
