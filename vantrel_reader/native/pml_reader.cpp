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
    // Mapped by pages, not in 2 MB blocks: the scans give back the pages
    // behind them (release), and giving back some pages of a block unmaps all of
    // it, the pages a scan is still reading with it.
    ::madvise(p, static_cast<size_t>(size_), MADV_NOHUGEPAGE);
    guard_ = std::make_unique<MappingGuard>(p, static_cast<size_t>(size_));
}

bool MmapFile::intact() const {
    if (guard_ && guard_->faulted()) return false;
    struct stat st;
    return ::fstat(fd_, &st) == 0 && static_cast<int64_t>(st.st_size) >= size_;
}

int64_t MmapFile::page_size() {
    static const int64_t size = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<int64_t>(page) : int64_t{4096};
    }();
    return size;
}

void MmapFile::release(int64_t offset, int64_t size) const {
    if (data_ == nullptr || size <= 0) return;
    const int64_t page = page_size();
    const int64_t end = std::min(size_, offset > size_ - size ? size_ : offset + size);
    const int64_t from = offset <= 0 ? 0 : (offset + page - 1) / page * page;
    const int64_t to = end == size_ ? end : end / page * page;  // the file's last page: to its end
    if (from >= to) return;
    // The base is page-aligned, so is data_ + from. Failure only leaves the
    // pages resident.
    ::madvise(const_cast<uint8_t*>(data_) + from, static_cast<size_t>(to - from), MADV_DONTNEED);
}

MmapFile::~MmapFile() {
    guard_.reset();  // out of the handler's table before the pages go
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
    if (fd_ != -1) ::close(fd_);
}

// ---------------------------------------------------------------------------
// Table regions

