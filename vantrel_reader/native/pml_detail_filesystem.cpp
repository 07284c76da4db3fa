// Decoding of file-system event details into one flat JSON object.
//
// Record layout (P = pointer size of the capture, 4 or 8):
//   0          sub-operation (the information class where the operation has one)
//   4          I/O parameter block, 5 * P + 20 bytes
//   5P + 24    path size word: bit 15 = one byte per character, bits 0-14 = count
//   5P + 28    path text, then operation-specific bytes
// Query operations find their result in the extra-details region; set
// operations carry their input after the path.

#include "pml_detail_filesystem.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "pml_detail.h"
#include "pml_enums.h"
#include "pml_utils.h"

namespace vantrel {

namespace {

// ---------------------------------------------------------------------------
// Small shared helpers

__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...) {
    char buf[96];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return std::string();
    return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

std::string dec_u(uint64_t v) { return fmt("%llu", static_cast<unsigned long long>(v)); }
std::string dec_i(int64_t v) { return fmt("%lld", static_cast<long long>(v)); }

bool is64(const FsDetailCtx& c) { return c.pvoid_size == 8; }

// The I/O parameter block; when the record is shorter than the block, the
// range ends with the detail bytes.
DetailReader io_block(const FsDetailCtx& c) {
    return DetailReader(c.detail_data + c.details_io_offset,
                        std::min(c.details_io_size, c.detail_size - c.details_io_offset));
}

// The detail bytes that follow the path text.
DetailReader after_path(const FsDetailCtx& c) {
    return DetailReader(c.detail_data + c.after_path_pos, c.detail_size - c.after_path_pos);
}

DetailReader extra(const FsDetailCtx& c) { return DetailReader(c.extra_data, c.extra_size); }

// A fresh reader over r's bytes, placed at off: a field that does not fit
// there reads as 0.
DetailReader at(const DetailReader& r, int off) {
    DetailReader s(r.data, r.size);
    s.skip(off);
    return s;
}

// Bytes left in r from its position on.
int64_t remaining(const DetailReader& r) { return static_cast<int64_t>(r.size) - r.pos; }

struct BitName {
    uint32_t bit;
    const char* name;
};

// Names of the set bits joined with ", " in table order. Bits without a
// row are stored in *unnamed when asked for.
template <size_t N>
std::string join_bits(uint32_t v, const BitName (&tbl)[N], uint32_t* unnamed = nullptr) {
    std::string out;
    uint32_t rest = v;
    for (const BitName& row : tbl) {
        if ((v & row.bit) == 0) continue;
        if (!out.empty()) out += ", ";
        out += row.name;
        rest &= ~row.bit;
    }
    if (unnamed) *unnamed = rest;
    return out;
}

const char* const TIME_KEYS[] = {"CreationTime", "LastAccessTime", "LastWriteTime", "ChangeTime"};

// Four consecutive FILETIMEs: creation, last access, last write, change.
void emit_times(DetailReader& r, JsonBuilder& jb, int tz, bool allow_epoch) {
    for (const char* key : TIME_KEYS) jb.add_str(key, format_filetime_local(r.u64(), tz, allow_epoch));
}

// FILE_NETWORK_OPEN_INFORMATION, returned both by QueryOpen and by the
// network-open information class.
void emit_network_open(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 52) return;
    DetailReader r = extra(c);
    emit_times(r, jb, c.tz_offset_seconds, false);
    jb.add_str("AllocationSize", dec_u(r.u64()));
    jb.add_str("EndOfFile", dec_u(r.u64()));
    jb.add_str("FileAttributes", format_file_attributes(r.u32()));
}

// The event's own path text; empty when it does not lie within the record.
std::string path_text(const FsDetailCtx& c) {
    const int64_t bytes = c.path_is_ascii ? c.path_count : 2 * static_cast<int64_t>(c.path_count);
    if (c.path_start_pos + bytes > c.detail_size) return std::string();
    const uint8_t* p = c.detail_data + c.path_start_pos;
    if (c.path_is_ascii) return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(bytes));
    return utf16le_to_utf8(p, c.path_count);
}

