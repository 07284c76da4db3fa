// Salvaging open: what a cut-short or damaged capture still holds.
//
// A capture is written as header | event records | offset index | process
// table | strings table | icon table | host and port tables, and the header's
// offsets are filled in when the capture is closed. A file cut short loses
// the tables first and the last records next; one whose recording stopped
// abruptly has no offsets at all. The records themselves carry their sizes,
// so they can be followed one after the other from the first: each header is
// checked for plausibility, and past a damaged stretch the walk looks for the
// next place where a run of plausible records starts. Every step moves
// forward and looks at a bounded number of records, so the work is in
// proportion to the file.
#include <algorithm>

#include "pml_reader.h"
#include "pml_utils.h"

namespace vantrel {

namespace {

// Plausibility limits of an event header.
constexpr uint32_t MAX_EVENT_CLASS = 5;
constexpr uint32_t MAX_OPERATION = 255;
// Bytes the extra-details region may lie after the detail payload.
constexpr int64_t MAX_EXTRA_GAP = 64;
// Records that must follow one another for a re-synchronised walk to take a
// place as the start of records again (fewer when the walk's end comes first).
constexpr int RESYNC_CONFIRM = 3;
// Records found between two givings back of the pages behind them.
constexpr size_t SALVAGE_STEP = 4096;

bool offset_usable(uint64_t off) { return off != 0 && (off >> 63) == 0; }

}  // namespace

namespace {

// Extent of the record at `pos` of `file` (see record_extent); with `strict`
// the extra-details region must also lie just after the detail payload.
int64_t extent_in(const ByteView& file, int64_t pos, int pointer_size, bool strict) {
    const FixedBytes<EVT_HEADER_SIZE> h = file.fixed<EVT_HEADER_SIZE>(pos);
    if (!h.ok()) return 0;
    const int64_t room = file.size() - pos;
    const int64_t body = EVT_HEADER_SIZE + static_cast<int64_t>(h.u16<EVT_STACKTRACE_DEPTH>()) * pointer_size +
                         static_cast<int64_t>(h.u32<EVT_DETAILS_SIZE>());
    if (body > room) return 0;
    const int64_t extra = h.u32<EVT_EXTRA_DETAILS_OFFSET>();
    if (extra == 0) return body;
    if (strict && (extra < body || extra - body > MAX_EXTRA_GAP)) return 0;
    if (extra + EXTRA_SIZE_WORD > room) return 0;
    const int64_t length = std::max(body, extra + EXTRA_SIZE_WORD + file.u16_or0(pos + extra));
    return length <= room ? length : 0;
}

}  // namespace

int64_t PmlReader::record_extent(int64_t off) const {
    if (!mmap_) return 0;
    return extent_in(ByteView(mmap_->data(), mmap_->size()), off, pvoid_size(), false);
}

int64_t PmlReader::plausible_record(int64_t pos, int64_t end) const {
    if (pos < 0 || end > mmap_->size() || pos > end - EVT_HEADER_SIZE) return 0;
    const ByteView file(mmap_->data(), end);
    const FixedBytes<EVT_HEADER_SIZE> h = file.fixed<EVT_HEADER_SIZE>(pos);
    const uint32_t event_class = h.u32<EVT_EVENT_CLASS>();
    if (event_class == 0 || event_class > MAX_EVENT_CLASS) return 0;
    if (h.u16<EVT_OPERATION>() > MAX_OPERATION) return 0;
    return extent_in(file, pos, pvoid_size(), true);
}

void PmlReader::salvage_events() {
    SalvageReport& rep = *salvage_;
    const PmlHeader& h = header_;
    const int64_t size = mmap_->size();
    rep.file_size = size;
    rep.header_events = h.number_of_events;
    rep.expected_size = truncation_estimate_of(h);

    const uint64_t index_at = h.events_offsets_array_offset;
    const uint64_t index_bytes = IDX_ENTRY_SIZE * static_cast<uint64_t>(h.number_of_events);
    const bool index_whole = offset_usable(index_at) && index_at <= static_cast<uint64_t>(size) &&
                             index_bytes <= static_cast<uint64_t>(size) - index_at;
    const auto add_range = [&rep](int64_t start, int64_t end) {
        if (!rep.ranges.empty() && rep.ranges.back().second == start)
            rep.ranges.back().second = end;
        else
            rep.ranges.emplace_back(start, end);
    };

    if (index_whole) {
        // The index is whole: its entries, less those whose record is not.
        rep.method = "index";
        parse_event_offsets();
        std::vector<int64_t> kept;
        kept.reserve(event_offsets_.size());
        PagesBehind behind(this);
        size_t done = 0;  // kept records whose pages are given back behind
        for (const int64_t off : event_offsets_) {
            const int64_t length = plausible_record(off, size);
            if (length == 0) {
                ++rep.dropped_entries;
                continue;
            }
            kept.push_back(off);
            add_range(off, off + length);
            if (kept.size() - done == SALVAGE_STEP) {
                behind.done(SALVAGE_STEP, [&](size_t j) { return kept[done + j]; });
                done = kept.size();
            }
        }
        behind.done(kept.size() - done, [&](size_t j) { return kept[done + j]; });
        event_offsets_ = std::move(kept);
        return;
    }

    // Follow the records from the first to where the index begins (or the
    // end of the file when the index is not there).
    rep.method = "walk";
    rep.lost.push_back("event index");
    int64_t pos = HDR_SIZE;
    if (offset_usable(h.events_offset) && h.events_offset >= static_cast<uint64_t>(HDR_SIZE) &&
        h.events_offset < static_cast<uint64_t>(size))
        pos = static_cast<int64_t>(h.events_offset);
    int64_t end = size;
    if (offset_usable(index_at) && index_at > static_cast<uint64_t>(pos) && index_at <= static_cast<uint64_t>(size))
        end = static_cast<int64_t>(index_at);

    // True when `count` records follow one another from `at`, or fewer that
    // end exactly at the walk's end.
    const auto run_starts = [&](int64_t at, int count) {
        for (int k = 0; k < count; ++k) {
            if (at == end) return k > 0;
            const int64_t length = plausible_record(at, end);
            if (length == 0) return false;
            at += length;
        }
        return true;
    };

    PagesBehind behind(this);
    size_t done = 0;  // records found whose pages are given back behind
    while (pos <= end - EVT_HEADER_SIZE && event_offsets_.size() < UINT32_MAX) {
        const int64_t length = plausible_record(pos, end);
        if (length != 0) {
            event_offsets_.push_back(pos);
            add_range(pos, pos + length);
            pos += length;
            if (event_offsets_.size() - done == SALVAGE_STEP) {
                behind.done(SALVAGE_STEP, [&](size_t j) { return event_offsets_[done + j]; });
                done = event_offsets_.size();
            }
            continue;
        }
        // Damage: the next place from which records follow one another.
        int64_t next = pos + 1;
        while (next <= end - EVT_HEADER_SIZE && !run_starts(next, RESYNC_CONFIRM)) ++next;
        if (next > end - EVT_HEADER_SIZE) {
            rep.skipped_bytes += end - pos;
            pos = end;
            break;
        }
        rep.skipped_bytes += next - pos;
        pos = next;
    }
    behind.done(event_offsets_.size() - done, [&](size_t j) { return event_offsets_[done + j]; });
    if (pos < end) rep.skipped_bytes += end - pos;
}

bool PmlReader::salvage_region(const char* name, uint64_t start, uint64_t end, uint64_t& clipped_end) {
    SalvageReport& rep = *salvage_;
    const uint64_t size = static_cast<uint64_t>(mmap_->size());
    if (!offset_usable(start) || start >= size || end < start + 5 || (end >> 63)) {
        rep.lost.push_back(name);
        return false;
    }
    clipped_end = std::min(end, size);
    if (clipped_end - start < 5) {
        rep.lost.push_back(name);
        return false;
    }
    if (clipped_end < end) rep.partial.push_back(name);
    return true;
}

void PmlReader::salvage_tables() {
    SalvageReport& rep = *salvage_;
    const PmlHeader& h = header_;
    uint64_t end = 0;
    if (salvage_region("strings", h.strings_table_offset, h.icon_table_offset, end))
        read_strings_table(
            ByteView(mmap_->data() + h.strings_table_offset, static_cast<int64_t>(end - h.strings_table_offset)));
    else
        strings_ = std::make_unique<PmlStringTable>();  // every text reads as ""
    if (salvage_region("processes", h.process_table_offset, h.strings_table_offset, end)) {
        FallbackScope scope(&process_table_fallbacks_);
        try {
            read_process_table(
                ByteView(mmap_->data() + h.process_table_offset, static_cast<int64_t>(end - h.process_table_offset)));
        } catch (const CaptureDamaged&) {
            // a count past any plausible table: nothing of it is used
            processes_.clear();
            process_region_ = ByteView();
            rep.lost.push_back("processes");
        }
    }
    const NameTablesRead names = parse_hostnames_and_ports();
    if (!names.hosts_found)
        rep.lost.push_back("hosts");
    else if (!names.hosts_whole)
        rep.partial.push_back("hosts");
    if (!names.ports_found)
        rep.lost.push_back("ports");
    else if (!names.ports_whole)
        rep.partial.push_back("ports");
}

int64_t PmlReader::truncation_estimate_of(const PmlHeader& h) {
    // The tables lie one after the other; the host and port tables hold two
    // count words at least.
    const uint64_t index_end =
        h.events_offsets_array_offset + IDX_ENTRY_SIZE * static_cast<uint64_t>(h.number_of_events);
    const uint64_t ends[] = {index_end, h.process_table_offset + 5, h.strings_table_offset + 5, h.icon_table_offset,
                             h.hosts_and_ports_tables_offset + 8};
    const uint64_t starts[] = {h.events_offsets_array_offset, h.process_table_offset, h.strings_table_offset,
                               h.icon_table_offset, h.hosts_and_ports_tables_offset};
    // Only offsets that lie in the order the tables are written in say
    // anything about the size.
    uint64_t previous = h.events_offset;
    for (const uint64_t s : starts) {
        if (!offset_usable(s) || s >= (uint64_t{1} << 40) || s < previous) return 0;
        previous = s;
    }
    uint64_t expected = 0;
    for (const uint64_t e : ends) expected = std::max(expected, e);
    return static_cast<int64_t>(expected);
}

std::pair<int64_t, int64_t> PmlReader::truncation_estimate(const std::string& file_path) {
    // Only the header is read: the salvaging open takes it whatever the
    // offsets say, and finds the events and tables only when asked.
    PmlReader probe;
    probe.salvage_ = std::make_unique<SalvageReport>();
    probe.mmap_ = std::make_unique<MmapFile>(file_path);
    const int64_t size = probe.mmap_->size();
    if (size < HDR_SIZE) return {size, 0};
    try {
        probe.parse_header();
    } catch (const CaptureDamaged&) {
        return {size, 0};
    }
    const PmlHeader& h = probe.header_;
    if (h.header_size != static_cast<uint64_t>(HDR_SIZE) || h.events_offset == 0) return {size, 0};
    const int64_t expected = truncation_estimate_of(h);
    return {size, expected > size ? expected : 0};
}

}  // namespace vantrel
