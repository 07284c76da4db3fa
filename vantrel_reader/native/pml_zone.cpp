#include "pml_zone.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vantrel {

namespace pml_zone {

namespace {

// Zone codes lie just above the lowest int, where no caller means an offset;
// even there a code counts as a zone only once registered, so every other
// int stays the fixed offset it always was.
constexpr int ZONE_CODE_BASE = std::numeric_limits<int>::min() + 1;
constexpr size_t MAX_ZONES = 4096;

struct Zone {
    std::vector<int64_t> utc;   // instants of the changes; utc[0] is the lowest int64
    std::vector<int> offset;    // offset[i] holds over [utc[i], utc[i + 1])
    std::vector<int64_t> wall;  // wall[i]: the local clock time from which offset[i] is read for local times
};

// Zones are added under the lock and never removed, so readers on any thread
// look them up without it.
std::array<std::atomic<const Zone*>, MAX_ZONES> zones{};
size_t zone_count = 0;
std::mutex registry_lock;

const Zone* find(int code) {
    if (code < ZONE_CODE_BASE) return nullptr;
    const size_t i = static_cast<size_t>(static_cast<int64_t>(code) - ZONE_CODE_BASE);
    if (i >= MAX_ZONES) return nullptr;
    return zones[i].load(std::memory_order_acquire);
}

bool fixed(int code) { return find(code) == nullptr; }

size_t index_at(const Zone& z, int64_t unix_seconds) {
    return static_cast<size_t>(std::upper_bound(z.utc.begin(), z.utc.end(), unix_seconds) - z.utc.begin()) - 1;
}

}  // namespace

int register_zone(const Transitions& transitions) {
    if (transitions.empty()) throw std::invalid_argument("a time zone needs at least one offset");
    auto z = std::make_unique<Zone>();
    for (size_t i = 0; i < transitions.size(); ++i) {
        const auto& [at, off] = transitions[i];
        if (off < -MAX_FIXED_OFFSET || off > MAX_FIXED_OFFSET)
            throw std::invalid_argument("a time zone's offset is more than a day");
        if (i > 0 && at <= transitions[i - 1].first)
            throw std::invalid_argument("a time zone's changes are not in order of time");
        z->utc.push_back(i == 0 ? std::numeric_limits<int64_t>::min() : at);
        z->offset.push_back(off);
        // A local time reads the earlier offset until the later of the two
        // clock readings at the change (first showing of repeated times,
        // previous offset inside a gap).
        z->wall.push_back(i == 0 ? std::numeric_limits<int64_t>::min() : at + std::max(off, transitions[i - 1].second));
        if (i > 1 && z->wall[i] <= z->wall[i - 1])
            throw std::invalid_argument("a time zone's changes are closer than the offsets they change");
    }
    std::lock_guard<std::mutex> hold(registry_lock);
    for (size_t i = 0; i < zone_count; ++i) {
        const Zone* old = zones[i].load(std::memory_order_relaxed);
        if (old->utc == z->utc && old->offset == z->offset) return ZONE_CODE_BASE + static_cast<int>(i);
    }
    if (zone_count == MAX_ZONES) throw std::length_error("too many time zones");
    zones[zone_count].store(z.release(), std::memory_order_release);
    return ZONE_CODE_BASE + static_cast<int>(zone_count++);
}


int offset_at(int code, int64_t unix_seconds) {
    if (fixed(code)) return code;
    const Zone* z = find(code);
    return z ? z->offset[index_at(*z, unix_seconds)] : 0;
}

Span span_at(int code, int64_t unix_seconds) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    if (fixed(code)) return {code, lo, hi};
    const Zone* z = find(code);
    if (!z) return {0, lo, hi};
    const size_t i = index_at(*z, unix_seconds);
    return {z->offset[i], z->utc[i], i + 1 < z->utc.size() ? z->utc[i + 1] : hi};
}

bool utc_from_local(int code, int64_t local_seconds, int64_t& utc) {
    int offset = 0;
    if (fixed(code)) {
        offset = code;
    } else if (const Zone* z = find(code)) {
        const size_t i =
            static_cast<size_t>(std::upper_bound(z->wall.begin(), z->wall.end(), local_seconds) - z->wall.begin()) - 1;
        offset = z->offset[i];
    }
    return !__builtin_sub_overflow(local_seconds, static_cast<int64_t>(offset), &utc);
}

}  // namespace pml_zone

}  // namespace vantrel