// ---------------------------------------------------------------------------
// Whole operations

const char* const PRIO_NAMES[] = {nullptr, "Very Low", "Low", "Normal", "High", "Critical"};

void handle_fs_read_write(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader io = io_block(c);
    io.skip(4);
    const uint32_t flags = io.u32();
    io.skip(4);
    uint32_t length = io.u32();
    io.skip(is64(c) ? 12 : 4);
    const int64_t offset = io.i64();

    const uint32_t priority = (flags >> 17) & 7;
    const uint32_t io_flags = flags & 0xE000FF;

    jb.add_str("Offset", dec_i(offset));
    // The extra region holds the byte count actually transferred.
    if (c.extra_size >= 4) length = rd_u32(c.extra_data);
    jb.add_str("Length", dec_u(length));
    if (io_flags != 0) {
        const std::string text = get_io_flags_string(io_flags);
        if (!text.empty()) jb.add_str("I/O Flags", text);
    }
    if (priority >= 1 && priority <= 5) {
        jb.add_str("Priority", PRIO_NAMES[priority]);
    } else if (priority != 0) {
        jb.add_hex("Priority", priority);
    }
}

void handle_fs_create_file(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader d = after_path(c);
    const uint32_t desired_access = d.u32();
    const uint8_t sid_len = d.u8();
    jb.add_str("Desired Access", format_file_desired_access(desired_access));

    DetailReader io = io_block(c);
    io.skip(is64(c) ? 20 : 16);
    const uint32_t word = io.u32();
    if (is64(c)) io.skip(4);
    const uint16_t attributes = io.u16();
    const uint16_t share = io.u16();
    io.skip(4 + 2 * c.pvoid_size);
    const uint32_t allocation = io.u32();
    const uint32_t options = word & 0xFFFFFF;
    const uint32_t disposition = word >> 24;

    const char* disp_name = fs_disposition_name(disposition);
    jb.add_str("Disposition", disp_name ? std::string(disp_name) : dec_u(disposition));
    jb.add_str("Options", format_file_options(options));
    jb.add_str("Attributes", format_file_attributes(attributes));
    jb.add_str("ShareMode", format_file_share_mode(share));
    if (disposition == 1) {
        jb.add_str("AllocationSize", "n/a");
    } else {
        jb.add_uint("AllocationSize", allocation);
    }

    if (sid_len != 0) {
        // An impersonation SID follows three bytes of padding.
        d.skip(3);
        if (remaining(d) >= sid_len) {
            const std::string who = format_sid_name(d.data + d.pos, sid_len);
            if (!who.empty()) jb.add_str("Impersonating", who);
        }
    } else if (c.extra_size >= 4) {
        const char* result = fs_open_result_name(rd_u32(c.extra_data));
        jb.add_str("OpenResult", result ? result : "<unknown>");
    }
}

void handle_fs_create_file_mapping(const FsDetailCtx& c, JsonBuilder& jb) {
    const DetailReader io = io_block(c);
    const uint32_t sync_type = at(io, 12).u32();
    const uint32_t protection = at(io, 20).u32();
    const char* name = sync_type_name(sync_type);
    jb.add_str("SyncType", name ? std::string(name) : fmt("SyncType%u", sync_type));
    if ((protection & 0x3FF) != 0) jb.add_str("PageProtection", format_section_page_protection(protection));
}

void handle_fs_query_open(const FsDetailCtx& c, JsonBuilder& jb) { emit_network_open(c, jb); }

void handle_fs_mdl_complete(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader io = io_block(c);
    io.skip(12);
    if (!io.has(c.pvoid_size)) return;
    const uint64_t mdl = is64(c) ? io.u64() : io.u32();
    jb.add_hex("MDL", mdl);
}

