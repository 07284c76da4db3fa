#include "pml_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "pml_utils.h"

namespace vantrel {

// ---------------------------------------------------------------------------
// MmapFile

MmapFile::MmapFile(const std::string& path) {
    // O_NONBLOCK keeps a FIFO or device from blocking the open; it has no
    // effect on regular files. Failures of the system carry its errno.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw CaptureOpenFailed("Cannot open file: " + path, errno);
    auto fail = [&](const std::string& message, int error_number) {
        ::close(fd_);
        fd_ = -1;
        if (error_number != 0) throw CaptureOpenFailed(message, error_number);
        throw CaptureDamaged(message);
    };
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail("Cannot stat file: " + path, errno);
    // A directory opens for reading but cannot be mapped.
    const int dir_errno = S_ISDIR(st.st_mode) ? EISDIR : 0;
    size_ = static_cast<int64_t>(st.st_size);
    if (size_ <= 0) fail("File is empty: " + path, dir_errno);
    void* p = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) fail("Cannot mmap file: " + path, dir_errno != 0 ? dir_errno : errno);
    data_ = static_cast<const uint8_t*>(p);
    guard_ = std::make_unique<MappingGuard>(p, static_cast<size_t>(size_));
}

bool MmapFile::intact() const {
    if (guard_ && guard_->faulted()) return false;
    struct stat st;
    return ::fstat(fd_, &st) == 0 && static_cast<int64_t>(st.st_size) >= size_;
}

MmapFile::~MmapFile() {
    guard_.reset();  // out of the handler's table before the pages go
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
    if (fd_ != -1) ::close(fd_);
}

// ---------------------------------------------------------------------------
// Bounded reads inside a table region: a field that does not lie wholly
// inside the region reads as 0.

namespace {

struct Region {
    const uint8_t* base;
    int64_t size;

    bool fits(int64_t off, int64_t width) const {
        return off >= 0 && width >= 0 && off <= size && width <= size - off;
    }
    uint32_t u32(int64_t off) const { return fits(off, 4) ? rd_u32(base + off) : 0; }
    uint64_t u64(int64_t off) const { return fits(off, 8) ? rd_u64(base + off) : 0; }
    uint64_t ptr(int64_t off, int p) const { return p == 8 ? u64(off) : u32(off); }
};

// A table between start and end is usable when it spans at least 5 bytes,
// starts below 2^63 and ends inside the file.
bool region_ok(uint64_t start, uint64_t end, int64_t file_size) {
    if (start >> 63) return false;
    if (end < start || end - start < 5) return false;
    return end <= static_cast<uint64_t>(file_size);
}

}  // namespace

// ---------------------------------------------------------------------------
// PmlStringTable

PmlStringTable::PmlStringTable(const uint8_t* region, int64_t region_size, uint32_t count,
                               std::vector<uint32_t> offsets)
    : region_(region),
      region_size_(region_size),
      count_(count),
      offsets_(std::move(offsets)),
      by_index_(new std::atomic<const Entry*>[offsets_.size() + 1]) {
    for (size_t i = 0; i <= offsets_.size(); ++i) by_index_[i].store(nullptr, std::memory_order_relaxed);
}

std::string_view PmlStringTable::get(uint32_t idx, PmlText::Trim trim) const {
    if (idx >= count_) return std::string_view();
    std::atomic<const Entry*>& slot = by_index_[idx < offsets_.size() ? idx : offsets_.size()];
    const Entry* known = slot.load(std::memory_order_acquire);
    if (known == nullptr) known = &convert(idx);
    const std::string_view text(known->text);
    switch (trim) {
        case PmlText::TRIM_RIGHT: return text.substr(0, known->right_len);
        case PmlText::TRIM_BOTH: return text.substr(known->both_begin, known->both_len);
        default: return text;
    }
}

