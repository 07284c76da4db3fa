// Decoding of file-system event details into one flat detail object,
// written to a DetailSink.
//
// Record layout (P = pointer size of the capture, 4 or 8; the offsets are
// named in pml_types.h):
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
#include "pml_types.h"
#include "pml_utils.h"

namespace vantrel {

namespace {

// ---------------------------------------------------------------------------
// Small shared helpers

__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...) {
    // Formats into a fixed 96-byte buffer. vsnprintf returns the length the full text would have,
    // so a longer result is cut to the 95 bytes it actually wrote, and an encoding error (negative
    // return) gives an empty string.
    char buf[96];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return std::string();
    // The min keeps the copy within the bytes vsnprintf wrote; without it a long text would read
    // past the written part of buf.
    return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// A cursor over the extra-details region.
DetailReader extra(const FsDetailCtx& c) { return DetailReader(c.x, "file-system result"); }

// A cursor over the I/O parameter block. Fields read through it in sequence
// keep its rule: one that does not fit reads as 0 and leaves the cursor.
DetailReader io_cursor(const FsDetailCtx& c) { return DetailReader(c.io, "I/O parameter block"); }

// One row of a flag table: a mask, usually a single bit, and the name shown when it is set.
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

// The key order matches the order of the four FILETIMEs in the record, because emit_times pairs
// them by position.
const char* const TIME_KEYS[] = {"CreationTime", "LastAccessTime", "LastWriteTime", "ChangeTime"};

// Four consecutive FILETIMEs: creation, last access, last write, change.
void emit_times(DetailReader& r, DetailSink& out, int tz, bool allow_epoch) {
    // Each u64 advances the shared cursor by 8, so after this loop the caller's reader sits just
    // past the four times, ready for the attributes field that follows them.
    for (const char* key : TIME_KEYS) out.local_time(key, r.u64("file times"), tz, allow_epoch);
}

// FILE_NETWORK_OPEN_INFORMATION, returned both by QueryOpen and by the
// network-open information class.
void emit_network_open(const FsDetailCtx& c, DetailSink& out) {
    // The whole structure must be present before anything is written, so a short region gives no
    // partial times.
    if (c.x.size() < FSX_NETWORK_OPEN_SIZE) return;
    DetailReader r = extra(c);
    emit_times(r, out, c.tz_offset_seconds, false);
    out.decimal("AllocationSize", r.u64("network open information: allocation size"));
    out.decimal("EndOfFile", r.u64("network open information: end of file"));
    out.text("FileAttributes", recent_text<format_file_attributes>(r.u32("network open information: attributes")));
}

// The event's own path text; empty when it does not lie within the record.
std::string path_text(const FsDetailCtx& c) {
    // body_bytes comes from the size word: count bytes for one-byte text, twice the count for
    // UTF-16.
    const int64_t bytes = c.path.body_bytes();
    if (!c.d.fits(c.path_start, bytes)) return std::string();
    const uint8_t* p = c.d.data() + c.path_start;
    // One-byte paths are copied byte for byte; UTF-16 paths are converted using the character
    // count, not the byte count.
    if (c.path.is_ascii) return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(bytes));
    return utf16le_to_utf8(p, c.path.count);
}

// ---------------------------------------------------------------------------
// Whole operations

const char* const PRIO_NAMES[] = {nullptr, "Very Low", "Low", "Normal", "High", "Critical"};

// Reads flags, length and offset from the I/O parameter block in that order; each skip moves from
// the end of the last field read to the start of the next, so the skip lengths depend on the
// offsets in pml_types.h.
void handle_fs_read_write(const FsDetailCtx& c, DetailSink& out) {
    DetailReader io = io_cursor(c);
    io.skip(FSIO_RW_FLAGS);
    const uint32_t flags = io.u32("read/write detail: flags");
    io.skip(FSIO_RW_LENGTH - (FSIO_RW_FLAGS + 4));
    uint32_t length = io.u32("read/write detail: length");
    // The offset field sits after pointer-sized members, so its position depends on the capture's
    // pointer size.
    io.skip(fsio_rw_offset(c.pvoid_size) - (FSIO_RW_LENGTH + 4));
    const int64_t offset = io.i64("read/write detail: offset");

    // Priority is bits 17 to 19 of the flags word; for example flags 0x60000 gives (0x60000 >> 17)
    // & 7 = 3, shown as "Normal".
    const uint32_t priority = (flags >> 17) & 7;
    // The mask keeps bits 0 to 7 and 21 to 23 as the I/O flags, leaving out the priority bits.
    const uint32_t io_flags = flags & 0xE000FF;

    out.decimal_signed("Offset", offset);
    // The extra region holds the byte count actually transferred.
    if (c.x.fits(0, 4)) length = c.x.u32(0, "read/write result: length");
    // Without 4 extra bytes the length shown is the one from the parameter block.
    out.decimal("Length", length);
    if (io_flags != 0) {
        const std::string text = get_io_flags_string(io_flags);
        if (!text.empty()) out.text("I/O Flags", text);
    }
    // Priorities 1 to 5 index PRIO_NAMES (row 0 is never used); 6 and 7 are shown in hex and 0 is
    // left out.
    if (priority >= 1 && priority <= 5) {
        out.text("Priority", PRIO_NAMES[priority]);
    } else if (priority != 0) {
        out.hex("Priority", priority);
    }
}

// The desired access and SID size come from the bytes after the path; options, attributes, share
// mode and allocation come from the I/O parameter block.
void handle_fs_create_file(const FsDetailCtx& c, DetailSink& out) {
    const int p = c.pvoid_size;
    DetailReader d(c.after_path, "create detail");
    const uint32_t desired_access = d.u32("create detail: desired access");
    const uint8_t sid_len = d.u8("create detail: SID size");
    out.text("Desired Access", recent_text<format_file_desired_access>(desired_access));

    DetailReader io = io_cursor(c);
    io.skip(fsio_create_options(p));
    const uint32_t word = io.u32("create detail: options");
    io.skip(fsio_create_attributes(p) - (fsio_create_options(p) + 4));
    const uint16_t attributes = io.u16("create detail: attributes");
    const uint16_t share = io.u16("create detail: share mode");
    io.skip(fsio_create_allocation(p) - (fsio_create_attributes(p) + 4));
    const uint32_t allocation = io.u32("create detail: allocation size");
    // The options word packs the disposition in its top byte and the options in the low 24 bits:
    // 0x01000060 gives disposition 1 and options 0x60.
    const uint32_t options = word & 0xFFFFFF;
    const uint32_t disposition = word >> 24;

    // A disposition with no name is shown as a plain decimal number.
    if (const char* disp_name = fs_disposition_name(disposition))
        out.text("Disposition", disp_name);
    else
        out.decimal("Disposition", disposition);
    out.text("Options", recent_text<format_file_options>(options));
    out.text("Attributes", recent_text<format_file_attributes>(attributes));
    out.text("ShareMode", recent_text<format_file_share_mode>(share));
    // For disposition 1 the allocation size is shown as "n/a" instead of the read value.
    if (disposition == 1) {
        out.text("AllocationSize", "n/a");
    } else {
        out.number("AllocationSize", allocation);
    }

    // A non-zero SID size selects the impersonation form; the open result from the extra region is
    // shown only when no SID is present.
    if (sid_len != 0) {
        // An impersonation SID follows three bytes of padding.
        d.skip(FS_CREATE_SID - (FS_CREATE_SID_SIZE + 1));
        // The SID is formatted only when all sid_len bytes remain; otherwise no Impersonating key
        // is written.
        if (d.has(sid_len)) {
            const std::string who = format_sid_name(d.cur(), sid_len);
            if (!who.empty()) out.text("Impersonating", who);
        }
    } else if (c.x.fits(0, 4)) {
        const char* result = fs_open_result_name(c.x.u32(0, "create result: open result"));
        // A code fs_open_result_name does not know is still shown, as "<unknown>".
        out.text("OpenResult", result ? result : "<unknown>");
    }
}

// Both fields are read at fixed offsets in the parameter block, not through a cursor.
void handle_fs_create_file_mapping(const FsDetailCtx& c, DetailSink& out) {
    const uint32_t sync_type = c.io.u32(FSIO_MAPPING_SYNC_TYPE, "file mapping detail: sync type");
    const uint32_t protection = c.io.u32(FSIO_MAPPING_PROTECTION, "file mapping detail: page protection");
    // An unnamed sync type is shown as "SyncType" followed by its number, for example "SyncType7".
    if (const char* name = sync_type_name(sync_type))
        out.text("SyncType", name);
    else
        out.text("SyncType", "SyncType" + format_decimal(sync_type));
    // Only the low ten bits decide whether PageProtection is shown; a value with none of them set
    // writes no key.
    if ((protection & 0x3FF) != 0) out.text("PageProtection", format_section_page_protection(protection));
}

void handle_fs_query_open(const FsDetailCtx& c, DetailSink& out) { emit_network_open(c, out); }

void handle_fs_mdl_complete(const FsDetailCtx& c, DetailSink& out) {
    // The MDL address is pointer-sized, so its width follows the capture's pointer size.
    if (!c.io.fits(FSIO_MDL, c.pvoid_size)) return;
    out.hex("MDL", c.io.ptr(FSIO_MDL, c.pvoid_size, "MDL detail: address"));
}

// Only the operation field's position is checked before the three reads.
void handle_fs_check_if_possible(const FsDetailCtx& c, DetailSink& out) {
    if (!c.io.fits(FSIO_FAST_IO_CHECK, 4)) return;
    const int64_t offset = static_cast<int64_t>(c.io.u64(FSIO_FAST_IO_OFFSET, "fast I/O detail: offset"));
    const int64_t length = static_cast<int64_t>(c.io.u64(FSIO_FAST_IO_LENGTH, "fast I/O detail: length"));
    const uint32_t check = c.io.u32(FSIO_FAST_IO_CHECK, "fast I/O detail: operation");
    // A check value of 1 is "Read"; every other value is shown as "Write".
    out.text("Operation", check == 1 ? "Read" : "Write");
    out.decimal_signed("Offset", offset);
    out.decimal_signed("Length", length);
}

void handle_fs_acquire_mod_write(const FsDetailCtx& c, DetailSink& out) {
    // EndingOffset is written only when the first 4 bytes after the path are present.
    if (c.after_path.fits(0, 4)) out.decimal("EndingOffset", c.after_path.u32(0, "mod write detail: ending offset"));
}

// One row of a lookup table from a control code to its name.
struct CodeName {
    uint32_t code;
    const char* name;
};

// Control codes with names, searched linearly by handle_fs_sys_dev_ioctl; a code not listed is
// shown split into its fields.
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

// Same code as the table's first row; for it the two buffer lengths are also shown.
constexpr uint32_t FSCTL_PIPE_TRANSCEIVE = 0x11C017;

// Write length and read length are read back to back; the skip then moves from the end of the read
// length to the pointer-size-dependent control-code field.
void handle_fs_sys_dev_ioctl(const FsDetailCtx& c, DetailSink& out) {
    DetailReader io = io_cursor(c);
    io.skip(FSIO_IOCTL_WRITE_LENGTH);
    const uint32_t write_length = io.u32("control detail: write length");
    const uint32_t read_length = io.u32("control detail: read length");
    io.skip(fsio_ioctl_code(c.pvoid_size) - (FSIO_IOCTL_READ_LENGTH + 4));
    const uint32_t code = io.u32("control detail: control code");

    const auto* row =
        std::find_if(std::begin(fsctl_tbl), std::end(fsctl_tbl), [code](const CodeName& r) { return r.code == code; });
    if (row != std::end(fsctl_tbl)) {
        out.text("Control", row->name);
    } else {
        // Device is bits 16 and up, Function bits 2 to 13, Method bits 0 and 1: code 0x90018 gives
        // "0x90018 (Device:0x9 Function:6 Method: 0)".
        out.text("Control",
                 fmt("0x%x (Device:0x%x Function:%u Method: %u)", code, code >> 16, (code >> 2) & 0xFFF, code & 3));
    }
    if (code == FSCTL_PIPE_TRANSCEIVE) {
        out.decimal("WriteLength", write_length);
        out.decimal("ReadLength", read_length);
    }
}

constexpr uint8_t SUB_OP_LOCK_FILE = 1;

// The two flag bytes and the offset come from the parameter block at pointer-size-dependent
// offsets; the length comes from the first 8 bytes after the path.
void handle_fs_lock_unlock(const FsDetailCtx& c, DetailSink& out) {
    const int p = c.pvoid_size;
    const int64_t k = fsio_lock_flags(p);
    bool fail_immediately = false;
    bool exclusive = false;
    // Both flag bytes must fit or both stay false.
    if (c.io.fits(k, 2)) {
        fail_immediately = c.io.u8(k, "lock detail: fail immediately") != 0;
        exclusive = c.io.u8(k + 1, "lock detail: exclusive") != 0;
    }
    // An offset field outside the block shows as 0.
    const int64_t offset = c.io.fits(fsio_lock_offset(p), 8)
                               ? static_cast<int64_t>(c.io.u64(fsio_lock_offset(p), "lock detail: offset"))
                               : 0;
    const int64_t length = static_cast<int64_t>(c.after_path.u64(0, "lock detail: length"));

    // Only sub-operation 1 shows the two lock flags; the order of keys is Exclusive, Offset,
    // Length, Fail Immediately.
    const bool lock = c.sub_op == SUB_OP_LOCK_FILE;
    if (lock) out.flag("Exclusive", exclusive);
    out.decimal_signed("Offset", offset);
    out.decimal_signed("Length", length);
    if (lock) out.flag("Fail Immediately", fail_immediately);
}

// Security information bits, listed in this order when set; bits without a row are dropped from
// the text.
const BitName si_tbl[] = {
    {0x1, "Owner"},
    {0x2, "Group"},
    {0x4, "DACL"},
    {0x8, "SACL"},
    {0x10, "Label"},
    {0x20, "Attribute"},
    {0x40, "Scope"},
    {0x80, "Process Trust Label"},
    {0x100, "Access Filter"},
    {0x1000, "Backup"},
    {0x2000, "Protected DACL"},
    {0x4000, "Protected SACL"},
    {0x10000, "Unprotected DACL"},
    {0x20000, "Unprotected SACL"},
};

// When no bit in the table is set, the Information key is left out.
void handle_fs_query_set_security(const FsDetailCtx& c, DetailSink& out) {
    if (!c.io.fits(FSIO_SECURITY_INFORMATION, 4)) return;
    const std::string text = join_bits(c.io.u32(FSIO_SECURITY_INFORMATION, "security detail: information"), si_tbl);
    if (!text.empty()) out.text("Information", text);
}

// ---------------------------------------------------------------------------
// QueryInformationFile classes: the record is in the extra-details region

void handle_fs_query_basic_info(const FsDetailCtx& c, DetailSink& out) {
    // The region must hold the whole basic record before any of it is shown.
    if (c.x.size() < FSX_BASIC_SIZE) return;
    DetailReader r = extra(c);
    // allow_epoch false makes a zero time read "n/a".
    emit_basic_info(r, out, c.tz_offset_seconds, false);
}

// After the four times and the attributes, 4 padding bytes are skipped so the allocation size is
// read at offset 40 of the region.
void handle_fs_query_all_info(const FsDetailCtx& c, DetailSink& out) {
    if (c.x.size() < FSX_ALL_SIZE) return;
    DetailReader r = extra(c);
    emit_times(r, out, c.tz_offset_seconds, false);
    out.text("FileAttributes", recent_text<format_file_attributes>(r.u32("all information: attributes")));
    r.skip(4);
    out.decimal("AllocationSize", r.u64("all information: allocation size"));
    out.decimal("EndOfFile", r.u64("all information: end of file"));
}

// The fields are read in sequence, 8 + 8 + 4 + 1 + 1 bytes, so a full record is 22 bytes.
void handle_fs_query_standard_info(const FsDetailCtx& c, DetailSink& out) {
    if (c.x.size() < FSX_STANDARD_MIN) return;
    // With exactly 18 bytes the link count does not fit; it reads as 0 and
    // the two flags come from bytes 16 and 17.
    DetailReader r = extra(c);
    out.decimal("AllocationSize", r.u64("standard information: allocation size"));
    out.decimal("EndOfFile", r.u64("standard information: end of file"));
    out.decimal("NumberOfLinks", r.u32("standard information: number of links"));
    out.flag("DeletePending", r.u8("standard information: delete pending") != 0);
    out.flag("Directory", r.u8("standard information: directory") != 0);
}

// The index number is shown in hex, and only when all 8 bytes are there.
void handle_fs_query_internal_info(const FsDetailCtx& c, DetailSink& out) {
    if (!c.x.fits(0, 8)) return;
    out.hex("IndexNumber", c.x.u64(0, "internal information: index number"));
}

void handle_fs_query_network_open_info(const FsDetailCtx& c, DetailSink& out) { emit_network_open(c, out); }

// The name length is in bytes and is clipped to what the region holds after the name offset.
void handle_fs_query_name_info(const FsDetailCtx& c, DetailSink& out) {
    if (!c.x.fits(0, 4)) return;
    const uint32_t len = c.x.u32(0, "name information: length");
    const int64_t after = c.x.size() - FSX_NAME;
    if (len == 0 || after == 0) return;
    // A length of 10 with only 7 bytes present gives n = 7 and 3 UTF-16 units; an odd byte is
    // dropped by n / 2.
    const int64_t n = std::min<int64_t>(len, after);
    // A single byte cannot hold one UTF-16 unit, so no Name is written.
    if (n == 1) return;
    out.text("Name", utf16le_to_utf8(c.x.data() + FSX_NAME, n / 2));
}

// The check covers the reparse tag at its offset; the attributes are read from offset 0 before it.
void handle_fs_query_attribute_tag(const FsDetailCtx& c, DetailSink& out) {
    if (!c.x.fits(FSX_TAG_REPARSE, 4)) return;
    out.text("Attributes", recent_text<format_file_attributes>(c.x.u32(0, "attribute tag information: attributes")));
    out.hex("ReparseTag", c.x.u32(FSX_TAG_REPARSE, "attribute tag information: reparse tag"));
}

// ---------------------------------------------------------------------------
// SetInformationFile classes: the record follows the path

void handle_fs_set_basic_info(const FsDetailCtx& c, DetailSink& out) {
    // 36 bytes are four 8-byte times plus the 4-byte attributes.
    if (!c.after_path.fits(0, 36)) return;
    DetailReader d(c.after_path, "basic information");
    // allow_epoch true shows a zero time as a date rather than "n/a", unlike the query classes.
    emit_basic_info(d, out, c.tz_offset_seconds, true);
}

// A signed 64-bit size, shown only when all 8 bytes are there.
void emit_set_size(const FsDetailCtx& c, DetailSink& out, const char* key) {
    // A size that is not fully present writes no key at all.
    if (c.after_path.fits(0, 8)) out.decimal_signed(key, static_cast<int64_t>(c.after_path.u64(0, "size information")));
}

void handle_fs_set_allocation(const FsDetailCtx& c, DetailSink& out) { emit_set_size(c, out, "AllocationSize"); }

void handle_fs_set_eof(const FsDetailCtx& c, DetailSink& out) { emit_set_size(c, out, "EndOfFile"); }

void handle_fs_set_disposition(const FsDetailCtx& c, DetailSink& out) {
    // Any non-zero byte reads as Delete = True.
    out.flag("Delete", c.after_path.u8(0, "disposition information: delete") != 0);
}

void handle_fs_set_disposition_ex(const FsDetailCtx& c, DetailSink& out) {
    // Only bit 0 of the flags word decides Delete.
    out.flag("Delete", (c.after_path.u32(0, "disposition information: flags") & 1) != 0);
}

// FILE_RENAME_INFORMATION / FILE_LINK_INFORMATION: flag, padding to the
// pointer size, root directory handle, name length in bytes, UTF-16 name.
void handle_fs_set_rename_link(const FsDetailCtx& c, DetailSink& out) {
    // The offsets of the name length and name depend on pointer size, because the root directory
    // handle before them is pointer-sized.
    const ByteView d = c.after_path;
    if (d.empty()) return;
    out.flag("ReplaceIfExists", d.u8(0, "rename information: replace") != 0);
    const uint32_t len = d.u32(fs_rename_name_length(c.pvoid_size), "rename information: name length");
    const int64_t at = fs_rename_name(c.pvoid_size);
    // The name is shown only when its full byte length lies within the bytes after the path.
    if (len == 0 || !d.fits(at, len)) return;

    std::string name = utf16le_to_utf8(d.data() + at, len / 2);
    // A name starting with a backslash is kept as is.
    if (!name.empty() && name[0] != '\\') {
        // A relative target lives in the directory of the file being renamed.
        const std::string path = path_text(c);
        const size_t slash = path.rfind('\\');
        // With path "C:\dir\old.txt" and name "new.txt" this gives "C:\dir\new.txt"; a path with
        // no backslash leaves the name unchanged.
        if (slash != std::string::npos) name = path.substr(0, slash + 1) + name;
    }
    out.text("FileName", name);
}

// ---------------------------------------------------------------------------
// QueryVolumeInformation classes: the record is in the extra-details region

void handle_fs_query_info_vol(const FsDetailCtx& c, DetailSink& out) {
    // Serial, label length, creation time and the supports-objects byte are all read before the
    // label, which is the only part allowed to be short.
    const ByteView x = c.x;
    if (x.size() < FSX_VOL_LABEL - 1) return;  // the label may be missing
    const uint32_t serial = x.u32(FSX_VOL_SERIAL, "volume information: serial number");
    const uint32_t label_len = x.u32(FSX_VOL_LABEL_LENGTH, "volume information: label length");
    out.local_time("VolumeCreationTime", x.u64(0, "volume information: creation time"), c.tz_offset_seconds, true);
    // The serial is shown as two four-digit hex halves: 0x1234ABCD gives "1234-ABCD".
    out.text("VolumeSerialNumber", fmt("%04X-%04X", serial >> 16, serial & 0xFFFF));
    out.flag("SupportsObjects", x.u8(FSX_VOL_SUPPORTS_OBJECTS, "volume information: supports objects") != 0);

    // A label longer than the region shows the part that is present.
    std::string label;
    if (label_len != 0) {
        // start is clamped to the region size, so avail is never negative.
        const int64_t start = std::min<int64_t>(FSX_VOL_LABEL, x.size());
        const int64_t avail = x.size() - start;
        // A label length of 10 with 7 bytes present gives n = 6 and three characters; a label that
        // fits uses its full length.
        const int64_t n = avail >= label_len ? static_cast<int64_t>(label_len) : (avail & ~int64_t{1});
        if (avail >= 1 && n >= 1) label = utf16le_to_utf8(x.data() + start, n / 2);
    }
    // The VolumeLabel key is written even when the label is empty.
    out.text("VolumeLabel", label);
}

void handle_fs_query_size_vol(const FsDetailCtx& c, DetailSink& out) {
    // Both volume size records are shown only when complete, read as consecutive 8- and 4-byte
    // fields.
    if (c.x.size() < FSX_SIZE_VOL_SIZE) return;
    DetailReader r = extra(c);
    out.decimal("TotalAllocationUnits", r.u64("size information: total units"));
    out.decimal("AvailableAllocationUnits", r.u64("size information: available units"));
    out.decimal("SectorsPerAllocationUnit", r.u32("size information: sectors per unit"));
    out.decimal("BytesPerSector", r.u32("size information: bytes per sector"));
}

// Same as the size record with one more unit count between the total and available units.
void handle_fs_query_full_size_vol(const FsDetailCtx& c, DetailSink& out) {
    if (c.x.size() < FSX_FULL_SIZE_VOL_SIZE) return;
    DetailReader r = extra(c);
    out.decimal("TotalAllocationUnits", r.u64("full size information: total units"));
    out.decimal("CallerAvailableAllocationUnits", r.u64("full size information: caller available units"));
    out.decimal("ActualAvailableAllocationUnits", r.u64("full size information: available units"));
    out.decimal("SectorsPerAllocationUnit", r.u32("full size information: sectors per unit"));
    out.decimal("BytesPerSector", r.u32("full size information: bytes per sector"));
}

// Device types 1 to 45.
const char* const dt_tbl[] = {
    "Beep",
    "CD-ROM",
    "CD-ROM File System",
    "Controller",
    "Datalink",
    "DFS",
    "Disk",
    "Disk File System",
    "File System",
    "Inport Port",
    "Keyboard",
    "Mailslot",
    "MIDI In",
    "MIDI Out",
    "Mouse",
    "Multi UNC Provider",
    "Named Pipe",
    "Network",
    "Network Browser",
    "Network File System",
    "NULL",
    "Parallel Port",
    "Physical Netcard",
    "Printer",
    "Scanner",
    "Serial Mouse Port",
    "Serial Port",
    "Screen",
    "Sound",
    "Streams",
    "Tape",
    "Tape File System",
    "Transport",
    "Unknown",
    "Video",
    "Virtual Disk",
    "Wave In",
    "Wave Out",
    "8042 Port",
    "Network Redirector",
    "Battery",
    "Bus Extender",
    "Filter",
    "Human Interface Device",
    "ACPI",
};

// Device characteristic bits; bits without a row are dropped from the text.
const BitName ch_tbl[] = {
    {0x1, "Removable"}, {0x2, "Read-Only"}, {0x4, "Floppy"},   {0x8, "Write-Once"},
    {0x10, "Remote"},   {0x20, "Mounted"},  {0x40, "Virtual"}, {0x80, "Secure Open"},
};

// Both the type at offset 0 and the characteristics must be present.
void handle_fs_query_device_info_vol(const FsDetailCtx& c, DetailSink& out) {
    if (!c.x.fits(FSX_DEVICE_CHARACTERISTICS, 4)) return;
    const uint32_t type = c.x.u32(0, "device information: type");
    const size_t n_types = sizeof dt_tbl / sizeof dt_tbl[0];
    // Type 7 indexes dt_tbl[6], "Disk"; 0 and any value past the table are shown in hex.
    if (type >= 1 && type <= n_types)
        out.text("DeviceType", dt_tbl[type - 1]);
    else
        out.hex("DeviceType", type);
    const std::string chars =
        join_bits(c.x.u32(FSX_DEVICE_CHARACTERISTICS, "device information: characteristics"), ch_tbl);
    // With no named bit set, Characteristics is left out.
    if (!chars.empty()) out.text("Characteristics", chars);
}

// Output follows this row order, not bit order: attributes 0x3 give "Case Preserved, Case
// Sensitive".
const BitName fa_tbl[] = {
    {0x2, "Case Preserved"},  {0x1, "Case Sensitive"},    {0x4, "Unicode"}, {0x8, "ACLs"},
    {0x10, "Compression"},    {0x40000, "Named Streams"}, {0x20000, "EFS"}, {0x10000, "Object IDs"},
    {0x80, "Reparse Points"}, {0x40, "Sparse Files"},     {0x20, "Quotas"}, {0x200000, "Transactions"},
};

// The region must reach the start of the name before anything is shown.
void handle_fs_query_attribute_vol(const FsDetailCtx& c, DetailSink& out) {
    const ByteView x = c.x;
    if (x.size() < FSX_ATTR_VOL_NAME) return;
    uint32_t unnamed = 0;
    std::string attrs = join_bits(x.u32(0, "attribute information: attributes"), fa_tbl, &unnamed);
    // Bits with no row are appended in hex, so 0x103 gives "Case Preserved, Case Sensitive,
    // 0x100".
    if (unnamed != 0) {
        if (!attrs.empty()) attrs += ", ";
        attrs += format_hex(unnamed);
    }
    // A zero attributes word shows "n/a".
    out.text("FileSystemAttributes", attrs.empty() ? std::string("n/a") : attrs);
    // The maximum name length is reinterpreted as a signed 32-bit value before display.
    out.decimal_signed(
        "MaximumComponentNameLength",
        static_cast<int32_t>(x.u32(FSX_ATTR_VOL_MAX_NAME, "attribute information: maximum name length")));
    const uint32_t name_len = x.u32(FSX_ATTR_VOL_NAME_LENGTH, "attribute information: name length");
    // The file-system name is shown only when its full byte length fits in the region.
    if (name_len != 0 && x.fits(FSX_ATTR_VOL_NAME, name_len))
        out.text("FileSystemName", utf16le_to_utf8(x.data() + FSX_ATTR_VOL_NAME, name_len / 2));
}

// ---------------------------------------------------------------------------
// DirectoryControl

// Directory information classes and where each entry keeps its name.
struct DirClass {
    // Information class number that selects the row.
    uint32_t cls;
    const char* name;
    // Byte offset, within one entry, of the entry's name length field.
    int name_len_at;
    // Byte offset, within one entry, of the name itself.
    int name_at;
    int fixed;  // bytes of an entry that must be present
};

// The directory classes whose listings are shown; a class not in this table shows its number and
// no listing.
const DirClass fic_tbl[] = {
    {1, "FileDirectoryInformation", 60, 64, 64},         {2, "FileFullDirectoryInformation", 60, 68, 64},
    {3, "FileBothDirectoryInformation", 60, 94, 64},     {12, "FileNamesInformation", 8, 12, 12},
    {37, "FileIdBothDirectoryInformation", 60, 104, 64}, {38, "FileIdFullDirectoryInformation", 60, 80, 64},
};

// Upper bound on the names added for one event.
constexpr int MAX_LISTED_NAMES = 6;

// Adds up to six names of the returned listing, keyed by the entry's
// position in the chain ("1", "2", ...; numbering starts at first_key).
void emit_listing(const FsDetailCtx& c, const DirClass& dc, int first_key, DetailSink& out) {
    // Walks the chain through each entry's next-entry offset at its start. Because next is
    // unsigned and a zero ends the loop, e only grows and the walk ends once the region is passed.
    const ByteView x = c.x;
    const int64_t size = x.size();
    int64_t e = 0;
    int key = first_key;
    int added = 0;
    std::string key_text;
    while (e + 8 <= size) {
        const uint32_t next = x.u32(e, "directory entry: next");
        // An entry whose fixed part runs past the region ends the walk, even if its next offset
        // would lead further.
        if (e + dc.fixed > size) break;
        const uint32_t len = x.u32(e + dc.name_len_at, "directory entry: name length");
        if (len != 0 && x.fits(e + dc.name_at, len)) {
            const std::string name = utf16le_to_utf8(x.data() + e + dc.name_at, len / 2);
            // Entries with no readable name still advance the key, so keys keep the position in
            // the chain and may skip numbers.
            if (!name.empty()) {
                // The check comes before writing, so a seventh non-empty name ends the walk
                // instead of being added.
                if (added == MAX_LISTED_NAMES) break;
                key_text.clear();
                append_decimal(key_text, static_cast<uint64_t>(key));
                out.text(key_text, name);
                ++added;
            }
        }
        if (next == 0) break;
        e += next;
        ++key;
    }
}

// The information class is read at a pointer-size-dependent offset; its name or bare number is
// written first.
void handle_fs_query_directory(const FsDetailCtx& c, DetailSink& out) {
    const uint32_t cls = c.io.u32(fsio_directory_class(c.pvoid_size), "directory detail: information class");
    const auto* dc =
        std::find_if(std::begin(fic_tbl), std::end(fic_tbl), [cls](const DirClass& d) { return d.cls == cls; });
    const bool known = dc != std::end(fic_tbl);
    if (known) {
        out.text("FileInformationClass", dc->name);
    } else {
        out.number("FileInformationClass", cls);
    }

    // The search pattern is a PML string right after the path.
    bool filtered = false;
    // The pattern's 2-byte size word is at offset 0 after the path, and its body starts at offset
    // 2.
    if (c.after_path.fits(0, 2)) {
        const PmlStringSize size = pml_string_size(c.after_path.u16(0, "directory detail: pattern size"));
        const std::string filter = read_pml_string(c.after_path, 2, size);
        if (!filter.empty()) {
            out.text("Filter", filter);
            filtered = true;
        }
    }

    // The listing needs a known class and at least one next-offset field's worth of result.
    if (c.x.size() < 8 || !known) return;
    // With a filter shown, the first entry gets key "2" instead of "1".
    emit_listing(c, *dc, filtered ? 2 : 1, out);
}

// Change-notification filter bits; bits without a row are dropped from the text.
const BitName nc_tbl[] = {
    {0x1, "FILE_NOTIFY_CHANGE_FILE_NAME"},      {0x2, "FILE_NOTIFY_CHANGE_DIR_NAME"},
    {0x4, "FILE_NOTIFY_CHANGE_ATTRIBUTES"},     {0x8, "FILE_NOTIFY_CHANGE_SIZE"},
    {0x10, "FILE_NOTIFY_CHANGE_LAST_WRITE"},    {0x20, "FILE_NOTIFY_CHANGE_LAST_ACCESS"},
    {0x40, "FILE_NOTIFY_CHANGE_CREATION"},      {0x100, "FILE_NOTIFY_CHANGE_SECURITY"},
    {0x200, "FILE_NOTIFY_CHANGE_STREAM_NAME"},  {0x400, "FILE_NOTIFY_CHANGE_STREAM_SIZE"},
    {0x800, "FILE_NOTIFY_CHANGE_STREAM_WRITE"},
};

// The filter is read at a pointer-size-dependent offset in the parameter block.
void handle_fs_notify_change_dir(const FsDetailCtx& c, DetailSink& out) {
    const uint32_t filter = c.io.u32(fsio_notify_filter(c.pvoid_size), "notify detail: filter");
    const std::string names = join_bits(filter, nc_tbl);
    // When no bit has a name, the raw value is shown in hex, so a zero filter gives "0x0".
    if (names.empty())
        out.hex("Filter", filter);
    else
        out.text("Filter", names);
}

// ---------------------------------------------------------------------------
// Dispatch table, scanned in order; the first matching row wins.

constexpr int16_t ANY = -1;

// Each row is an operation, a sub-operation (or ANY) and its handler. Operations 25, 26, 30 and 32
// dispatch on the sub-operation; the rest take every sub-operation. A pair with no row writes
// nothing, and several rows may share a handler.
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

// Ties the row count to FS_HANDLER_COUNT, so adding or removing a row fails to compile until that
// count changes too.
static_assert(sizeof fs_handlers / sizeof fs_handlers[0] == static_cast<size_t>(FS_HANDLER_COUNT),
              "one row per handled operation");

}  // namespace