namespace {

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
        // A string is converted once for every call after it, so a string
        // that does not fit the region is not counted against any one call:
        // it reads as "".
        const ByteView region(region_, region_size_);
        const int64_t pos = static_cast<int64_t>(e);
        const uint32_t len = region.u32_or0(pos + STR_ENTRY_LENGTH);
        if (len != 0 && region.fits(pos + STR_ENTRY_BODY, len))
            entry.text = read_utf16le_bounded(region.data() + pos + STR_ENTRY_BODY, len);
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

PmlReader::PmlReader(const std::string& file_path, OpenMode mode) {
    mmap_ = std::make_unique<MmapFile>(file_path);
    if (mode == OpenMode::SALVAGE) salvage_ = std::make_unique<SalvageReport>();
    parse_header();
    if (salvage_) {
        salvage_events();
        salvage_tables();
    } else {
        parse_event_offsets();
        parse_strings_table();
        {
            FallbackScope scope(&process_table_fallbacks_);
            parse_process_table();
        }
        parse_hostnames_and_ports();
    }
    // Tables read as zeros where the file shrank while they were decoded.
    if (!mmap_->intact()) throw CaptureDamaged("Capture file was truncated while open.");
}

PmlReader::~PmlReader() = default;

void PmlReader::release(int64_t offset, int64_t size) const {
    if (mmap_) mmap_->release(offset, size);
}

void PmlReader::close() {
    mmap_.reset();
    event_offsets_.clear();
    event_offsets_.shrink_to_fit();
    processes_.clear();
    process_table_fallbacks_.clear();
    hostnames_.clear();
    ports_.clear();
    strings_.reset();
    process_region_ = ByteView();
}

const PmlProcessInfo* PmlReader::get_process(uint32_t process_index) const {
    auto it = processes_.find(process_index);
    return it == processes_.end() ? nullptr : &it->second;
}

void PmlReader::parse_header() {
    const ByteView file(mmap_->data(), mmap_->size());
    if (file.size() < PmlHeader::SIZE) throw CaptureDamaged("File too small to contain a valid PML header.");
    // Every field below lies inside the header just checked.
    const FixedBytes<HDR_SIZE> d = file.fixed<HDR_SIZE>(0);
    const uint8_t* raw = d.data();
    if (raw[HDR_SIGNATURE] != 'P' || raw[HDR_SIGNATURE + 1] != 'M' || raw[HDR_SIGNATURE + 2] != 'L' ||
        raw[HDR_SIGNATURE + 3] != '_')
        throw CaptureDamaged("Not a PML capture file (signature missing).");
    PmlHeader& h = header_;
    h.version = d.u32<HDR_VERSION>();
    if (h.version != 9)
        throw CaptureDamaged("PML version " + std::to_string(h.version) + " is not supported (only v9).");
    h.is_64bit = d.u32<HDR_IS_64BIT>() != 0;
    h.computer_name = read_utf16le_fixed(raw + HDR_COMPUTER_NAME, HDR_COMPUTER_NAME_BYTES);
    h.system_root = read_utf16le_fixed(raw + HDR_SYSTEM_ROOT, HDR_SYSTEM_ROOT_BYTES);
    h.number_of_events = d.u32<HDR_NUMBER_OF_EVENTS>();
    h.events_offset = d.u64<HDR_EVENTS_OFFSET>();
    h.events_offsets_array_offset = d.u64<HDR_EVENT_OFFSETS_ARRAY>();
    h.process_table_offset = d.u64<HDR_PROCESS_TABLE>();
    h.strings_table_offset = d.u64<HDR_STRINGS_TABLE>();
    h.icon_table_offset = d.u64<HDR_ICON_TABLE>();
    h.windows_major_number = d.u32<HDR_WINDOWS_MAJOR>();
    h.windows_minor_number = d.u32<HDR_WINDOWS_MINOR>();
    h.windows_build_number = d.u32<HDR_WINDOWS_BUILD>();
    h.windows_build_number_after_decimal = d.u32<HDR_WINDOWS_BUILD_AFTER_DECIMAL>();
    h.service_pack_name = read_utf16le_fixed(raw + HDR_SERVICE_PACK, HDR_SERVICE_PACK_BYTES);
    h.number_of_logical_processors = d.u32<HDR_LOGICAL_PROCESSORS>();
    h.ram_memory_size = d.u64<HDR_RAM_MEMORY_SIZE>();
    h.header_size = d.u64<HDR_HEADER_SIZE>();
    h.hosts_and_ports_tables_offset = d.u64<HDR_HOSTS_AND_PORTS>();
    // A salvaging open takes whatever the offsets still say.
    if (salvage_) return;
    if (h.events_offset == 0 || h.events_offsets_array_offset == 0 || h.process_table_offset == 0 ||
        h.strings_table_offset == 0 || h.icon_table_offset == 0)
        throw CaptureDamaged("PML was not closed cleanly during capture and is corrupt.");
    if (h.header_size != static_cast<uint64_t>(PmlHeader::SIZE) || h.hosts_and_ports_tables_offset == 0)
        throw CaptureDamaged("PML is corrupt and cannot be opened.");
}

void PmlReader::parse_event_offsets() {
    const uint64_t file_size = static_cast<uint64_t>(mmap_->size());
    const uint64_t start = header_.events_offsets_array_offset;
    const uint64_t count = header_.number_of_events;
    // start + 5 * count, compared without wrapping around 2^64.
    if (start > file_size || IDX_ENTRY_SIZE * count > file_size - start)
        throw CaptureDamaged("Event offsets array extends beyond file.");
    event_offsets_.resize(count);
    // The whole index lies in the file (checked above): each entry is a
    // block read with no check of its own.
    const ByteView index(mmap_->data() + start, static_cast<int64_t>(IDX_ENTRY_SIZE * count));
    for (uint64_t i = 0; i < count; ++i) {
        const FixedBytes<IDX_ENTRY_SIZE> e = index.fixed<IDX_ENTRY_SIZE>(static_cast<int64_t>(i) * IDX_ENTRY_SIZE);
        // The fifth byte's bit 0 is bit 32 of the offset.
        event_offsets_[i] =
            static_cast<int64_t>(e.u32<IDX_OFFSET_LOW>()) + (static_cast<int64_t>(e.u8<IDX_OFFSET_HIGH>() & 1) << 32);
    }
    // The index is held in event_offsets_ from here on (the pages it shares
    // with the records or tables around it stay).
    release(static_cast<int64_t>(start), static_cast<int64_t>(IDX_ENTRY_SIZE * count));
}

void PmlReader::parse_strings_table() {
    const uint64_t start = header_.strings_table_offset;
    const uint64_t end = header_.icon_table_offset;
    if (!region_ok(start, end, mmap_->size())) throw CaptureDamaged("Invalid strings table region.");
    read_strings_table(ByteView(mmap_->data() + start, static_cast<int64_t>(end - start)));
}

void PmlReader::read_strings_table(ByteView r) {
    const uint32_t n = r.u32(STR_TABLE_COUNT, "strings table: count");
    // Only entries inside the region are stored; the rest read as offset 0.
    const uint64_t in_region = static_cast<uint64_t>((r.size() - STR_TABLE_OFFSETS) / 4);
    const uint64_t stored = n < in_region ? n : in_region;
    std::vector<uint32_t> offsets(stored);
    for (uint64_t i = 0; i < stored; ++i)
        offsets[i] = r.u32(STR_TABLE_OFFSETS + 4 * static_cast<int64_t>(i), "strings table: string offset");
    strings_ = std::make_unique<PmlStringTable>(r.data(), r.size(), n, std::move(offsets));
}

void PmlReader::parse_process_table() {
    const uint64_t start = header_.process_table_offset;
    const uint64_t end = header_.strings_table_offset;
    if (!region_ok(start, end, mmap_->size())) throw CaptureDamaged("Invalid process table region.");
    read_process_table(ByteView(mmap_->data() + start, static_cast<int64_t>(end - start)));
}

void PmlReader::read_process_table(ByteView r) {
    process_region_ = r;
    const uint32_t m = r.u32(PROC_TABLE_COUNT, "process table: count");
    if (m > 1000000) throw CaptureDamaged("Corrupt PML: process count too large");
    if (m == 0) return;
    const int p = pvoid_size();
    const int64_t offsets_at = PROC_TABLE_INDEXES + 4 * static_cast<int64_t>(m);
    // Entries that lie wholly inside the region; every later one reads as
    // offset 0, so they all name the record at the table start, and since a
    // later record replaces an earlier one, decoding that record once after
    // the others gives the same table as decoding it for each of them.
    const int64_t held = std::min<int64_t>(m, std::max<int64_t>(0, (r.size() - offsets_at) / 4));
    processes_.reserve(static_cast<size_t>(held + 1));
    const PmlStringTable& strings = *strings_;
    const auto decode = [&](int64_t o) {
        if (o >= r.size()) return;
        const ByteView rec = r.from(o);
        const int64_t count_at = PROC_MODULE_COUNT_BASE + p;
        // A salvaging open keeps only records that are whole up to their
        // module count, and the modules that are whole after it.
        if (salvage_ && !rec.fits(count_at, 4)) return;
        PmlProcessInfo info;
        info.process_index = rec.u32(PROC_INDEX, "process record: process index");
        info.process_id = rec.u32(PROC_ID, "process record: process id");
        info.parent_process_id = rec.u32(PROC_PARENT_ID, "process record: parent process id");
        info.parent_process_index = rec.u32(PROC_PARENT_INDEX, "process record: parent process index");
        info.authentication_id = rec.u64(PROC_AUTHENTICATION_ID, "process record: authentication id");
        info.session_number = rec.u32(PROC_SESSION, "process record: session");
        info.start_time = rec.u64(PROC_START_TIME, "process record: start time");
        info.end_time = rec.u64(PROC_END_TIME, "process record: end time");
        info.is_virtualized = rec.u32(PROC_VIRTUALIZED, "process record: virtualized");
        info.is_64bit = rec.u32(PROC_IS_64BIT, "process record: 64-bit") != 0;
        // Texts are named here and converted when first read.
        const auto text = [&](int64_t at, PmlText::Trim trim) {
            return PmlText{&strings, rec.u32(at, "process record: text index"), trim};
        };
        info.integrity = text(PROC_INTEGRITY, PmlText::TRIM_RIGHT);
        info.user = text(PROC_USER, PmlText::TRIM_RIGHT);
        info.process_name = text(PROC_NAME, PmlText::TRIM_RIGHT);
        info.image_path = text(PROC_IMAGE_PATH, PmlText::TRIM_RIGHT);
        info.command_line = text(PROC_COMMAND_LINE, PmlText::TRIM_BOTH);
        info.company = text(PROC_COMPANY, PmlText::TRIM_RIGHT);
        info.version = text(PROC_VERSION, PmlText::TRIM_RIGHT);
        info.description = text(PROC_DESCRIPTION, PmlText::TRIM_RIGHT);
        if (rec.fits(count_at, 4)) {
            const uint32_t k = rec.u32(count_at, "process record: module count");
            if (k <= 100000) {
                info.module_count = k;
                info.modules_offset = o + count_at + PROC_MODULES_AFTER_COUNT;
                if (salvage_) info.module_count = whole_modules(info);
            }
        } else {
            note_fallback("process record: module count");
        }
        processes_.insert_or_assign(info.process_index, info);  // a later record replaces an earlier one
    };
    // An entry that repeats the one before it would store the same record again.
    const ByteView entries = r.sub(offsets_at, 4 * held);
    for (int64_t i = 0; i < held; ++i) {
        const uint32_t o = entries.u32(4 * i, "process table: record offset");
        if (i == 0 || o != entries.u32(4 * (i - 1), "process table: record offset")) decode(o);
    }
    if (held < m) decode(0);
}

std::vector<PmlModuleInfo> PmlReader::process_modules(const PmlProcessInfo& proc) const {
    std::vector<PmlModuleInfo> modules;
    if (!mmap_ || !strings_ || proc.module_count == 0) return modules;
    const ByteView r = process_region_;
    const int p = pvoid_size();
    const int64_t stride = 2 * p + MOD_FIXED_SIZE;
    const PmlStringTable& strings = *strings_;
    modules.reserve(proc.module_count);
    for (uint32_t k = 0; k < proc.module_count; ++k) {
        const int64_t m = proc.modules_offset + stride * k;
        const int64_t f = m + 2 * p;  // the fixed part after the two pointers
        PmlModuleInfo mod;
        mod.base_address = r.ptr(m + MOD_BASE_ADDRESS_SLOT * p, p, "module record: base address");
        mod.size = r.u32(f + MOD_SIZE, "module record: size");
        mod.path = strings.get(r.u32(f + MOD_PATH, "module record: text index"));
        mod.version = strings.get(r.u32(f + MOD_VERSION, "module record: text index"));
        mod.company = strings.get(r.u32(f + MOD_COMPANY, "module record: text index"));
        mod.description = strings.get(r.u32(f + MOD_DESCRIPTION, "module record: text index"));
        mod.timestamp = r.u32(f + MOD_TIMESTAMP, "module record: time stamp");
        modules.push_back(std::move(mod));
    }
    return modules;
}

uint32_t PmlReader::whole_modules(const PmlProcessInfo& proc) const {
    const int64_t room = process_region_.size() - proc.modules_offset;
    if (proc.module_count == 0 || room <= 0) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(proc.module_count, room / (2 * pvoid_size() + MOD_FIXED_SIZE)));
}

