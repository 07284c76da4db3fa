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
    PmlStringTable(const uint8_t* region, int64_t region_size, uint32_t count,
                   std::vector<uint32_t> offsets);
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

class PmlReader {
public:
    explicit PmlReader(const std::string& file_path);
    ~PmlReader();
    PmlReader(const PmlReader&) = delete;
    PmlReader& operator=(const PmlReader&) = delete;

    const PmlHeader& header() const { return header_; }
    uint32_t event_count() const { return header_.number_of_events; }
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
    const std::unordered_map<PmlHostKey, std::string>& hostnames() const { return hostnames_; }
    const std::unordered_map<uint32_t, std::string>& ports() const { return ports_; }
    // The reads that fell back while the process table was decoded at open.
    const ReadFallbacks& process_table_fallbacks() const { return process_table_fallbacks_; }
    // False once the file has shrunk below the mapped size (see MmapFile).
    bool mapping_intact() const { return mmap_ && mmap_->intact(); }

    void close();

private:
    void parse_header();
    void parse_event_offsets();
    void parse_strings_table();
    void parse_process_table();
    void parse_hostnames_and_ports();

    std::unique_ptr<MmapFile> mmap_;
    PmlHeader header_;
    std::vector<int64_t> event_offsets_;
    std::unordered_map<uint32_t, PmlProcessInfo> processes_;
    std::unordered_map<PmlHostKey, std::string> hostnames_;
    std::unordered_map<uint32_t, std::string> ports_;
    std::unique_ptr<PmlStringTable> strings_;
    ReadFallbacks process_table_fallbacks_;
};

}  // namespace vantrel