void handle_fs_check_if_possible(const FsDetailCtx& c, JsonBuilder& jb) {
    const DetailReader io = io_block(c);
    if (io.size < 40) return;
    const int64_t offset = at(io, 12).i64();
    const int64_t length = at(io, 20).i64();
    const uint32_t check = at(io, 36).u32();
    jb.add_str("Operation", check == 1 ? "Read" : "Write");
    jb.add_str("Offset", dec_i(offset));
    jb.add_str("Length", dec_i(length));
}

void handle_fs_acquire_mod_write(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader d = after_path(c);
    if (d.has(4)) jb.add_str("EndingOffset", dec_u(d.u32()));
}

struct CodeName {
    uint32_t code;
    const char* name;
};

const CodeName fsctl_tbl[] = {
    {0x0011C017, "FSCTL_PIPE_TRANSCEIVE"},
    {0x001401A3, "FSCTL_NETWORK_ENUMERATE_CONNECTIONS"},
    {0x001401A7, "FSCTL_NETWORK_GET_CONNECTION_INFO"},
    {0x001401AC, "FSCTL_NETWORK_DELETE_CONNECTION"},
    {0x001401C4, "FSCTL_LMR_GET_HINT_SIZE"},
    {0x00140390, "IOCTL_LMR_DISABLE_LOCAL_BUFFERING"},
    {0x004D0008, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
    {0x004D000C, "IOCTL_MOUNTDEV_QUERY_UNIQUE_ID"},
    {0x004D0014, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
    {0x004D0020, "IOCTL_MOUNTDEV_LINK_CREATED"},
    {0x004D0024, "IOCTL_MOUNTDEV_LINK_DELETED"},
    {0x004D0028, "IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME"},
    {0x006D0008, "IOCTL_MOUNTMGR_QUERY_POINTS"},
    {0x006D000C, "IOCTL_MOUNTMGR_DELETE_POINTS"},
    {0x006D0010, "IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT"},
    {0x006D0018, "IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER"},
    {0x00060194, "FSCTL_DFS_GET_REFERRALS"},
    {0x00090028, "FSCTL_IS_VOLUME_MOUNTED"},
    {0x00090078, "FSCTL_IS_VOLUME_DIRTY"},
    {0x000900A4, "FSCTL_SET_REPARSE_POINT"},
    {0x000900A8, "FSCTL_GET_REPARSE_POINT"},
    {0x000900BB, "FSCTL_READ_USN_JOURNAL"},
    {0x000900C0, "FSCTL_CREATE_OR_GET_OBJECT_ID"},
    {0x000900C4, "FSCTL_SET_SPARSE"},
    {0x000900D7, "FSCTL_SET_ENCRYPTION"},
    {0x000900DB, "FSCTL_ENCRYPTION_FSCTL_IO"},
    {0x000900EB, "FSCTL_READ_FILE_USN_DATA"},
    {0x000900F4, "FSCTL_QUERY_USN_JOURNAL"},
    {0x00090240, "FSCTL_REQUEST_OPLOCK"},
    {0x000940CF, "FSCTL_QUERY_ALLOCATED_RANGES"},
    {0x0009C040, "FSCTL_SET_COMPRESSION"},
};

constexpr uint32_t FSCTL_PIPE_TRANSCEIVE = 0x11C017;

void handle_fs_sys_dev_ioctl(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader io = io_block(c);
    io.skip(8);
    const uint32_t write_length = io.u32();
    const uint32_t read_length = io.u32();
    io.skip(is64(c) ? 12 : 4);
    const uint32_t code = io.u32();

    const auto* row = std::find_if(std::begin(fsctl_tbl), std::end(fsctl_tbl),
                                   [code](const CodeName& r) { return r.code == code; });
    if (row != std::end(fsctl_tbl)) {
        jb.add_str("Control", row->name);
    } else {
        jb.add_str("Control", fmt("0x%x (Device:0x%x Function:%u Method: %u)", code, code >> 16,
                                  (code >> 2) & 0xFFF, code & 3));
    }
    if (code == FSCTL_PIPE_TRANSCEIVE) {
        jb.add_str("WriteLength", dec_u(write_length));
        jb.add_str("ReadLength", dec_u(read_length));
    }
}

constexpr uint8_t SUB_OP_LOCK_FILE = 1;

void handle_fs_lock_unlock(const FsDetailCtx& c, JsonBuilder& jb) {
    const int p = c.pvoid_size;
    const DetailReader io = io_block(c);
    const int k = 4 * p + 12;
    bool fail_immediately = false;
    bool exclusive = false;
    if (io.size >= k + 2) {
        fail_immediately = io.data[k] != 0;
        exclusive = io.data[k + 1] != 0;
    }
    const int64_t offset = io.size >= 3 * p + 12 ? at(io, 3 * p + 4).i64() : 0;
    DetailReader d = after_path(c);
    const int64_t length = d.i64();  // 0 when fewer than 8 bytes remain

    const bool lock = c.sub_op == SUB_OP_LOCK_FILE;
    if (lock) jb.add_bool_str("Exclusive", exclusive);
    jb.add_str("Offset", dec_i(offset));
    jb.add_str("Length", dec_i(length));
    if (lock) jb.add_bool_str("Fail Immediately", fail_immediately);
}

const BitName si_tbl[] = {
    {0x1, "Owner"},          {0x2, "Group"},           {0x4, "DACL"},
    {0x8, "SACL"},           {0x10, "Label"},          {0x20, "Attribute"},
    {0x40, "Scope"},         {0x80, "Process Trust Label"},
    {0x100, "Access Filter"}, {0x1000, "Backup"},      {0x2000, "Protected DACL"},
    {0x4000, "Protected SACL"}, {0x10000, "Unprotected DACL"}, {0x20000, "Unprotected SACL"},
};

void handle_fs_query_set_security(const FsDetailCtx& c, JsonBuilder& jb) {
    const DetailReader io = io_block(c);
    if (io.size < 16) return;
    const std::string text = join_bits(at(io, 12).u32(), si_tbl);
    if (!text.empty()) jb.add_str("Information", text);
}

// ---------------------------------------------------------------------------
// QueryInformationFile classes: the record is in the extra-details region

void handle_fs_query_basic_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 36) return;
    DetailReader r = extra(c);
    emit_basic_info(r, jb, c.tz_offset_seconds, false);
}