const PmlStringTable::Entry& PmlStringTable::convert(uint32_t idx) const {
    const uint32_t e = idx < offsets_.size() ? offsets_[idx] : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_offset_.find(e);
    if (found == by_offset_.end()) {
        Entry entry;
        const int64_t pos = static_cast<int64_t>(e);
        if (pos + 4 <= region_size_) {
            const uint32_t len = rd_u32(region_ + pos);
            if (len != 0 && pos + 4 + static_cast<int64_t>(len) <= region_size_)
                entry.text = read_utf16le_bounded(region_ + pos + 4, len);
        }
        const std::string_view text(entry.text);
        entry.right_len = rstrip_view(text).size();
        const std::string_view both = strip_view(text);
        entry.both_begin = static_cast<size_t>(both.data() - text.data());
        entry.both_len = both.size();
        found = by_offset_.emplace(e, std::move(entry)).first;
    }
    // Complete before it is published; readers that find it take no lock.
    by_index_[idx < offsets_.size() ? idx : offsets_.size()].store(&found->second, std::memory_order_release);
    return found->second;
}

std::string_view PmlText::view() const { return table ? table->get(index, trim) : std::string_view(); }

// ---------------------------------------------------------------------------
// PmlReader

PmlReader::PmlReader(const std::string& file_path) {
    mmap_ = std::make_unique<MmapFile>(file_path);
    parse_header();
    parse_event_offsets();
    parse_strings_table();
    parse_process_table();
    parse_hostnames_and_ports();
    // Tables read as zeros where the file shrank while they were decoded.
    if (!mmap_->intact()) throw CaptureDamaged("Capture file was truncated while open.");
}

PmlReader::~PmlReader() = default;

void PmlReader::close() {
    mmap_.reset();
    event_offsets_.clear();
    event_offsets_.shrink_to_fit();
    processes_.clear();
    hostnames_.clear();
    ports_.clear();
    strings_.reset();
}

const PmlProcessInfo* PmlReader::get_process(uint32_t process_index) const {
    auto it = processes_.find(process_index);
    return it == processes_.end() ? nullptr : &it->second;
}

void PmlReader::parse_header() {
    const uint8_t* d = mmap_->data();
    if (mmap_->size() < PmlHeader::SIZE)
        throw CaptureDamaged("File too small to contain a valid PML header.");
    if (d[0] != 'P' || d[1] != 'M' || d[2] != 'L' || d[3] != '_')
        throw CaptureDamaged("Not a Process Monitor backing file (signature missing).");
    PmlHeader& h = header_;
    h.version = rd_u32(d + 4);
    if (h.version != 9)
        throw CaptureDamaged("PML version " + std::to_string(h.version) +
                                 " is not supported (only v9).");
    h.is_64bit = rd_u32(d + 8) != 0;
    h.computer_name = read_utf16le_fixed(d + 12, 32);
    h.system_root = read_utf16le_fixed(d + 44, 520);
    h.number_of_events = rd_u32(d + 564);
    h.events_offset = rd_u64(d + 576);
    h.events_offsets_array_offset = rd_u64(d + 584);
    h.process_table_offset = rd_u64(d + 592);
    h.strings_table_offset = rd_u64(d + 600);
    h.icon_table_offset = rd_u64(d + 608);
    h.windows_major_number = rd_u32(d + 628);
    h.windows_minor_number = rd_u32(d + 632);
    h.windows_build_number = rd_u32(d + 636);
    h.windows_build_number_after_decimal = rd_u32(d + 640);
    h.service_pack_name = read_utf16le_fixed(d + 644, 50);
    h.number_of_logical_processors = rd_u32(d + 908);
    h.ram_memory_size = rd_u64(d + 912);
    h.header_size = rd_u64(d + 920);
    h.hosts_and_ports_tables_offset = rd_u64(d + 928);
    if (h.events_offset == 0 || h.events_offsets_array_offset == 0 ||
        h.process_table_offset == 0 || h.strings_table_offset == 0 || h.icon_table_offset == 0)
        throw CaptureDamaged("PML was not closed cleanly during capture and is corrupt.");
    if (h.header_size != static_cast<uint64_t>(PmlHeader::SIZE) ||
        h.hosts_and_ports_tables_offset == 0)
        throw CaptureDamaged("PML is corrupt and cannot be opened.");
}

