// Time zones of the texts the reader writes and reads. A zone code is an int:
// a named zone registered once with register_zone, whose offset depends on the
// instant (daylight-saving time), or else a fixed offset in seconds east of
// UTC (any int, added as it is). Every function taking "tz_offset_seconds"
// takes such a code.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vantrel {

namespace pml_zone {

// Largest fixed offset, seconds either way of UTC.
constexpr int MAX_FIXED_OFFSET = 24 * 3600;

// (first UTC second since 1970, offset in force from then on); sorted by
// instant. The first entry's offset also holds before its instant.
using Transitions = std::vector<std::pair<int64_t, int>>;

// The code of a named zone with these transitions (the same code for the same
// table). Throws std::invalid_argument for an empty or unsorted table or an
// offset beyond a day, std::length_error when too many zones are registered.
int register_zone(const Transitions& transitions);


// The offset in force at this instant (seconds since 1970 UTC).
int offset_at(int code, int64_t unix_seconds);

// The offset at an instant and the instants [from, until) it holds over.
struct Span {
    int offset;
    int64_t from, until;
};
Span span_at(int code, int64_t unix_seconds);

// Seconds since 1970 UTC of a local wall time (seconds since 1970 on the
// zone's clock). A time the clock shows twice is read as its first showing;
// a time skipped by a clock moved forward is read with the offset in force
// before the change (wall 02:30 in a gap from 02:00 to 03:00 is the instant
// shown as 03:30). False when the result does not fit 64 bits.
bool utc_from_local(int code, int64_t local_seconds, int64_t& utc);

}  // namespace pml_zone

}  // namespace vantrel