void handle_fs_query_all_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 56) return;
    DetailReader r = extra(c);
    emit_times(r, jb, c.tz_offset_seconds, false);
    jb.add_str("FileAttributes", format_file_attributes(r.u32()));
    r.skip(4);
    jb.add_str("AllocationSize", dec_u(r.u64()));
    jb.add_str("EndOfFile", dec_u(r.u64()));
}

void handle_fs_query_standard_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 18) return;
    // With exactly 18 bytes the link count does not fit; it reads as 0 and
    // the two flags come from bytes 16 and 17.
    DetailReader r = extra(c);
    jb.add_str("AllocationSize", dec_u(r.u64()));
    jb.add_str("EndOfFile", dec_u(r.u64()));
    jb.add_str("NumberOfLinks", dec_u(r.u32()));
    jb.add_bool_str("DeletePending", r.u8() != 0);
    jb.add_bool_str("Directory", r.u8() != 0);
}

void handle_fs_query_internal_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 8) return;
    jb.add_hex("IndexNumber", rd_u64(c.extra_data));
}

void handle_fs_query_network_open_info(const FsDetailCtx& c, JsonBuilder& jb) { emit_network_open(c, jb); }

void handle_fs_query_name_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 4) return;
    const uint32_t len = rd_u32(c.extra_data);
    const int64_t after = c.extra_size - 4;
    if (len == 0 || after == 0) return;
    const int64_t n = std::min<int64_t>(len, after);
    if (n == 1) return;
    jb.add_str("Name", utf16le_to_utf8(c.extra_data + 4, n / 2));
}