void PmlReader::parse_event_offsets() {
    const uint64_t file_size = static_cast<uint64_t>(mmap_->size());
    const uint64_t start = header_.events_offsets_array_offset;
    const uint64_t count = header_.number_of_events;
    // start + 5 * count, compared without wrapping around 2^64.
    if (start > file_size || 5 * count > file_size - start)
        throw CaptureDamaged("Event offsets array extends beyond file.");
    event_offsets_.resize(count);
    const uint8_t* p = mmap_->data() + start;
    for (uint64_t i = 0; i < count; ++i, p += 5) {
        // The fifth byte's bit 0 is bit 32 of the offset.
        event_offsets_[i] = static_cast<int64_t>(rd_u32(p)) + (static_cast<int64_t>(p[4] & 1) << 32);
    }
}

void PmlReader::parse_strings_table() {
    const uint64_t start = header_.strings_table_offset;
    const uint64_t end = header_.icon_table_offset;
    if (!region_ok(start, end, mmap_->size()))
        throw CaptureDamaged("Invalid strings table region.");
    const Region r{mmap_->data() + start, static_cast<int64_t>(end - start)};
    const uint32_t n = r.u32(0);
    // Only entries inside the region are stored; the rest read as offset 0.
    const uint64_t in_region = static_cast<uint64_t>((r.size - 4) / 4);
    const uint64_t stored = n < in_region ? n : in_region;
    std::vector<uint32_t> offsets(stored);
    for (uint64_t i = 0; i < stored; ++i) offsets[i] = rd_u32(r.base + 4 + 4 * i);
    strings_ = std::make_unique<PmlStringTable>(r.base, r.size, n, std::move(offsets));
}

void PmlReader::parse_process_table() {
    const uint64_t start = header_.process_table_offset;
    const uint64_t end = header_.strings_table_offset;
    if (!region_ok(start, end, mmap_->size()))
        throw CaptureDamaged("Invalid process table region.");
    const Region r{mmap_->data() + start, static_cast<int64_t>(end - start)};
    const uint32_t m = r.u32(0);
    if (m > 1000000) throw CaptureDamaged("Corrupt PML: process count too large");
    if (m == 0) return;
    const int p = pvoid_size();
    const int64_t offsets_at = 4 + 4 * static_cast<int64_t>(m);
    // Entries that lie wholly inside the region; every later one reads as
    // offset 0, so they all name the record at the table start, and since a
    // later record replaces an earlier one, decoding that record once after
    // the others gives the same table as decoding it for each of them.
    const int64_t held = std::min<int64_t>(m, std::max<int64_t>(0, (r.size - offsets_at) / 4));
    processes_.reserve(static_cast<size_t>(held + 1));
    const PmlStringTable& strings = *strings_;
    const auto decode = [&](int64_t o) {
        if (o >= r.size) return;
        PmlProcessInfo info;
        info.process_index = r.u32(o + 0);
        info.process_id = r.u32(o + 4);
        info.parent_process_id = r.u32(o + 8);
        info.parent_process_index = r.u32(o + 12);
        info.authentication_id = r.u64(o + 16);
        info.session_number = r.u32(o + 24);
        info.start_time = r.u64(o + 32);
        info.end_time = r.u64(o + 40);
        info.is_virtualized = r.u32(o + 48);
        info.is_64bit = r.u32(o + 52) != 0;
        // Texts are named here and converted when first read.
        const auto text = [&](int64_t at, PmlText::Trim trim) { return PmlText{&strings, r.u32(o + at), trim}; };
        info.integrity = text(56, PmlText::TRIM_RIGHT);
        info.user = text(60, PmlText::TRIM_RIGHT);
        info.process_name = text(64, PmlText::TRIM_RIGHT);
        info.image_path = text(68, PmlText::TRIM_RIGHT);
        info.command_line = text(72, PmlText::TRIM_BOTH);
        info.company = text(76, PmlText::TRIM_RIGHT);
        info.version = text(80, PmlText::TRIM_RIGHT);
        info.description = text(84, PmlText::TRIM_RIGHT);
        const int64_t count_at = o + 96 + p;
        if (r.fits(count_at, 4)) {
            const uint32_t k = rd_u32(r.base + count_at);
            if (k <= 100000) {
                info.module_count = k;
                info.modules_offset = count_at + 4;
            }
        }
        processes_.insert_or_assign(info.process_index, info);  // a later record replaces an earlier one
    };
    // An entry that repeats the one before it would store the same record again.
    for (int64_t i = 0; i < held; ++i) {
        const uint32_t o = rd_u32(r.base + offsets_at + 4 * i);
        if (i == 0 || o != rd_u32(r.base + offsets_at + 4 * (i - 1))) decode(o);
    }
    if (held < m) decode(0);
}

