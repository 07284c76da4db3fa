// Giving mapped pages back (PmlReader::release, PagesBehind): which pages
// leave the process (the reader maps the file by pages, so each page is seen
// on its own), that the bytes read afterwards are the file's, and that a
// capture cut short while open is still reported after its pages went.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "pml_reader.h"
#include "test_fixtures.h"

using namespace vantrel;

namespace {

std::vector<char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A private copy of the large fixture, removed at the end of the test.
class CaptureCopy {
public:
    CaptureCopy() : bytes_(file_bytes(fixture_path("filter_large.pml"))) {
        path_ = ::testing::TempDir() + "pages_behind_" + std::to_string(::getpid()) + ".pml";
        write_file(path_, bytes_);
    }
    ~CaptureCopy() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    const std::vector<char>& bytes() const { return bytes_; }

private:
    std::string path_;
    std::vector<char> bytes_;
};

// Whether each page of [data, data + size) is in the process's page tables
// (bit 63 of its /proc/self/pagemap entry), read without touching the pages.
std::vector<bool> present_pages(const uint8_t* data, int64_t size) {
    const int64_t page = PmlReader::page_size();
    const int64_t pages = (size + page - 1) / page;
    std::vector<uint64_t> entries(static_cast<size_t>(pages));
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(data) / static_cast<uintptr_t>(page) * 8);
    const ssize_t want = static_cast<ssize_t>(entries.size() * 8);
    EXPECT_EQ(::pread(fd, entries.data(), static_cast<size_t>(want), at), want);
    ::close(fd);
    std::vector<bool> present;
    for (const uint64_t e : entries) present.push_back(((e >> 63) & 1) != 0);
    return present;
}

// Reads every page of the mapping; the sum keeps the reads.
uint64_t touch_all(const uint8_t* data, int64_t size) {
    uint64_t sum = 0;
    for (int64_t at = 0; at < size; at += PmlReader::page_size()) sum += static_cast<const volatile uint8_t*>(data)[at];
    return sum;
}

}  // namespace