void handle_fs_query_attribute_tag(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 8) return;
    jb.add_str("Attributes", format_file_attributes(rd_u32(c.extra_data)));
    jb.add_str("ReparseTag", fmt("0x%x", rd_u32(c.extra_data + 4)));
}

// ---------------------------------------------------------------------------
// SetInformationFile classes: the record follows the path

void handle_fs_set_basic_info(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader d = after_path(c);
    if (!d.has(36)) return;
    emit_basic_info(d, jb, c.tz_offset_seconds, true);
}

// A signed 64-bit size, shown only when all 8 bytes are there.
void emit_set_size(const FsDetailCtx& c, JsonBuilder& jb, const char* key) {
    DetailReader d = after_path(c);
    if (d.has(8)) jb.add_str(key, dec_i(d.i64()));
}

void handle_fs_set_allocation(const FsDetailCtx& c, JsonBuilder& jb) { emit_set_size(c, jb, "AllocationSize"); }

void handle_fs_set_eof(const FsDetailCtx& c, JsonBuilder& jb) { emit_set_size(c, jb, "EndOfFile"); }

void handle_fs_set_disposition(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader d = after_path(c);
    jb.add_bool_str("Delete", d.u8() != 0);
}

void handle_fs_set_disposition_ex(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader d = after_path(c);
    jb.add_bool_str("Delete", (d.u32() & 1) != 0);
}

// FILE_RENAME_INFORMATION / FILE_LINK_INFORMATION: flag, padding to the
// pointer size, root directory handle, name length in bytes, UTF-16 name.
void handle_fs_set_rename_link(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader d = after_path(c);
    if (!d.has(1)) return;
    jb.add_bool_str("ReplaceIfExists", d.data[d.pos] != 0);
    d.skip(c.pvoid_size);
    d.skip(c.pvoid_size);
    const uint32_t len = d.u32();
    if (len == 0 || remaining(d) < len) return;

    std::string name = utf16le_to_utf8(d.data + d.pos, len / 2);
    if (!name.empty() && name[0] != '\\') {
        // A relative target lives in the directory of the file being renamed.
        const std::string path = path_text(c);
        const size_t slash = path.rfind('\\');
        if (slash != std::string::npos) name = path.substr(0, slash + 1) + name;
    }
    jb.add_str("FileName", name);
}

// ---------------------------------------------------------------------------
// QueryVolumeInformation classes: the record is in the extra-details region

void handle_fs_query_info_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 17) return;
    const uint8_t* x = c.extra_data;
    const uint32_t serial = rd_u32(x + 8);
    const uint32_t label_len = rd_u32(x + 12);
    jb.add_str("VolumeCreationTime", format_filetime_local(rd_u64(x), c.tz_offset_seconds, true));
    jb.add_str("VolumeSerialNumber", fmt("%04X-%04X", serial >> 16, serial & 0xFFFF));
    jb.add_bool_str("SupportsObjects", x[16] != 0);

    // A label longer than the region shows the part that is present.
    std::string label;
    if (label_len != 0) {
        const int start = std::min(18, c.extra_size);
        const int64_t avail = c.extra_size - start;
        const int64_t n = avail >= label_len ? static_cast<int64_t>(label_len) : (avail & ~int64_t{1});
        if (avail >= 1 && n >= 1) label = utf16le_to_utf8(x + start, n / 2);
    }
    jb.add_str("VolumeLabel", label);
}

void handle_fs_query_size_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 24) return;
    DetailReader r = extra(c);
    jb.add_str("TotalAllocationUnits", dec_u(r.u64()));
    jb.add_str("AvailableAllocationUnits", dec_u(r.u64()));
    jb.add_str("SectorsPerAllocationUnit", dec_u(r.u32()));
    jb.add_str("BytesPerSector", dec_u(r.u32()));
}

