// The open capture: a read-only mapping of the file, its header, the event
// offset index, the process table and the host-name and port tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pml_guard.h"
#include "pml_types.h"
#include "pml_utils.h"

namespace vantrel {

class MmapFile {
public:
    explicit MmapFile(const std::string& path);
    ~MmapFile();
    MmapFile(const MmapFile&) = delete;
    MmapFile& operator=(const MmapFile&) = delete;

    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }
    // False once the file is shorter than the mapping, or once a read has
    // met a page past its new end (the guard turned that page into zeros).
    bool intact() const;
    // Gives the pages lying wholly inside [offset, offset + size) back to
    // the kernel (see PmlReader::release). The file is mapped by pages, not
    // in 2 MB blocks: giving back some pages of a block would unmap all of it.
    void release(int64_t offset, int64_t size) const;
    // The size of a page of the mapping.
    static int64_t page_size();

private:
    std::unique_ptr<MappingGuard> guard_;
    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    int fd_ = -1;
};

// The strings table. Entries are held as offsets; a string body is converted
// when it is first asked for and then held once, under its offset, for every
// record that names it. Entries past the end of the table region read as
// offset 0, so only the entries the region holds are stored. Safe to use
// from several threads.
class PmlStringTable {
public:
    PmlStringTable() = default;
    PmlStringTable(const uint8_t* region, int64_t region_size, uint32_t count, std::vector<uint32_t> offsets);
    PmlStringTable(const PmlStringTable&) = delete;
    PmlStringTable& operator=(const PmlStringTable&) = delete;

    // The string with this index, or "" when the index is past the count,
    // trimmed as asked. The view stays valid for the life of the table.
    // Converting a string on first use fills the cache under a lock, so
    // listings and filters may run on several threads at once; a string
    // already converted is found without the lock.
    std::string_view get(uint32_t idx, PmlText::Trim trim = PmlText::TRIM_NONE) const;
    uint32_t count() const { return count_; }

private:
    // One converted body with its two trimmed forms, found once.
    struct Entry {
        std::string text;
        size_t right_len = 0;
        size_t both_begin = 0;
        size_t both_len = 0;
    };
    // Converts the string of idx under the lock (once per offset) and
    // publishes it for idx.
    const Entry& convert(uint32_t idx) const;

    const uint8_t* region_ = nullptr;
    int64_t region_size_ = 0;
    uint32_t count_ = 0;
    std::vector<uint32_t> offsets_;  // entries that lie inside the region
    mutable std::mutex mutex_;
    mutable std::unordered_map<uint32_t, Entry> by_offset_;  // nodes stay in place
    // The converted entry of each index, published once it is complete (the
    // last slot serves every index past offsets_, which all read offset 0).
    std::unique_ptr<std::atomic<const Entry*>[]> by_index_;
};

// Key of the host-name table: the 16 address bytes as stored.
using PmlHostKey = std::string;

// How a capture is opened: strictly (a damaged index or table ends the open)
// or salvaging what a cut-short or damaged capture still holds.
enum class OpenMode { STRICT, SALVAGE };

// What a salvaging open found.
struct SalvageReport {
    // How the events were found: "index" when the offset index was whole,
    // else "walk" (records followed one after the other from the first).
    std::string method;
    int64_t file_size = 0;
    // The size the header's offsets call for at least (0 when they say
    // nothing): more than file_size when the capture was cut short.
    int64_t expected_size = 0;
    uint32_t header_events = 0;  // the event count the header gives
    // [start, end) byte ranges of the file holding the recovered records,
    // each a run of records that follow one another.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    int64_t skipped_bytes = 0;     // passed over while re-synchronising
    uint32_t dropped_entries = 0;  // index entries whose record is not whole
    // Tables by name ("event index", "processes", "strings", "hosts",
    // "ports"): those not found at all, and those cut short.
    std::vector<std::string> lost;
    std::vector<std::string> partial;
};

class PmlReader {
public:
    explicit PmlReader(const std::string& file_path, OpenMode mode = OpenMode::STRICT);
    ~PmlReader();
    PmlReader(const PmlReader&) = delete;
    PmlReader& operator=(const PmlReader&) = delete;