PmlReader::NameTablesRead PmlReader::parse_hostnames_and_ports() {
    NameTablesRead found;
    const int64_t file_size = mmap_->size();
    const uint64_t off = header_.hosts_and_ports_tables_offset;
    if (off == 0 || (off >> 63) || off > static_cast<uint64_t>(file_size)) return found;
    const ByteView r = ByteView(mmap_->data(), file_size).from(static_cast<int64_t>(off));
    const int64_t rsize = r.size();
    if (rsize < 5) return found;
    const uint32_t h = r.u32(HOST_TABLE_COUNT, "host table: count");
    if (h > 1000000) return found;
    found.hosts_found = true;
    uint32_t hosts_read = 0;

    // An entry cut short by the end of the file ends the table (its address
    // is skipped, and the port table is read after it).
    int64_t pos = HOST_TABLE_ENTRIES;
    if (h != 0 && r.fits(HOST_TABLE_ENTRIES, HOST_ADDRESS_BYTES)) {
        for (uint32_t i = 0; i < h && r.fits(pos, HOST_ADDRESS_BYTES); ++i) {
            std::string key(reinterpret_cast<const char*>(r.data() + pos + HOST_ADDRESS), HOST_ADDRESS_BYTES);
            if (!r.fits(pos, HOST_NAME)) {
                pos += HOST_ADDRESS_BYTES;
                break;
            }
            const uint32_t len = r.u32(pos + HOST_NAME_LENGTH, "host table: name length");
            if (!r.fits(pos + HOST_NAME, len)) {
                pos += HOST_NAME;
                break;
            }
            hostnames_[std::move(key)] = read_utf16le_bounded(r.data() + pos + HOST_NAME, static_cast<int32_t>(len));
            pos += HOST_NAME + static_cast<int64_t>(len);
            ++hosts_read;
        }
    }
    found.hosts_whole = hosts_read == h;

    const int64_t q = pos;
    if (!r.fits(q, 4)) return found;
    const uint32_t count = r.u32(q + PORT_TABLE_COUNT, "port table: count");
    found.ports_found = count <= 1000000;
    found.ports_whole = count == 0;
    if (count == 0 || count > 1000000) return found;
    if (!r.fits(q, PORT_TABLE_ENTRIES + PORT_NAME)) return found;
    int64_t e = q + PORT_TABLE_ENTRIES;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t port = r.u16(e + PORT_NUMBER, "port table: port");
        const uint32_t proto = r.u16(e + PORT_PROTOCOL, "port table: protocol");
        const uint32_t len = r.u32(e + PORT_NAME_LENGTH, "port table: name length");
        if (!r.fits(e + PORT_NAME, len)) return found;
        ports_[port * 2 + (proto != 0 ? 1 : 0)] =
            read_utf16le_bounded(r.data() + e + PORT_NAME, static_cast<int32_t>(len));
        e += PORT_NAME + static_cast<int64_t>(len);
        if (i + 1 < count && !r.fits(e, PORT_NAME)) return found;
    }
    found.ports_whole = true;
    return found;
}

}  // namespace vantrel