TEST(PagesBehind, ReleaseGivesBackTheWholePagesInsideTheRange) {
    CaptureCopy copy;
    PmlReader reader(copy.path());
    const uint8_t* data = reader.mmap_data();
    const int64_t size = reader.mmap_size();
    const int64_t page = PmlReader::page_size();
    const int64_t pages = (size + page - 1) / page;
    ASSERT_NE(size % page, 0) << "the fixture should end inside a page";
    ASSERT_GT(pages, 40);
    struct Case {
        const char* name;
        int64_t offset, length;
    };
    const Case cases[] = {
        {"aligned", 4 * page, 8 * page},
        {"unaligned on both sides", 4 * page + 1, 8 * page - 2},
        {"inside one page", 10 * page + 5, 100},
        {"exactly one page", 10 * page, page},
        {"from before the start", -3 * page, 5 * page + 7},
        {"over the end", size - 3 * page - 9, 10 * page},
        {"to the end, unaligned", size - 3 * page - 9, 3 * page + 9},
        {"whole file", 0, size},
        {"huge", 2 * page + 1, INT64_MAX},
        {"nothing", 5 * page, 0},
        {"negative size", 5 * page, -page},
        {"past the end", size + page, page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        touch_all(data, size);
        const std::vector<bool> before = present_pages(data, size);
        for (int64_t p = 0; p < pages; ++p) ASSERT_TRUE(before[static_cast<size_t>(p)]) << p;
        reader.release(c.offset, c.length);
        const std::vector<bool> after = present_pages(data, size);
        // Brute force: a page goes when every byte of it the file holds lies
        // in the range (the last page holds fewer than a page of bytes).
        const long double range_end = static_cast<long double>(c.offset) + static_cast<long double>(c.length);
        for (int64_t p = 0; p < pages; ++p) {
            const int64_t first = p * page;
            const int64_t last = std::min(first + page, size) - 1;
            const bool inside = c.length > 0 && first >= c.offset && static_cast<long double>(last) < range_end;
            EXPECT_EQ(after[static_cast<size_t>(p)], !inside) << "page " << p;
        }
        // Read again, the pages hold the file's bytes.
        ASSERT_EQ(0, std::memcmp(data, copy.bytes().data(), static_cast<size_t>(size)));
    }
}

TEST(PagesBehind, GivesBackOnlyBetweenTheFirstRecordAndTheLastDone) {
    CaptureCopy copy;
    PmlReader reader(copy.path());
    const uint8_t* data = reader.mmap_data();
    const int64_t size = reader.mmap_size();
    const int64_t page = PmlReader::page_size();
    const std::vector<int64_t>& offsets = reader.event_offsets();
    ASSERT_GT(offsets.size(), 2000u);
    auto expect_gone = [&](int64_t from, int64_t to) {  // pages wholly in [from, to) gone, the rest present
        const std::vector<bool> present = present_pages(data, size);
        for (size_t p = 0; p < present.size(); ++p) {
            const int64_t first = static_cast<int64_t>(p) * page;
            const bool gone = first >= from && first + page <= to;
            ASSERT_EQ(present[p], !gone) << "page " << p << " of range [" << from << ", " << to << ")";
        }
    };
    const auto at = [&](size_t begin) { return [&offsets, begin](size_t j) { return offsets[begin + j]; }; };
    {
        // Two steps of a run from event 100: after the first, the pages up to
        // the one where event 599 starts are gone; after the second, up to
        // where event 1099 starts. The page of event 100's start stays.
        touch_all(data, size);
        PagesBehind behind(&reader);
        behind.done(500, at(100));
        expect_gone(offsets[100], offsets[599] / page * page);
        behind.done(500, at(600));
        expect_gone(offsets[100], offsets[1099] / page * page);
    }
    {
        // A record out of order ends the giving back.
        touch_all(data, size);
        std::vector<int64_t> shuffled(offsets.begin() + 100, offsets.begin() + 1100);
        std::swap(shuffled[600], shuffled[601]);
        PagesBehind behind(&reader);
        behind.done(500, [&](size_t j) { return shuffled[j]; });
        behind.done(500, [&](size_t j) { return shuffled[500 + j]; });
        expect_gone(offsets[100], offsets[599] / page * page);
    }
    {
        // So does an offset outside the file (the records before are given back).
        touch_all(data, size);
        std::vector<int64_t> outside(offsets.begin() + 100, offsets.begin() + 1100);
        outside[700] = size;
        PagesBehind behind(&reader);
        behind.done(500, [&](size_t j) { return outside[j]; });
        behind.done(500, [&](size_t j) { return outside[500 + j]; });
        behind.done(100, at(1100));
        expect_gone(offsets[100], offsets[599] / page * page);
    }
    ASSERT_EQ(0, std::memcmp(data, copy.bytes().data(), static_cast<size_t>(size)));
}

TEST(PagesBehind, ACaptureCutShortStaysReportedAfterItsPagesAreGivenBack) {
    // Cases: the pages go before the file is cut (a read past the new end
    // still faults and is reported), and after a read past the end put zeros
    // in place (given back, the zeros come back, not the file's bytes once it
    // is whole again, and the capture stays reported as truncated).
    for (const bool read_past_end_first : {false, true}) {
        SCOPED_TRACE(read_past_end_first ? "zeros in place, then given back" : "given back, then cut");
        CaptureCopy copy;
        PmlReader reader(copy.path());
        const uint8_t* data = reader.mmap_data();
        const int64_t size = reader.mmap_size();
        const int64_t page = PmlReader::page_size();
        const int64_t cut = size / 2 / page * page;
        touch_all(data, size);
        if (!read_past_end_first) reader.release(0, size);
        ASSERT_EQ(::truncate(copy.path().c_str(), cut), 0);
        ASSERT_FALSE(reader.mapping_intact());
        const volatile uint8_t* bytes = data;
        uint8_t past = 0;
        for (int64_t at = cut; at < size; at += page) past |= bytes[at];  // zeros where the file ends
        EXPECT_EQ(past, 0);
        if (read_past_end_first) reader.release(0, size);
        write_file(copy.path(), copy.bytes());  // whole again, same size
        EXPECT_FALSE(reader.mapping_intact());
        past = 0;
        for (int64_t at = cut; at < size; at += 97) past |= bytes[at];
        EXPECT_EQ(past, 0);
        EXPECT_EQ(0, std::memcmp(data, copy.bytes().data(), static_cast<size_t>(cut)));
    }
}