// The four times then the 4-byte attributes, 36 bytes in all, read through the caller's cursor,
// which ends past them.
void emit_basic_info(DetailReader& r, DetailSink& out, int tz, bool allow_epoch) {
    emit_times(r, out, tz, allow_epoch);
    out.text("FileAttributes", recent_text<format_file_attributes>(r.u32("basic information: attributes")));
}

// Fills the context once, then runs at most one handler: the first table row whose operation
// matches and whose sub-operation is ANY or equal.
void decode_filesystem_detail(ByteView detail, uint16_t operation, ByteView extra, int pvoid_size,
                              int tz_offset_seconds, DetailSink& out) {
    FsDetailCtx c{};
    c.d = detail;
    c.x = extra;
    c.operation = operation;
    // Any pointer size other than 8 is treated as 4.
    c.pvoid_size = pvoid_size == 8 ? 8 : 4;
    c.tz_offset_seconds = tz_offset_seconds;
    c.sub_op = detail.u8(FS_SUB_OPERATION, "file-system detail: sub-operation");
    // The I/O parameter block; when the record is shorter than the block, it
    // ends with the detail bytes.
    c.io = detail.sub(FS_IO_BLOCK, fs_io_block_size(c.pvoid_size));
    c.path = pml_string_size(detail.u16(fs_path_size_at(c.pvoid_size), "file-system detail: path size"));
    // path_start is clamped to the record size, so a short record gives an empty path and an empty
    // after_path instead of positions past the end.
    c.path_start = std::min(fs_path_at(c.pvoid_size), detail.size());
    // The end of the path is clamped too, so after_path is empty when the path body runs past the
    // record.
    c.after_path = detail.from(std::min(c.path_start + c.path.body_bytes(), detail.size()));

    for (const FsOpEntry& row : fs_handlers) {
        if (row.operation == operation && (row.sub_op < 0 || row.sub_op == c.sub_op)) {
            row.handler(c, out);
            break;
        }
    }
}

// Null data pointers give empty views whatever size is passed; the builder writes into its own
// buffer.
std::string extract_filesystem_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation,
                                           const uint8_t* extra_data, int extra_size, int pvoid_size,
                                           int tz_offset_seconds) {
    JsonBuilder jb;
    decode_filesystem_detail(ByteView(detail_data, detail_data ? detail_size : 0), operation,
                             ByteView(extra_data, extra_data ? extra_size : 0), pvoid_size, tz_offset_seconds, jb);
    // build returns a closed copy; a detail with no matching handler gives "{}".
    return jb.build();
}

}  // namespace vantrel