void handle_fs_query_full_size_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 32) return;
    DetailReader r = extra(c);
    jb.add_str("TotalAllocationUnits", dec_u(r.u64()));
    jb.add_str("CallerAvailableAllocationUnits", dec_u(r.u64()));
    jb.add_str("ActualAvailableAllocationUnits", dec_u(r.u64()));
    jb.add_str("SectorsPerAllocationUnit", dec_u(r.u32()));
    jb.add_str("BytesPerSector", dec_u(r.u32()));
}

// Device types 1 to 45.
const char* const dt_tbl[] = {
    "Beep", "CD-ROM", "CD-ROM File System", "Controller", "Datalink", "DFS", "Disk",
    "Disk File System", "File System", "Inport Port", "Keyboard", "Mailslot", "MIDI In",
    "MIDI Out", "Mouse", "Multi UNC Provider", "Named Pipe", "Network", "Network Browser",
    "Network File System", "NULL", "Parallel Port", "Physical Netcard", "Printer", "Scanner",
    "Serial Mouse Port", "Serial Port", "Screen", "Sound", "Streams", "Tape", "Tape File System",
    "Transport", "Unknown", "Video", "Virtual Disk", "Wave In", "Wave Out", "8042 Port",
    "Network Redirector", "Battery", "Bus Extender", "Filter", "Human Interface Device", "ACPI",
};

const BitName ch_tbl[] = {
    {0x1, "Removable"}, {0x2, "Read-Only"}, {0x4, "Floppy"}, {0x8, "Write-Once"},
    {0x10, "Remote"},   {0x20, "Mounted"},  {0x40, "Virtual"}, {0x80, "Secure Open"},
};

void handle_fs_query_device_info_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 8) return;
    const uint32_t type = rd_u32(c.extra_data);
    const size_t n_types = sizeof dt_tbl / sizeof dt_tbl[0];
    jb.add_str("DeviceType", type >= 1 && type <= n_types ? std::string(dt_tbl[type - 1]) : fmt("0x%x", type));
    const std::string chars = join_bits(rd_u32(c.extra_data + 4), ch_tbl);
    if (!chars.empty()) jb.add_str("Characteristics", chars);
}

const BitName fa_tbl[] = {
    {0x2, "Case Preserved"},  {0x1, "Case Sensitive"}, {0x4, "Unicode"},
    {0x8, "ACLs"},            {0x10, "Compression"},   {0x40000, "Named Streams"},
    {0x20000, "EFS"},         {0x10000, "Object IDs"}, {0x80, "Reparse Points"},
    {0x40, "Sparse Files"},   {0x20, "Quotas"},        {0x200000, "Transactions"},
};

void handle_fs_query_attribute_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 12) return;
    const uint8_t* x = c.extra_data;
    uint32_t unnamed = 0;
    std::string attrs = join_bits(rd_u32(x), fa_tbl, &unnamed);
    if (unnamed != 0) {
        if (!attrs.empty()) attrs += ", ";
        attrs += fmt("0x%x", unnamed);
    }
    jb.add_str("FileSystemAttributes", attrs.empty() ? std::string("n/a") : attrs);
    jb.add_str("MaximumComponentNameLength", dec_i(static_cast<int32_t>(rd_u32(x + 4))));
    const uint32_t name_len = rd_u32(x + 8);
    if (name_len != 0 && c.extra_size >= 12 + static_cast<int64_t>(name_len))
        jb.add_str("FileSystemName", utf16le_to_utf8(x + 12, name_len / 2));
}

// ---------------------------------------------------------------------------
// DirectoryControl

// Directory information classes and where each entry keeps its name.
struct DirClass {
    uint32_t cls;
    const char* name;
    int name_len_at;
    int name_at;
    int fixed;  // bytes of an entry that must be present
};

const DirClass fic_tbl[] = {
    {1, "FileDirectoryInformation", 60, 64, 64},
    {2, "FileFullDirectoryInformation", 60, 68, 64},
    {3, "FileBothDirectoryInformation", 60, 94, 64},
    {12, "FileNamesInformation", 8, 12, 12},
    {37, "FileIdBothDirectoryInformation", 60, 104, 64},
    {38, "FileIdFullDirectoryInformation", 60, 80, 64},
};