    const PmlHeader& header() const { return header_; }
    // The events reachable: the header's count, or those a salvaging open
    // recovered.
    uint32_t event_count() const { return static_cast<uint32_t>(event_offsets_.size()); }
    bool is_64bit() const { return header_.is_64bit; }
    int pvoid_size() const { return header_.is_64bit ? 8 : 4; }
    const uint8_t* mmap_data() const { return mmap_ ? mmap_->data() : nullptr; }
    int64_t mmap_size() const { return mmap_ ? mmap_->size() : 0; }
    const std::vector<int64_t>& event_offsets() const { return event_offsets_; }
    const int64_t* event_offsets_data() const { return event_offsets_.data(); }
    const std::unordered_map<uint32_t, PmlProcessInfo>& process_table() const { return processes_; }
    const PmlProcessInfo* get_process(uint32_t process_index) const;
    // Decodes the module records of a process of this reader's table.
    std::vector<PmlModuleInfo> process_modules(const PmlProcessInfo& proc) const;
    // How many of the process's module records lie whole in the table.
    uint32_t whole_modules(const PmlProcessInfo& proc) const;
    // How many module records the process table could hold at most.
    int64_t module_capacity() const { return process_region_.size() / (2 * pvoid_size() + MOD_FIXED_SIZE); }
    const std::unordered_map<PmlHostKey, std::string>& hostnames() const { return hostnames_; }
    const std::unordered_map<uint32_t, std::string>& ports() const { return ports_; }
    // The reads that fell back while the process table was decoded at open.
    const ReadFallbacks& process_table_fallbacks() const { return process_table_fallbacks_; }
    // False once the file has shrunk below the mapped size (see MmapFile).
    bool mapping_intact() const { return mmap_ && mmap_->intact(); }
    // Bytes of the event record at `off` (header, stack, detail and, when it
    // has one, the extra-details region with any gap before it) when all of
    // them lie in the file; 0 otherwise.
    int64_t record_extent(int64_t off) const;
    // Gives back the mapped pages lying wholly inside [offset, offset + size)
    // (the file's last page when the range reaches the end of the file)
    // once a scan is done with them, so that a read of the whole capture
    // does not keep the file resident behind it. Only advice: the mapping is
    // never written, so a page read again is brought back from the file
    // (the page cache) with the same bytes, and over a range the file no
    // longer holds, where a read has put zeros in place (MappingGuard), the
    // zeros come back and the capture stays marked as truncated. A page
    // another thread is still reading costs that thread a fault, never a
    // different value. The file is mapped by pages, not in 2 MB blocks (see
    // MmapFile), so no page outside the range goes with them.
    void release(int64_t offset, int64_t size) const;
    static int64_t page_size() { return MmapFile::page_size(); }
    // What a salvaging open found; null after a strict open.
    const SalvageReport* salvage_report() const { return salvage_.get(); }

    // For a capture that a strict open refuses: (file size, expected size)
    // when its header is whole and its offsets call for more bytes than the
    // file holds, i.e. the file was most likely cut short; else (size, 0).
    static std::pair<int64_t, int64_t> truncation_estimate(const std::string& file_path);

    void close();

private:
    PmlReader() = default;  // the header probe of truncation_estimate
    // The least file size the header's offsets call for; 0 when an offset is
    // missing or past any plausible size.
    static int64_t truncation_estimate_of(const PmlHeader& h);
    void parse_header();
    void parse_event_offsets();
    void parse_strings_table();
    void parse_process_table();
    // Both tables from their regions (already checked against the file).
    void read_strings_table(ByteView region);
    void read_process_table(ByteView region);
    // What the host and port tables held: how much of each was read.
    struct NameTablesRead {
        bool hosts_found = false, hosts_whole = false, ports_found = false, ports_whole = false;
    };
    NameTablesRead parse_hostnames_and_ports();
    // The salvaging counterparts (pml_salvage.cpp).
    void salvage_events();
    void salvage_tables();
    // Length of the event record at `pos` when its header is plausible and
    // the whole record lies before `end`; 0 otherwise.
    int64_t plausible_record(int64_t pos, int64_t end) const;
    // The table region [start, end) clipped to the file, noted as lost or
    // partial in the report; false when nothing of it is usable.
    bool salvage_region(const char* name, uint64_t start, uint64_t end, uint64_t& clipped_end);

    std::unique_ptr<MmapFile> mmap_;
    PmlHeader header_;
    std::vector<int64_t> event_offsets_;
    std::unordered_map<uint32_t, PmlProcessInfo> processes_;
    std::unordered_map<PmlHostKey, std::string> hostnames_;
    std::unordered_map<uint32_t, std::string> ports_;
    std::unique_ptr<PmlStringTable> strings_;
    ReadFallbacks process_table_fallbacks_;
    ByteView process_region_;                 // the process table's bytes, for the modules
    std::unique_ptr<SalvageReport> salvage_;  // set by a salvaging open
};

// Gives back the mapped pages behind a scan that goes through a run of
// events in order (one batch of a columnar read, one thread's share of a
// filter's scan), step by step, so that a scan of the whole capture keeps
// only the pages it is reading resident (PmlReader::release). Given back are
// the pages from the one after the run's first record starts up to the one
// where the last record done starts, and only while the records come in file
// order: the page where the run's first record starts may hold the end of
// the run before it, and the record last done and those after it may share
// pages with the next run, read on another thread, so those pages are left
// to the runs around. A record before the one done last (which the capturing
// tool does not write) or outside the file ends the giving back for the run.
class PagesBehind {
public:
    explicit PagesBehind(const PmlReader* pml) : pml_(pml), page_(PmlReader::page_size()) {}

    // After the run's next records, at offsets at(0) .. at(n - 1), are done.
    template <typename At>
    void done(size_t n, At at) {
        if (!ordered_ || n == 0 || pml_ == nullptr) return;
        for (size_t j = 0; j < n; ++j) {
            const int64_t off = at(j);
            if (off < last_ || off >= pml_->mmap_size()) {
                ordered_ = false;
                return;
            }
            last_ = off;
        }
        if (from_ < 0) from_ = at(0);
        const int64_t to = last_ / page_ * page_;
        if (to <= from_) return;
        pml_->release(from_, to - from_);
        from_ = to;
    }

private:
    const PmlReader* pml_;
    int64_t page_;
    int64_t from_ = -1;  // where the pages not given back yet start
    int64_t last_ = 0;   // offset of the last record done
    bool ordered_ = true;
};

}  // namespace vantrel
