// The two floors the filter benchmark compares against: minimal loops over
// the same capture, split over threads the way the filter scan splits them.
//
//   header: walk the offset index and read each event's header fields;
//   path:   also convert each file-system path from UTF-16 to UTF-8 and
//           search it for a word, ignoring case.
//
// Build (after `make build`; bench_filter.py does this itself), on one line:
//   g++ -O2 -std=c++17 -Ivantrel_reader/native bench/bench_filter_floor.cpp
//       build/py/libpml_native.a $(pkg-config --libs libpcre2-8) -pthread -o /tmp/bench_filter_floor
// Run: /tmp/bench_filter_floor CAPTURE WORD THREADS...
// Prints one line per floor and thread count: "<floor> <threads> <events/s>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pml_preprocess.h"
#include "pml_reader.h"
#include "pml_utils.h"

using namespace vantrel;

namespace {
// The floor reads the bytes with no check at all.
inline uint16_t rd_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t rd_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

namespace {

struct Range {
    int64_t lo, hi;
    int64_t matches = 0;
};

// Header fields as a scan reads them; counts events of one thread id so the
// reads are used.
void header_loop(const uint8_t* buf, int64_t len, const int64_t* offsets, Range& r) {
    int64_t m = 0;
    for (int64_t i = r.lo; i < r.hi; ++i) {
        const int64_t off = offsets[i];
        if (off < 0 || off > len - 52) continue;
        const uint8_t* e = buf + off;
        const uint32_t proc = rd_u32(e), tid = rd_u32(e + 4), cls = rd_u32(e + 8);
        const uint16_t op = rd_u16(e + 12), depth = rd_u16(e + 40);
        const uint32_t result = rd_u32(e + 36), size = rd_u32(e + 44);
        m += (tid == 4100) + ((proc ^ cls ^ op ^ depth ^ result ^ size) == 0xFFFFFFFF);
    }
    r.matches = m;
}

void path_loop(const uint8_t* buf, int64_t len, const int64_t* offsets, int pvoid, const std::string& word, Range& r) {
    std::string path;
    int64_t m = 0;
    const int64_t desc = 5 * pvoid + 24;
    for (int64_t i = r.lo; i < r.hi; ++i) {
        const int64_t off = offsets[i];
        if (off < 0 || off > len - 52) continue;
        const uint8_t* e = buf + off;
        if (rd_u32(e + 8) != 3) continue;
        const int64_t detail = off + 52 + static_cast<int64_t>(rd_u16(e + 40)) * pvoid;
        const int64_t size = rd_u32(e + 44);
        if (size < desc + 4 || detail > len - size) continue;
        const uint16_t w = rd_u16(buf + detail + desc);
        const int64_t count = w & 0x7FFF;
        if ((w & 0x8000) || count == 0 || desc + 4 + 2 * count > size) continue;
        path.clear();
        utf16le_append_utf8(path, buf + detail + desc + 4, count);
        m += pml_pre::ci_contains(path, word);
    }
    r.matches = m;
}

template <typename Loop>
double events_per_second(int64_t n, int threads, Loop loop) {
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        std::vector<Range> ranges;
        const int64_t chunk = n / threads;
        for (int t = 0; t < threads; ++t) ranges.push_back({t * chunk, t == threads - 1 ? n : (t + 1) * chunk});
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; ++t) pool.emplace_back([&, t] { loop(ranges[t]); });
        loop(ranges[0]);
        for (auto& th : pool) th.join();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, static_cast<double>(n) / secs);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CAPTURE WORD THREADS...\n", argv[0]);
        return 2;
    }
    PmlReader reader(argv[1]);
    const std::string word = argv[2];
    const uint8_t* buf = reader.mmap_data();
    const int64_t len = reader.mmap_size();
    const int64_t* offsets = reader.event_offsets_data();
    const int64_t n = reader.event_count();
    const int pvoid = reader.pvoid_size();
    for (int a = 3; a < argc; ++a) {
        const int threads = std::atoi(argv[a]);
        std::printf("header %d %.0f\n", threads,
                    events_per_second(n, threads, [&](Range& r) { header_loop(buf, len, offsets, r); }));
        std::printf("path %d %.0f\n", threads,
                    events_per_second(n, threads, [&](Range& r) { path_loop(buf, len, offsets, pvoid, word, r); }));
        std::fflush(stdout);
    }
    return 0;
}