constexpr int MAX_LISTED_NAMES = 6;

// Adds up to six names of the returned listing, keyed by the entry's
// position in the chain ("1", "2", ...; numbering starts at first_key).
void emit_listing(const FsDetailCtx& c, const DirClass& dc, int first_key, JsonBuilder& jb) {
    const int64_t size = c.extra_size;
    const uint8_t* x = c.extra_data;
    int64_t e = 0;
    int key = first_key;
    int added = 0;
    while (e + 8 <= size) {
        const uint32_t next = rd_u32(x + e);
        if (e + dc.fixed > size) break;
        const uint32_t len = rd_u32(x + e + dc.name_len_at);
        if (len != 0 && e + dc.name_at + len <= size) {
            const std::string name = utf16le_to_utf8(x + e + dc.name_at, len / 2);
            if (!name.empty()) {
                if (added == MAX_LISTED_NAMES) break;
                jb.add_str(std::to_string(key).c_str(), name);
                ++added;
            }
        }
        if (next == 0) break;
        e += next;
        ++key;
    }
}

void handle_fs_query_directory(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader io = io_block(c);
    io.skip(is64(c) ? 28 : 20);
    const uint32_t cls = io.u32();
    const auto* dc = std::find_if(std::begin(fic_tbl), std::end(fic_tbl),
                                  [cls](const DirClass& d) { return d.cls == cls; });
    const bool known = dc != std::end(fic_tbl);
    if (known) {
        jb.add_str("FileInformationClass", dc->name);
    } else {
        jb.add_uint("FileInformationClass", cls);
    }

    // The search pattern is a PML string right after the path.
    bool filtered = false;
    DetailReader d = after_path(c);
    if (d.has(2)) {
        const uint16_t info = d.u16();
        const std::string filter = read_pml_string(c.detail_data, c.after_path_pos + 2, c.detail_size,
                                                   (info & 0x8000) != 0, info & 0x7FFF);
        if (!filter.empty()) {
            jb.add_str("Filter", filter);
            filtered = true;
        }
    }

    if (c.extra_size < 8 || !known) return;
    emit_listing(c, *dc, filtered ? 2 : 1, jb);
}

const BitName nc_tbl[] = {
    {0x1, "FILE_NOTIFY_CHANGE_FILE_NAME"},     {0x2, "FILE_NOTIFY_CHANGE_DIR_NAME"},
    {0x4, "FILE_NOTIFY_CHANGE_ATTRIBUTES"},    {0x8, "FILE_NOTIFY_CHANGE_SIZE"},
    {0x10, "FILE_NOTIFY_CHANGE_LAST_WRITE"},   {0x20, "FILE_NOTIFY_CHANGE_LAST_ACCESS"},
    {0x40, "FILE_NOTIFY_CHANGE_CREATION"},     {0x100, "FILE_NOTIFY_CHANGE_SECURITY"},
    {0x200, "FILE_NOTIFY_CHANGE_STREAM_NAME"}, {0x400, "FILE_NOTIFY_CHANGE_STREAM_SIZE"},
    {0x800, "FILE_NOTIFY_CHANGE_STREAM_WRITE"},
};

void handle_fs_notify_change_dir(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader io = io_block(c);
    io.skip(is64(c) ? 20 : 16);
    const uint32_t filter = io.u32();
    const std::string names = join_bits(filter, nc_tbl);
    jb.add_str("Filter", names.empty() ? fmt("0x%x", filter) : names);
}

// ---------------------------------------------------------------------------
// Dispatch table, scanned in order; the first matching row wins.

constexpr int16_t ANY = -1;