std::vector<PmlModuleInfo> PmlReader::process_modules(const PmlProcessInfo& proc) const {
    std::vector<PmlModuleInfo> modules;
    if (!mmap_ || !strings_ || proc.module_count == 0) return modules;
    const Region r{mmap_->data() + header_.process_table_offset,
                   static_cast<int64_t>(header_.strings_table_offset - header_.process_table_offset)};
    const int p = pvoid_size();
    const int64_t stride = 2 * p + 48;
    const PmlStringTable& strings = *strings_;
    modules.reserve(proc.module_count);
    for (uint32_t k = 0; k < proc.module_count; ++k) {
        const int64_t m = proc.modules_offset + stride * k;
        PmlModuleInfo mod;
        mod.base_address = r.ptr(m + p, p);
        mod.size = r.u32(m + 2 * p);
        mod.path = strings.get(r.u32(m + 2 * p + 4));
        mod.version = strings.get(r.u32(m + 2 * p + 8));
        mod.company = strings.get(r.u32(m + 2 * p + 12));
        mod.description = strings.get(r.u32(m + 2 * p + 16));
        mod.timestamp = r.u32(m + 2 * p + 20);
        modules.push_back(std::move(mod));
    }
    return modules;
}

void PmlReader::parse_hostnames_and_ports() {
    const int64_t file_size = mmap_->size();
    const uint64_t off = header_.hosts_and_ports_tables_offset;
    if ((off >> 63) || off > static_cast<uint64_t>(file_size)) return;
    const int64_t rsize = file_size - static_cast<int64_t>(off);
    if (rsize < 5) return;
    const uint8_t* base = mmap_->data() + off;
    const uint32_t h = rd_u32(base);
    if (h > 1000000) return;

    int64_t pos = 4;
    if (h != 0 && rsize >= 20) {
        for (uint32_t i = 0; i < h && pos + 16 <= rsize; ++i) {
            std::string key(reinterpret_cast<const char*>(base + pos), 16);
            if (pos + 20 > rsize) {
                pos += 16;
                break;
            }
            const uint32_t len = rd_u32(base + pos + 16);
            if (pos + 20 + static_cast<int64_t>(len) > rsize) {
                pos += 20;
                break;
            }
            hostnames_[std::move(key)] = read_utf16le_bounded(base + pos + 20, static_cast<int32_t>(len));
            pos += 20 + static_cast<int64_t>(len);
        }
    }

    const int64_t q = pos;
    if (q + 4 > rsize) return;
    const uint32_t count = rd_u32(base + q);
    if (count == 0 || count > 1000000) return;
    if (q + 12 > rsize) return;
    int64_t e = q + 4;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t port = rd_u16(base + e);
        const uint32_t proto = rd_u16(base + e + 2);
        const uint32_t len = rd_u32(base + e + 4);
        if (e + 8 + static_cast<int64_t>(len) > rsize) return;
        ports_[port * 2 + (proto != 0 ? 1 : 0)] =
            read_utf16le_bounded(base + e + 8, static_cast<int32_t>(len));
        e += 8 + static_cast<int64_t>(len);
        if (i + 1 < count && e + 8 > rsize) return;
    }
}

}  // namespace vantrel