const FsOpEntry fs_handlers[] = {
    {30, 7, handle_fs_query_full_size_vol},
    {30, 4, handle_fs_query_device_info_vol},
    {30, 3, handle_fs_query_size_vol},
    {30, 5, handle_fs_query_attribute_vol},
    {30, 1, handle_fs_query_info_vol},
    {32, 1, handle_fs_query_directory},
    {32, 2, handle_fs_notify_change_dir},
    {26, 4, handle_fs_set_basic_info},
    {26, 19, handle_fs_set_allocation},
    {26, 20, handle_fs_set_eof},
    {26, 10, handle_fs_set_rename_link},
    {26, 65, handle_fs_set_rename_link},
    {26, 66, handle_fs_set_rename_link},
    {26, 11, handle_fs_set_rename_link},
    {26, 13, handle_fs_set_disposition},
    {26, 64, handle_fs_set_disposition_ex},
    {25, 4, handle_fs_query_basic_info},
    {25, 18, handle_fs_query_all_info},
    {25, 5, handle_fs_query_standard_info},
    {25, 6, handle_fs_query_internal_info},
    {25, 34, handle_fs_query_network_open_info},
    {25, 9, handle_fs_query_name_info},
    {25, 35, handle_fs_query_attribute_tag},
    {23, ANY, handle_fs_read_write},
    {24, ANY, handle_fs_read_write},
    {5, ANY, handle_fs_read_write},
    {3, ANY, handle_fs_read_write},
    {20, ANY, handle_fs_create_file},
    {19, ANY, handle_fs_create_file_mapping},
    {6, ANY, handle_fs_query_open},
    {2, ANY, handle_fs_mdl_complete},
    {4, ANY, handle_fs_mdl_complete},
    {7, ANY, handle_fs_check_if_possible},
    {17, ANY, handle_fs_acquire_mod_write},
    {33, ANY, handle_fs_sys_dev_ioctl},
    {34, ANY, handle_fs_sys_dev_ioctl},
    {37, ANY, handle_fs_lock_unlock},
    {40, ANY, handle_fs_query_set_security},
    {41, ANY, handle_fs_query_set_security},
};

static_assert(sizeof fs_handlers / sizeof fs_handlers[0] == static_cast<size_t>(FS_HANDLER_COUNT), "one row per handled operation");

}  // namespace

void emit_basic_info(DetailReader& r, JsonBuilder& jb, int tz, bool allow_epoch) {
    emit_times(r, jb, tz, allow_epoch);
    jb.add_str("FileAttributes", format_file_attributes(r.u32()));
}

std::string extract_filesystem_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation,
                                           const uint8_t* extra_data, int extra_size, int pvoid_size,
                                           int tz_offset_seconds) {
    JsonBuilder jb;
    FsDetailCtx c{};
    c.detail_data = detail_data;
    c.detail_size = detail_data != nullptr && detail_size > 0 ? detail_size : 0;
    c.extra_data = extra_data;
    c.extra_size = extra_data != nullptr && extra_size > 0 ? extra_size : 0;
    c.operation = operation;
    c.pvoid_size = pvoid_size == 8 ? 8 : 4;
    c.tz_offset_seconds = tz_offset_seconds;

    DetailReader r(c.detail_data, c.detail_size);
    c.sub_op = r.u8();
    r.skip(3);
    c.details_io_offset = r.pos;
    c.details_io_size = 5 * c.pvoid_size + 20;
    r.skip(c.details_io_size);
    const uint16_t info = r.u16();  // 0 when missing: no path
    r.skip(2);
    c.path_is_ascii = (info & 0x8000) != 0;
    c.path_count = info & 0x7FFF;
    c.path_start_pos = r.pos;
    r.skip(c.path_is_ascii ? c.path_count : 2 * c.path_count);
    c.after_path_pos = r.pos;

    for (const FsOpEntry& row : fs_handlers) {
        if (row.operation == operation && (row.sub_op < 0 || row.sub_op == c.sub_op)) {
            row.handler(c, jb);
            break;
        }
    }
    return jb.build();
}

}  // namespace vantrel
