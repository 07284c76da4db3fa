/*
 * Reads fields from captured event records held in one memory buffer: header words, detail paths,
 * network endpoints, categories and operation names. It also evaluates compiled filter trees over
 * ranges of events. worker_tree loads each record's header into an EventData, then evaluates the
 * tree in one of three ways: as a single rule, as a flat LeafProgram of leaves with jump targets,
 * or by the recursive eval_tree. Rules fetch their texts through rule_text, shown_text and
 * network_values, which cache them in the EventData for the current event. Text tests use
 * case-insensitive ASCII comparison or PCRE2 regexes. Decoding gaps are counted through
 * note_fallback and give empty or table values instead of errors.
 */
#include "pml_filter_core.h"

#include <algorithm>

// Must come before pcre2.h is included, because it selects the 8-bit code-unit API; the pcre2_*
// names below then take and return byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_detail_text.h"
#include "pml_preprocess.h"
#include "pml_utils.h"

namespace vantrel {

// ---------------------------------------------------------------------------
// Event record layout and regions
// ---------------------------------------------------------------------------

uint64_t read_header_field(const uint8_t* evt, int off, int sz) {
    // Rejects negative offsets and sizes and any field that would run past the header. Comparing
    // off with EVT_HEADER_SIZE - sz avoids forming off + sz, so for sz 4 the last accepted offset
    // is EVT_HEADER_SIZE - 4. Out-of-range requests give 0 without counting a fallback.
    if (off < 0 || sz < 0 || off > EVT_HEADER_SIZE - sz) return 0;
    const ByteView header(evt, EVT_HEADER_SIZE);
    // Only 2-, 4- and 8-byte fields are read; any other size, 1 included, returns 0.
    switch (sz) {
        case 2: return header.u16(off, "event header: field");
        case 4: return header.u32(off, "event header: field");
        case 8: return header.u64(off, "event header: field");
        default: return 0;
    }
}

namespace {

// Offset of the first detail byte: record + header + stack trace. False when
// the sum cannot be formed (only for absurd offsets or pointer widths).
bool detail_start(int64_t event_offset, uint16_t stacktrace_depth, int pvoid_size, int64_t& out) {
    // A negative pointer width would make the stack size negative and place the detail inside the
    // header.
    if (pvoid_size < 0) return false;
    // A uint16_t depth times an int width stays far below the int64_t limit, so the product cannot
    // overflow. With depth 3 and 8-byte pointers the stack takes 24 bytes.
    const int64_t stack = static_cast<int64_t>(stacktrace_depth) * pvoid_size;
    // Only the final addition to event_offset can overflow. For the example above the detail
    // starts at event_offset + EVT_HEADER_SIZE + 24.
    return !__builtin_add_overflow(event_offset, EVT_HEADER_SIZE + stack, &out);
}

// Saturates upward only: values at or below INT_MAX, negative ones included, pass through
// unchanged.
int clamp_to_int(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// The detail bytes of a record as a view; empty when there are none, or
// when they do not lie in the file (counted).
ByteView detail_view(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth,
                     uint32_t details_size, int pvoid_size) {
    // locate_detail returns -1 uncounted for a zero detail size and counts a range that does not
    // fit.
    const int64_t off = locate_detail(buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    // The view spans exactly details_size bytes, which locate_detail has checked lie within
    // buf_len.
    return off < 0 ? ByteView() : ByteView(buf + off, details_size);
}

// Appends the text of a PML string whose body starts at body_off of the
// detail; the rules are read_pml_string's (a body that does not fit adds
// nothing and is counted under `what`, trailing zero bytes of a one-byte
// string are dropped).
void append_str(std::string& out, ByteView detail, int64_t body_off, const PmlStringSize& s, const char* what) {
    // A zero or negative character count adds nothing and is not counted.
    if (s.count <= 0) return;
    if (!detail.fits(body_off, s.body_bytes())) {
        note_fallback(what);
        return;
    }
    const uint8_t* p = detail.data() + body_off;
    if (s.is_ascii) {
        // Only trailing NUL bytes are dropped: a body "abc\0\0" with count 5 appends "abc", while
        // a NUL followed by more text stays in the output.
        int64_t n = s.count;
        while (n > 0 && p[n - 1] == 0) --n;
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    } else {
        // For UTF-16 the count is passed as a number of code units.
        utf16le_append_utf8(out, p, s.count);  // stops at the first NUL unit
    }
}

}  // namespace

int64_t locate_detail(int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth, uint32_t details_size,
                      int pvoid_size) {
    int64_t off = 0;
    // A record with no detail bytes returns -1 without being counted, unlike one whose bytes fall
    // outside the file.
    if (details_size == 0) return -1;
    // only the range is checked here: a view of buf_len bytes at no address
    if (!detail_start(event_offset, stacktrace_depth, pvoid_size, off) ||
        !ByteView(nullptr, buf_len).fits(off, details_size)) {
        // Both an unformable start offset and a range past buf_len land here.
        note_fallback("event record: detail bytes");
        return -1;
    }
    // On success off + details_size <= buf_len, so callers may form a view of details_size bytes
    // at buf + off.
    return off;
}

// Finds the extra-details block of a record. extra_details_offset counts from the record start and
// points to a size word of EXTRA_SIZE_WORD bytes, which the block follows. A zero offset or a zero
// size gives an empty region without a count. An overflowing offset, a size word outside the file
// or a truncated block gives an empty region and a counted fallback.
ExtraRegion locate_extra_region(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t extra_details_offset) {
    ExtraRegion r;
    int64_t pos = 0;
    if (extra_details_offset == 0) return r;
    const ByteView file(buf, buf_len);
    // The sum is formed with an overflow check before any bounds test, so a huge offset cannot
    // wrap into the file.
    if (__builtin_add_overflow(event_offset, int64_t{extra_details_offset}, &pos) || !file.fits(pos, EXTRA_SIZE_WORD)) {
        note_fallback("event record: extra details");
        return r;
    }
    const uint16_t size = file.u16(pos, "event record: extra details");
    if (size == 0) return r;
    // sub gives a shorter view when the block runs past the file, and the size comparison below
    // catches that.
    const ByteView extra = file.sub(pos + EXTRA_SIZE_WORD, size);
    if (extra.size() != size) {
        note_fallback("event record: extra details");
        return r;
    }
    // data and size describe the block itself. avail, set below, counts every byte from the block
    // start to the end of the file, so it is at least size.
    r.data = extra.data();
    r.size = size;
    // Files beyond 2 GiB would not fit an int: the count saturates.
    r.avail = clamp_to_int(buf_len - pos - EXTRA_SIZE_WORD);
    return r;
}

// ---------------------------------------------------------------------------
// Path extraction
// ---------------------------------------------------------------------------

namespace {

// Bytes between the registry path descriptor and its body, per operation.
int registry_skip_bytes(uint16_t operation) {
    // Indexed directly by operation code: the 21 entries cover operations 0 to 20 in order, and
    // any later operation gets no skip.
    static const uint8_t skip[] = {
        6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0,  // RegOpenKey .. RegDeleteValue
        0, 2, 0, 2,  0,  0,  0,  6,  6,  6,     // RegFlushKey .. Unknown3
    };
    return operation < sizeof(skip) ? skip[operation] : 0;
}

// The registry path has a PML size word at REG_PATH_SIZE and a body starting at
// REG_PATH_AFTER_WORD plus the per-operation skip. A detail too short for the size word adds
// nothing and is counted.
void extract_registry_path(std::string& out, ByteView detail, uint16_t operation) {
    if (!detail.fits(REG_PATH_SIZE, 2)) {
        note_fallback("registry detail: path size word");
        return;
    }
    // pml_string_size turns the raw word into a character count and an encoding, which append_str
    // uses to size and decode the body.
    const PmlStringSize ps = pml_string_size(detail.u16(REG_PATH_SIZE, "registry detail: path size word"));
    append_str(out, detail, REG_PATH_AFTER_WORD + registry_skip_bytes(operation), ps, "registry detail: path");
}

// The file-system path descriptor sits at an offset that depends on the pointer width, and the
// body follows its size word directly.
void extract_filesystem_path(std::string& out, ByteView detail, uint16_t operation, int pvoid_size) {
    const int64_t desc = fs_path_size_at(pvoid_size);
    if (!detail.fits(desc, FS_PATH_SIZE_WORD_BYTES)) {
        note_fallback("file-system detail: path size word");
        return;
    }
    const PmlStringSize ps = pml_string_size(detail.u16(desc, "file-system detail: path size word"));
    append_str(out, detail, desc + FS_PATH_SIZE_WORD_BYTES, ps, "file-system detail: path");

    // A directory query carries its search pattern right after the path.
    if (operation == FS_DirectoryControl && detail.u8(FS_SUB_OPERATION, "file-system detail: sub-operation") == 1 &&
        !out.empty()) {
        // The search pattern's size word sits right after the path body. If that word lies past
        // the detail, the path stays bare and nothing is counted.
        const int64_t q = desc + FS_PATH_SIZE_WORD_BYTES + ps.body_bytes();
        if (detail.fits(q, FS_QUERY_PATTERN_WORD_BYTES)) {
            // Keeps the bare path length, so that both the added separator and a pattern that adds
            // nothing can be undone.
            const size_t path_len = out.size();
            // A separator is added only when the path does not already end in one: "C:\dir" with
            // pattern "*.txt" gives "C:\dir\*.txt", and "C:\" gives "C:\*.txt".
            if (out.back() != '\\') out.push_back('\\');
            const size_t before = out.size();
            append_str(out, detail, q + FS_QUERY_PATTERN_WORD_BYTES,
                       pml_string_size(detail.u16(q, "file-system detail: search pattern size word")),
                       "file-system detail: search pattern");
            if (out.size() == before) out.resize(path_len);  // no pattern: the bare path
        }
    }
}

// Only operations 0 and 1 and image loads (5) carry a path here; every other process operation
// leaves out empty.
void extract_process_path(std::string& out, ByteView detail, uint16_t operation, int pvoid_size) {
    if (operation == 0 || operation == 1) {  // Process Defined, Process Create
        // Reads the first PROC_CREATE_SIDS bytes as one checked block holding the two SID lengths
        // and the image path size word. A shorter detail gives a block that is not ok.
        const FixedBytes<PROC_CREATE_SIDS> fixed = detail.fixed<PROC_CREATE_SIDS>(0);
        if (!fixed.ok()) {
            note_fallback("process detail: image path size word");
            return;
        }
        // The image path follows two variable blocks whose lengths come before its size word.
        append_str(out, detail,
                   PROC_CREATE_SIDS + fixed.u8<PROC_CREATE_SID_SIZE>() + fixed.u8<PROC_CREATE_INTEGRITY_SID_SIZE>(),
                   pml_string_size(fixed.u16<PROC_CREATE_IMAGE_PATH_SIZE>()), "process detail: image path");
    } else if (operation == 5) {  // Load Image
        // The size word and the body both sit at offsets that grow with the pointer width. This
        // check covers only the bytes up to where the body starts; append_str checks the body
        // itself.
        if (!detail.fits(0, pvoid_size + LOAD_IMAGE_PATH_BODY)) {
            note_fallback("process detail: image path size word");
            return;
        }
        append_str(
            out, detail, pvoid_size + LOAD_IMAGE_PATH_BODY,
            pml_string_size(detail.u16(pvoid_size + LOAD_IMAGE_PATH_WORD, "process detail: image path size word")),
            "process detail: image path");
    }
}

// ipv4 chooses between reading the first 4 bytes and all 16 bytes at raw.
std::string format_address(const uint8_t* raw, bool ipv4) { return ipv4 ? format_ipv4(raw) : format_ipv6(raw); }

std::string join_endpoints(const std::string& src, const std::string& sport, const std::string& dst,
                           const std::string& dport) {
    std::string out;
    out.reserve(src.size() + sport.size() + dst.size() + dport.size() + 6);
    out.append(src).append(":").append(sport).append(" -> ").append(dst).append(":").append(dport);
    return out;
}

// The fixed part of a network detail, or a block that is not ok (counted).
FixedBytes<NET_FIXED_SIZE> network_endpoints(const uint8_t* detail, int64_t detail_size) {
    // The fixed part is read as one bounds-checked block, so a detail shorter than NET_FIXED_SIZE,
    // or an empty view, gives a block that is not ok.
    const FixedBytes<NET_FIXED_SIZE> net = ByteView(detail, detail_size).fixed<NET_FIXED_SIZE>(0);
    if (!net.ok()) note_fallback("network detail: endpoints");
    return net;
}

}  // namespace

std::string format_ipv4(const uint8_t* raw) {
    char b[16];
    char* p = b;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *p++ = '.';
        p = std::to_chars(p, b + sizeof b, static_cast<unsigned>(raw[i])).ptr;
    }
    return std::string(b, static_cast<size_t>(p - b));
}

// Writes eight groups of four lower-case hex digits, keeping every leading zero and never
// shortening with "::". Bytes 20 01 0d b8 followed by twelve zero bytes give
// "2001:0db8:0000:0000:0000:0000:0000:0000".
std::string format_ipv6(const uint8_t* raw) {
    static const char HEX[] = "0123456789abcdef";
    char b[39];
    char* p = b;
    for (int i = 0; i < 16; ++i) {
        if (i > 0 && i % 2 == 0) *p++ = ':';
        *p++ = HEX[raw[i] >> 4];
        *p++ = HEX[raw[i] & 0xF];
    }
    // The buffer is filled exactly, with 32 digits and 7 colons, so its full size is the text
    // length.
    return std::string(b, sizeof b);
}

void read_network_values(const uint8_t* detail, int64_t detail_size, const HostNameLut* hostname_lut,
                         NetworkValues& out) {
    // Resetting first means a detail without its fixed part leaves every field at its default,
    // with ok false.
    out = NetworkValues();
    const FixedBytes<NET_FIXED_SIZE> net = network_endpoints(detail, detail_size);
    if (!net.ok()) return;
    const uint16_t flags = net.u16<NET_FLAGS>();
    out.ok = true;
    out.tcp = (flags & NET_FLAG_TCP) != 0;
    out.src_ip = format_address(net.data() + NET_SOURCE, flags & NET_FLAG_SOURCE_IPV4);
    out.dst_ip = format_address(net.data() + NET_DEST, flags & NET_FLAG_DEST_IPV4);
    out.src_port = net.u16<NET_SOURCE_PORT>();
    out.dst_port = net.u16<NET_DEST_PORT>();
    // Host names are keyed by the address's raw NET_ADDRESS_BYTES bytes whatever the family. A
    // missing table, a missing key or an empty name falls back to the formatted address.
    auto host = [&](int64_t at, const std::string& ip) {
        if (hostname_lut && !hostname_lut->empty()) {
            auto it =
                hostname_lut->find(std::string(reinterpret_cast<const char*>(net.data() + at), NET_ADDRESS_BYTES));
            if (it != hostname_lut->end() && !it->second.empty()) return it->second;
        }
        return ip;
    };
    out.src_host = host(NET_SOURCE, out.src_ip);
    out.dst_host = host(NET_DEST, out.dst_ip);
}

// Fields other than the four address texts and the transport give an empty text; the transport is
// also empty when the endpoints could not be read.
std::string_view network_text(const NetworkValues& v, int field_id) {
    switch (field_id) {
        case pml_pre::FID_SRC_IP: return v.src_ip;
        case pml_pre::FID_DST_IP: return v.dst_ip;
        case pml_pre::FID_SRC_HOST: return v.src_host;
        case pml_pre::FID_DST_HOST: return v.dst_host;
        case pml_pre::FID_TRANSPORT: return v.ok ? (v.tcp ? "TCP" : "UDP") : "";
        default: return "";
    }
}

// Any field other than the two ports reads as port 0.
uint32_t network_port(const NetworkValues& v, int field_id) {
    return field_id == pml_pre::FID_SRC_PORT ? v.src_port : field_id == pml_pre::FID_DST_PORT ? v.dst_port : 0;
}

// Numeric form of the endpoints, using addresses and decimal ports and never names. It is empty
// when the fixed part is not available.
std::string extract_network_path(const uint8_t* detail, int64_t detail_size) {
    const FixedBytes<NET_FIXED_SIZE> net = network_endpoints(detail, detail_size);
    if (!net.ok()) return std::string();
    const uint16_t flags = net.u16<NET_FLAGS>();
    return join_endpoints(format_address(net.data() + NET_SOURCE, flags & NET_FLAG_SOURCE_IPV4),
                          format_decimal(net.u16<NET_SOURCE_PORT>()),
                          format_address(net.data() + NET_DEST, flags & NET_FLAG_DEST_IPV4),
                          format_decimal(net.u16<NET_DEST_PORT>()));
}

// Same layout as extract_network_path, with host and service names substituted where the tables
// have non-empty entries.
std::string extract_network_path_resolved(const uint8_t* detail, int64_t detail_size, const HostNameLut* hostname_lut,
                                          const PortNameLut* port_lut) {
    const FixedBytes<NET_FIXED_SIZE> net = network_endpoints(detail, detail_size);
    if (!net.ok()) return std::string();
    const uint16_t flags = net.u16<NET_FLAGS>();
    const uint32_t tcp = (flags & NET_FLAG_TCP) ? 1 : 0;

    auto host = [&](int64_t at, bool ipv4) {
        if (hostname_lut && !hostname_lut->empty()) {
            auto it =
                hostname_lut->find(std::string(reinterpret_cast<const char*>(net.data() + at), NET_ADDRESS_BYTES));
            if (it != hostname_lut->end() && !it->second.empty()) return it->second;
        }
        return format_address(net.data() + at, ipv4);
    };
    auto port = [&](uint16_t p) {
        if (port_lut && !port_lut->empty()) {
            // The key combines port and transport: port 443 over TCP looks up (443 << 1) | 1 =
            // 887, and port 53 over UDP looks up 106.
            auto it = port_lut->find((static_cast<uint32_t>(p) << 1) | tcp);
            // An empty service name would hide the port: show the number instead.
            if (it != port_lut->end() && !it->second.empty()) return it->second;
        }
        return format_decimal(p);
    };
    return join_endpoints(host(NET_SOURCE, flags & NET_FLAG_SOURCE_IPV4), port(net.u16<NET_SOURCE_PORT>()),
                          host(NET_DEST, flags & NET_FLAG_DEST_IPV4), port(net.u16<NET_DEST_PORT>()));
}

void extract_path_into(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                       uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size,
                       int pvoid_size) {
    // Clearing first means every early return, whether for an unhandled class or a missing detail,
    // leaves an empty path.
    out.clear();
    // Classes without a path return before the detail is located, so they never count a
    // detail-range fallback.
    switch (event_class) {
        case EC_PROCESS:
        case EC_REGISTRY:
        case EC_FILE_SYSTEM:
        case EC_NETWORK: break;
        default: return;  // no path: the detail is not read
    }
    const ByteView detail = detail_view(buf, buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (detail.empty()) return;
    switch (event_class) {
        case EC_PROCESS: extract_process_path(out, detail, operation, pvoid_size); break;
        case EC_REGISTRY: extract_registry_path(out, detail, operation); break;
        case EC_FILE_SYSTEM: extract_filesystem_path(out, detail, operation, pvoid_size); break;
        // The network path replaces out instead of appending to it.
        case EC_NETWORK: out = extract_network_path(detail.data(), detail.size()); break;
        default: break;
    }
}

// Returns a fresh string; extract_path_into is the form that writes into a caller's string.
std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                         uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    std::string out;
    extract_path_into(out, buf, buf_len, event_offset, event_class, operation, stacktrace_depth, details_size,
                      pvoid_size);
    return out;
}

// ---------------------------------------------------------------------------
// Category and name resolution
// ---------------------------------------------------------------------------

namespace {

// Category texts used by the refinement tables below. They view string literals, so returning them
// needs no storage.
constexpr std::string_view CAT_READ = "Read";
constexpr std::string_view CAT_WRITE = "Write";
constexpr std::string_view CAT_READ_METADATA = "Read Metadata";
constexpr std::string_view CAT_WRITE_METADATA = "Write Metadata";

// File-system control codes whose category the control code decides.
struct IoctlCategory {
    uint32_t code;
    std::string_view category;
};
// Searched linearly by exact control code; a code not listed keeps the category from
// table_category.
constexpr IoctlCategory ioctl_cat[] = {
    {0x000900BB, CAT_READ_METADATA},  {0x000900C0, CAT_READ_METADATA},  {0x000900EB, CAT_READ_METADATA},
    {0x000900F4, CAT_READ_METADATA},  {0x00090078, CAT_READ_METADATA},  {0x000940CF, CAT_READ_METADATA},
    {0x000900A8, CAT_READ},           {0x000900A4, CAT_WRITE_METADATA}, {0x000900C4, CAT_WRITE_METADATA},
    {0x000900D7, CAT_WRITE_METADATA}, {0x0009C040, CAT_WRITE_METADATA},
};

// How a sub-operation refines the category, by operation and sub-operation code.
enum class SubOpRule { DISPOSITION, DISPOSITION_EX, WRITE, READ_METADATA };
// A row applies when both operation and sub-operation match, and its rule says how the category
// changes.
struct SubOpCategory {
    uint16_t operation;
    uint8_t sub_operation;
    SubOpRule rule;
};
// Scanned in order, and the first row with the same operation and sub-operation decides; a pair
// not listed keeps the table category.
constexpr SubOpCategory sub_op_cat[] = {
    {FS_SetInformationFile, 13, SubOpRule::DISPOSITION},     // SetDispositionInformationFile
    {FS_SetInformationFile, 64, SubOpRule::DISPOSITION_EX},  // SetDispositionInformationEx
    {FS_SetInformationFile, 10, SubOpRule::WRITE},           // SetRenameInformationFile
    {FS_SetInformationFile, 65, SubOpRule::WRITE},           // SetRenameInformationEx
    {FS_SetInformationFile, 66, SubOpRule::WRITE},           // SetRenameInformationExBypassAccessCheck
    {FS_SetInformationFile, 11, SubOpRule::WRITE},           // SetLinkInformationFile
    {FS_DirectoryControl, 1, SubOpRule::READ_METADATA},      // QueryDirectory
    {FS_DirectoryControl, 2, SubOpRule::READ_METADATA},      // NotifyChangeDirectory
};

// category_refined tests the same values 20 and 33 as literals, and the two must stay equal.
constexpr uint16_t FS_CreateFile = 20;
constexpr uint16_t FS_FileSystemControl = 33;

// File-system refinement; `cat` holds the table category on entry.
void refine_fs_category(std::string_view& cat, const ScanContext& ctx, ByteView detail, uint16_t operation,
                        ByteView extra) {
    // Pointer width 8 selects the 64-bit I/O block layout; any other width is laid out as 4-byte.
    const bool is64 = ctx.pvoid_size == 8;
    const uint8_t sub = detail.u8(FS_SUB_OPERATION, "file-system detail: sub-operation");

    // For an operation with sub-operations and a nonzero sub-operation, the table decides and the
    // function returns whether or not a row matched. The create and control-code branches below
    // are then never reached.
    if (sub != 0 && fs_has_sub_op(operation)) {
        for (const SubOpCategory& row : sub_op_cat) {
            if (row.operation != operation || row.sub_operation != sub) continue;
            // The disposition follows the path string.
            const int64_t desc = fs_path_size_at(ctx.pvoid_size);
            // has_path requires a non-negative descriptor offset as well as room for its size
            // word.
            const bool has_path = desc >= 0 && detail.fits(desc, FS_PATH_SIZE_WORD_BYTES);
            // Called only when has_path holds. The disposition sits right after the path body, so
            // a 20-byte body puts it at desc + FS_PATH_SIZE_WORD_BYTES + 20.
            const auto path_end = [&] {
                return desc + FS_PATH_SIZE_WORD_BYTES +
                       pml_string_size(detail.u16(desc, "file-system detail: path size word")).body_bytes();
            };
            switch (row.rule) {
                case SubOpRule::DISPOSITION:
                    // Any nonzero byte after the path makes the event a Write; zero keeps the
                    // table category.
                    if (!has_path)
                        note_fallback("file-system detail: path size word");
                    else if (detail.u8(path_end(), "file-system detail: disposition") != 0)
                        cat = CAT_WRITE;
                    break;
                case SubOpRule::DISPOSITION_EX:
                    // Only the low bit of the 32-bit value counts: 0x3 gives Write, while 0x2
                    // keeps the table category.
                    if (!has_path)
                        note_fallback("file-system detail: path size word");
                    else if (detail.u32(path_end(), "file-system detail: disposition") & 1)
                        cat = CAT_WRITE;
                    break;
                // Rename and link rows always give Write and directory rows always give Read
                // Metadata, with no bytes read.
                case SubOpRule::WRITE: cat = CAT_WRITE; break;
                case SubOpRule::READ_METADATA: cat = CAT_READ_METADATA; break;
            }
            return;
        }
        return;
    }

    if (operation == FS_CreateFile) {
        // The completed create's status in the extra data decides when present;
        // otherwise the requested disposition in the top byte of the options.
        const int64_t options_at = FS_IO_BLOCK + fsio_create_options(is64 ? 8 : 4);
        // A status in the extra data takes precedence over the requested disposition. Status
        // values 0, 2 and 3 give Write, and any other status keeps the table category.
        if (extra.fits(FSX_CREATE_STATUS, 4)) {
            const uint32_t status = extra.u32(FSX_CREATE_STATUS, "file-system extra details: create status");
            if (status == 0 || status == 2 || status == 3) cat = CAT_WRITE;
        } else if (detail.fits(options_at, 4)) {
            // The top byte of the options holds the disposition: options 0x05000060 give 5 and
            // Write, while 0x01000060 give 1 and keep the table category.
            const uint32_t disposition = detail.u32(options_at, "file-system detail: create options") >> 24;
            if (disposition == 0 || (disposition >= 2 && disposition <= 5)) cat = CAT_WRITE;
        } else {
            // With neither the extra data nor the options present, the table category stays and
            // the gap is counted.
            note_fallback("file-system detail: create options");
        }
    } else if (operation == FS_FileSystemControl) {
        // FS_FSCTL_MIN_SIZE bounds the read of the control code below; a shorter detail keeps the
        // table category.
        if (!detail.fits(0, FS_FSCTL_MIN_SIZE)) {
            note_fallback("file-system detail: control code");
            return;
        }
        const uint32_t code =
            detail.u32(FS_IO_BLOCK + fsio_ioctl_code(is64 ? 8 : 4), "file-system detail: control code");
        // An unlisted code leaves cat as it came in.
        for (const IoctlCategory& row : ioctl_cat) {
            if (row.code == code) {
                cat = row.category;
                break;
            }
        }
    }
}

}  // namespace

// Packs the arguments into a DetailEvent and lets write_detail_json write the text into a fresh
// string.
std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                                uint16_t operation, uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size,
                                int pvoid_size, int tz_offset_seconds) {
    DetailEvent e;
    e.buf = buf;
    e.buf_len = buf_len;
    e.event_offset = event_offset;
    e.event_class = event_class;
    e.operation = operation;
    e.tid = tid;
    e.stacktrace_depth = stacktrace_depth;
    e.details_size = details_size;
    e.pvoid_size = pvoid_size;
    e.tz_offset_seconds = tz_offset_seconds;
    std::string out;
    write_detail_json(e, out);
    return out;
}

std::string_view resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                           int64_t event_offset, uint32_t event_class, uint16_t operation,
                                           uint16_t stacktrace_depth, uint32_t details_size,
                                           uint32_t extra_details_offset) {
    // Starts from the static table. Only registry and file-system events then read their detail
    // and extra bytes, and a missing detail keeps the table value.
    std::string_view cat = table_category(event_class, operation);
    // Only registry and file-system categories are refined from the bytes.
    if (event_class != EC_REGISTRY && event_class != EC_FILE_SYSTEM) return cat;
    const ByteView detail = detail_view(buf, buf_len, event_offset, stacktrace_depth, details_size, ctx.pvoid_size);
    if (detail.empty()) return cat;
    // The extra region may be empty; the registry branch tests for that and the file-system branch
    // tests the range before reading.
    const ExtraRegion region = locate_extra_region(buf, buf_len, event_offset, extra_details_offset);
    const ByteView extra(region.data, region.size);

    if (event_class == EC_REGISTRY) {
        // RegOpenKey / RegCreateKey whose extra data reports a newly created key.
        if (!extra.empty() && (operation == 0 || operation == 1) &&
            extra.u32(REGX_DISPOSITION, "registry extra details: disposition") == 1) {
            // Only a disposition value of exactly 1 turns the category to Write.
            cat = CAT_WRITE;
        }
    } else {
        refine_fs_category(cat, ctx, detail, operation, extra);
    }
    return cat;
}

// Reads only the first detail byte or word straight from the file, without locate_detail's
// full-range check: 1 byte for the file-system sub-operation, 2 for the network flags. Other
// classes, a byte outside the file or an unformable offset leave d at its defaults.
OperationDetail read_operation_detail(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                                      uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    OperationDetail d;
    int64_t off = 0;
    if (!detail_start(event_offset, stacktrace_depth, pvoid_size, off)) return d;
    const ByteView file(buf, buf_len);
    if (event_class == EC_FILE_SYSTEM && details_size >= 1) {
        if (file.fits(off, 1)) d.sub_operation = file.u8(off, "file-system detail: sub-operation");
    } else if (event_class == EC_NETWORK && details_size >= 2) {
        // Any readable flags word without the TCP bit gives UDP.
        if (file.fits(off, 2))
            d.protocol = (file.u16(off, "network detail: flags") & NET_FLAG_TCP) ? NetProtocol::TCP : NetProtocol::UDP;
    }
    return d;
}

std::string_view resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation, const uint8_t* buf,
                                 int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth,
                                 uint32_t details_size, pml_fmt::NameBuffer& name_buf) {
    // The sub-operation counts toward the name only for file-system operations that have
    // sub-operations; the name is built in the FILTER form that filter rules match.
    const OperationDetail d =
        read_operation_detail(buf, buf_len, event_offset, event_class, stacktrace_depth, details_size, ctx.pvoid_size);
    return pml_fmt::operation_text(event_class, operation, d.sub_operation,
                                   event_class == EC_FILE_SYSTEM && fs_has_sub_op(operation), d.protocol,
                                   pml_fmt::OperationForm::FILTER, name_buf);
}

// ---------------------------------------------------------------------------
// Compiled filter: rules, nodes, evaluation and scan
// ---------------------------------------------------------------------------

// Regular expressions -------------------------------------------------------

struct Regex::Impl {
    // The pattern text is kept for pattern() and for the error message of a failed match.
    std::string pattern;
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }
};

struct RegexMatchData::Impl {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    // Frees the JIT stack, the match context and the match data, the reverse of their creation
    // order in Regex::search.
    ~Impl() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
};

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    // A negative result means an unknown code or a buffer too small, and the bare number is shown
    // then. On success buf is NUL-terminated.
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buf));
}

// Compile context shared by every pattern: "." stops at CR and LF as in
// ECMAScript, and \u{hhh} is read as ECMAScript 2015 reads it.
struct CompileContext {
    // Created in the member initializer so that the constructor body can test it and throw
    // bad_alloc when it is null.
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    CompileContext() {
        if (ctx == nullptr) throw std::bad_alloc();
        pcre2_set_newline(ctx, PCRE2_NEWLINE_ANYCRLF);
        pcre2_set_compile_extra_options(ctx, PCRE2_EXTRA_ALT_BSUX);
    }
    ~CompileContext() { pcre2_compile_context_free(ctx); }
    // The object owns its context, so copying is disabled.
    CompileContext(const CompileContext&) = delete;
    CompileContext& operator=(const CompileContext&) = delete;
};

}  // namespace

Regex Regex::compile(const std::string& pattern) {
    // Function-local static: built once on the first compile, even when threads compile at the
    // same time, and then only read.
    static const CompileContext cc;  // only read after construction
    // "[]" matches nothing and "[^]" any byte, as in ECMAScript.
    // PCRE2_USE_OFFSET_LIMIT lets a search of a long text try its start
    // positions a slice at a time.
    constexpr uint32_t options = PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS |
                                 PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_USE_OFFSET_LIMIT;
    // On failure err receives the PCRE2 error code and err_offset the place in the pattern where
    // compiling stopped.
    int err = 0;
    PCRE2_SIZE err_offset = 0;
    // Copies of a Regex share this compiled pattern through the shared_ptr, and it is freed with
    // the last copy.
    auto impl = std::make_shared<Impl>();
    impl->pattern = pattern;
    impl->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &err_offset, cc.ctx);
    if (impl->code == nullptr) {
        // Out-of-memory becomes bad_alloc. Every other compile error becomes a PatternFailed
        // naming the pattern, the PCRE2 message and the offset.
        if (err == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
        throw PatternFailed("Invalid regular expression '" + pattern + "': " + pcre2_message(err) + " at offset " +
                            std::to_string(err_offset));
    }
    // Without the JIT (an unsupported platform) the interpreter matches the same way.
    pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
    Regex r;
    r.impl_ = std::move(impl);
    return r;
}

// A default-constructed Regex has no impl and reports an empty pattern through a static, so the
// returned reference stays valid.
const std::string& Regex::pattern() const {
    static const std::string none;
    return impl_ ? impl_->pattern : none;
}

namespace {

// Asks the library once whether it was built with JIT support and keeps the answer for the life of
// the process.
bool jit_available() {
    static const bool available = [] {
        uint32_t jit = 0;
        return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
    }();
    return available;
}

}  // namespace

// Defined here, where Impl is a complete type.
RegexMatchData::RegexMatchData() = default;
RegexMatchData::~RegexMatchData() = default;

bool Regex::search(std::string_view text, RegexMatchData& md) const {
    // A Regex with nothing compiled never matches.
    if (!impl_) return false;
    // Match data is created on the first search through this RegexMatchData and reused by every
    // later search with it, whichever Regex runs it.
    if (!md.impl_) {
        auto m = std::make_unique<RegexMatchData::Impl>();
        // One pair of offsets is enough: only whether there is a match counts.
        m->data = pcre2_match_data_create(1, nullptr);
        m->context = pcre2_match_context_create(nullptr);
        if (m->data == nullptr || m->context == nullptr) throw std::bad_alloc();
        // A library built without the JIT has no JIT stack to give; the
        // interpreter then matches alone.
        if (jit_available()) {
            // The JIT stack starts at 32 KiB and may grow to REGEX_JIT_STACK_MAX.
            m->jit_stack = pcre2_jit_stack_create(32 * 1024, REGEX_JIT_STACK_MAX, nullptr);
            if (m->jit_stack == nullptr) throw std::bad_alloc();
            pcre2_jit_stack_assign(m->context, nullptr, m->jit_stack);
        }
        // The three limits bound each pcre2_match call. A pattern that reaches one fails with an
        // error other than no-match, which is thrown below as PatternFailed.
        pcre2_set_match_limit(m->context, REGEX_MATCH_LIMIT);
        pcre2_set_depth_limit(m->context, REGEX_DEPTH_LIMIT);
        pcre2_set_heap_limit(m->context, REGEX_HEAP_LIMIT_KIB);
        md.impl_ = std::move(m);
    }
    // One relaxed load per search: a scan whose every search is slow still
    // stops within one search of being asked to.
    if (md.control_ != nullptr) md.control_->check();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    pcre2_match_context* context = md.impl_->context;
    int rc;
    // Texts of up to REGEX_SLICE_STARTS bytes take one call. The offset limit is cleared because
    // the context keeps the last limit set by the sliced path.
    if (text.size() <= REGEX_SLICE_STARTS) {
        pcre2_set_offset_limit(context, PCRE2_UNSET);
        rc = pcre2_match(impl_->code, subject, text.size(), 0, 0, md.impl_->data, context);
    } else {
        // Start positions [start, start + REGEX_SLICE_STARTS) per call; a
        // match may still run to the end of the text, and look-behind sees
        // what precedes the slice. An empty text after the last start is
        // covered by the last slice reaching text.size().
        rc = PCRE2_ERROR_NOMATCH;
        // With S for REGEX_SLICE_STARTS, a text of 2.5 S bytes is searched with starts 0, S and
        // 2S, each limited to start positions below start + S. The loop stops at the first result
        // other than no-match.
        for (size_t start = 0; start <= text.size() && rc == PCRE2_ERROR_NOMATCH; start += REGEX_SLICE_STARTS) {
            // The stop request is checked again before every slice after the first, so a long text
            // is interrupted between slices.
            if (start != 0 && md.control_ != nullptr) md.control_->check();
            pcre2_set_offset_limit(context, start + REGEX_SLICE_STARTS - 1);
            rc = pcre2_match(impl_->code, subject, text.size(), start, 0, md.impl_->data, context);
        }
    }
    if (rc >= 0) return true;  // 0: matched, the offsets did not all fit
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // Running out of memory is bad_alloc; a reached limit or any other error becomes PatternFailed
    // naming the pattern and the text length.
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    throw PatternFailed("Regular expression '" + impl_->pattern + "' failed on a text of " +
                        std::to_string(text.size()) + " bytes: " + pcre2_message(rc));
}

// Evaluation -----------------------------------------------------------------

void EventData::load(const uint8_t* buf, int64_t index, int64_t off) {
    // Wraps the EVT_HEADER_SIZE bytes at buf + off as a header block and passes them, with the
    // event's index and offset, to the block form of load.
    load(ByteView(buf + off, EVT_HEADER_SIZE).fixed<EVT_HEADER_SIZE>(0), index, off);
}

namespace {

// An unknown operator id compares as true.
bool compare(uint64_t v, int op_id, uint64_t target) {
    switch (op_id) {
        case OP_EQ: return v == target;
        case OP_NE: return v != target;
        case OP_LT: return v < target;
        case OP_LE: return v <= target;
        case OP_GE: return v >= target;
        case OP_GT: return v > target;
        default: return true;
    }
}

// Offset -1 stands for the event index. Named fields of the expected size come from values already
// in EventData; any other offset or size falls through to read_header_field, which gives 0 outside
// the header.
uint64_t header_value(const TreeRule& r, const EventData& ed) {
    // The fields a rule can name, read from the header block already loaded.
    switch (r.field_offset) {
        case -1: return static_cast<uint64_t>(ed.event_index);
        case EVT_EVENT_CLASS:
            if (r.field_size == 4) return ed.event_class;
            break;
        case EVT_OPERATION:
            if (r.field_size == 2) return ed.operation;
            break;
        case EVT_RESULT:
            if (r.field_size == 4) return ed.result_code;
            break;
        case EVT_THREAD_ID:
            if (r.field_size == 4) return ed.tid;
            break;
        case EVT_DURATION:
            if (r.field_size == 8) return ed.header().u64<EVT_DURATION>();
            break;
        case EVT_DATE_FILETIME:
            if (r.field_size == 8) return ed.header().u64<EVT_DATE_FILETIME>();
            break;
        default: break;
    }
    return read_header_field(ed.evt, r.field_offset, r.field_size);
}

// Follows DetailEvent's member order: buffer and length from the scan, record fields from the
// event, then pointer width and time-zone offset from the scan.
DetailEvent detail_event(const ScanContext& ctx, const EventData& ed) {
    return DetailEvent{ctx.buf, ctx.buf_len,         ed.event_offset, ed.event_class, ed.operation,
                       ed.tid,  ed.stacktrace_depth, ed.details_size, ctx.pvoid_size, ctx.tz_offset_seconds};
}

// The text a text rule matches, resolved at most once per event.
std::string_view rule_text(int type, const ScanContext& ctx, EventData& ed) {
    // Each case fills its EventData cache on first use. Later rules on the same event reuse that
    // cache, so path extraction and detail decoding run once per event however many rules read
    // them.
    switch (type) {
        case RT_OP_REGEX:
            if (!ed.op_name_resolved) {
                ed.op_name = resolve_op_name(ctx, ed.event_class, ed.operation, ctx.buf, ctx.buf_len, ed.event_offset,
                                             ed.stacktrace_depth, ed.details_size, ed.op_name_buf);
                ed.op_name_resolved = true;
            }
            return ed.op_name;
        case RT_RESULT_REGEX:
            if (!ed.result_name_resolved) {
                ed.result_name = pml_fmt::result_text(ed.result_code, ed.result_name_buf);
                ed.result_name_resolved = true;
            }
            return ed.result_name;
        case RT_PATH_REGEX:
            if (!ed.path_resolved) {
                extract_path_into(ed.path, ctx.buf, ctx.buf_len, ed.event_offset, ed.event_class, ed.operation,
                                  ed.stacktrace_depth, ed.details_size, ctx.pvoid_size);
                ed.path_resolved = true;
            }
            return ed.path;
        case RT_CATEGORY_REGEX:
            if (!ed.category_resolved) {
                // The unrefined table category, unlike RT_SHOWN_CATEGORY in shown_text.
                ed.category = table_category(ed.event_class, ed.operation);
                ed.category_resolved = true;
            }
            return ed.category;
        default:  // RT_DETAIL_REGEX
            if (!ed.detail_resolved) {
                // The decoders write their text into the kept buffer.
                write_detail_json(detail_event(ctx, ed), ed.detail_json);
                ed.detail_resolved = true;
            }
            return ed.detail_json;
    }
}

// Only A to Z are changed; every other byte, including bytes above 127, is returned as it is.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `needle` (lower-cased) equals `text` at `at`, ignoring the case of ASCII letters.
bool ci_equal_at(std::string_view text, size_t at, std::string_view needle) {
    // Fails when at is past the end or too few bytes remain. "Read Metadata" at 0 equals the
    // needle "read metadata", but "READ" at 0 is too short for it.
    if (at > text.size() || text.size() - at < needle.size()) return false;
    for (size_t i = 0; i < needle.size(); ++i)
        if (ascii_lower(text[at + i]) != needle[i]) return false;
    return true;
}

// The value the output shows for a typed text rule, resolved at most once
// per event; a detail value is looked up by its rule's key.
std::string_view shown_text(const TreeRule& r, const ScanContext& ctx, EventData& ed, bool& present) {
    // Only a detail value whose key is not found sets present to false.
    present = true;
    switch (r.type) {
        case RT_SHOWN_OPERATION:
            if (!ed.shown_op_resolved) {
                // Only file-system operations with sub-operations and network
                // events take a part of their name from the detail.
                OperationDetail d;
                const bool sub_ops = ed.event_class == EC_FILE_SYSTEM && fs_has_sub_op(ed.operation);
                if (sub_ops || ed.event_class == EC_NETWORK)
                    d = read_operation_detail(ctx.buf, ctx.buf_len, ed.event_offset, ed.event_class,
                                              ed.stacktrace_depth, ed.details_size, ctx.pvoid_size);
                // Builds the OUTPUT form, the text shown to users, rather than the FILTER form
                // that rule_text matches.
                ed.shown_op = pml_fmt::operation_text(ed.event_class, ed.operation, d.sub_operation, sub_ops,
                                                      d.protocol, pml_fmt::OperationForm::OUTPUT, ed.shown_op_buf);
                ed.shown_op_resolved = true;
            }
            return ed.shown_op;
        // Shares the cache of RT_RESULT_REGEX.
        case RT_RESULT_TEXT: return rule_text(RT_RESULT_REGEX, ctx, ed);
        case RT_PATH_TEXT:
            // Non-network paths are the same text that rule_text extracts. Network paths here use
            // host and service names, which rule_text's numeric path does not.
            if (ed.event_class != EC_NETWORK) return rule_text(RT_PATH_REGEX, ctx, ed);
            if (!ed.shown_path_resolved) {
                const ByteView detail = detail_view(ctx.buf, ctx.buf_len, ed.event_offset, ed.stacktrace_depth,
                                                    ed.details_size, ctx.pvoid_size);
                ed.shown_path = detail.empty() ? std::string()
                                               : extract_network_path_resolved(detail.data(), detail.size(),
                                                                               ctx.hostnames, ctx.ports);
                ed.shown_path_resolved = true;
            }
            return ed.shown_path;
        case RT_SHOWN_CATEGORY:
            if (!ed.shown_category_resolved) {
                // Only refined pairs read detail and extra bytes; every other pair takes the table
                // value without touching the record.
                ed.shown_category =
                    category_refined(ed.event_class, ed.operation)
                        ? resolve_category_detailed(ctx, ctx.buf, ctx.buf_len, ed.event_offset, ed.event_class,
                                                    ed.operation, ed.stacktrace_depth, ed.details_size,
                                                    ed.header().u32<EVT_EXTRA_DETAILS_OFFSET>())
                        : table_category(ed.event_class, ed.operation);
                ed.shown_category_resolved = true;
            }
            return ed.shown_category;
        case RT_DETAIL_TEXT:
            if (!ed.detail_text_resolved) {
                write_detail_text(detail_event(ctx, ed), ed.detail_text);
                ed.detail_text_resolved = true;
            }
            return ed.detail_text;
        default: {  // RT_DETAIL_VALUE
            // Not cached: each RT_DETAIL_VALUE rule has its own key, so the detail is decoded
            // again for each such rule. ed.detail_value keeps the last value so the returned view
            // stays valid.
            DetailValueFinder finder(r.detail_key);
            decode_detail(detail_event(ctx, ed), finder);
            present = finder.found;
            ed.detail_value = std::move(finder.value);
            return ed.detail_value;
        }
    }
}

const NetworkValues& network_values(const ScanContext& ctx, EventData& ed) {
    // Decoded once per event. A non-network event gets default values with ok false, so its texts
    // are empty and its ports are 0.
    if (!ed.net_resolved) {
        if (ed.event_class == EC_NETWORK) {
            const ByteView detail = detail_view(ctx.buf, ctx.buf_len, ed.event_offset, ed.stacktrace_depth,
                                                ed.details_size, ctx.pvoid_size);
            read_network_values(detail.data(), detail.size(), ctx.hostnames, ed.net);
        } else {
            ed.net = NetworkValues();
        }
        ed.net_resolved = true;
    }
    return ed.net;
}

// Network endpoint rules: texts by their test, ports as numbers.
bool eval_network_rule(const TreeRule& r, const ScanContext& ctx, EventData& ed) {
    const NetworkValues& v = network_values(ctx, ed);
    // A port rule with a list of values tests membership; otherwise it compares the port with
    // int_value through op_id.
    if (r.net_field == pml_pre::FID_SRC_PORT || r.net_field == pml_pre::FID_DST_PORT) {
        const uint64_t port = network_port(v, r.net_field);
        if (!r.int_values.empty())
            return std::find(r.int_values.begin(), r.int_values.end(), port) != r.int_values.end();
        return compare(port, r.op_id, r.int_value);
    }
    // Endpoint texts go through the rule's TextTest, so equality, prefix, suffix, substring and
    // regex tests all apply.
    return r.text.test(network_text(v, r.net_field), ed.match);
}

// The sub-operation or protocol of the event, read once per event.
const OperationDetail& operation_detail(const ScanContext& ctx, EventData& ed) {
    if (!ed.op_detail_resolved) {
        ed.op_detail = read_operation_detail(ctx.buf, ctx.buf_len, ed.event_offset, ed.event_class, ed.stacktrace_depth,
                                             ed.details_size, ctx.pvoid_size);
        ed.op_detail_resolved = true;
    }
    return ed.op_detail;
}

bool eval_typed_rule(const TreeRule& r, const ScanContext& ctx, EventData& ed) {
    // fixed holds an answer for each (class, operation) pair: 1 or 0 when the shown text depends
    // only on the pair, -1 otherwise. Pairs outside the table always go to the text test.
    if (!r.fixed.empty() && ed.event_class < FIXED_CLASSES && ed.operation < FIXED_OPERATIONS) {
        const int8_t known = r.fixed[ed.event_class * FIXED_OPERATIONS + ed.operation];
        if (known >= 0) return known != 0;
        if (!r.by_detail.empty()) {
            // the answer hangs on the sub-operation or protocol only
            const OperationDetail& d = operation_detail(ctx, ed);
            // by_detail starts with FIXED_OPERATIONS rows of BY_SUB_OPERATION file-system answers
            // indexed by sub-operation + 1, followed by rows of BY_PROTOCOL network answers.
            // Operation 5 with sub-operation 2 reads entry 5 * BY_SUB_OPERATION + 3.
            if (ed.event_class == EC_FILE_SYSTEM)
                return r.by_detail[ed.operation * BY_SUB_OPERATION + static_cast<size_t>(d.sub_operation + 1)] != 0;
            if (ed.event_class == EC_NETWORK)
                return r.by_detail[FIXED_OPERATIONS * BY_SUB_OPERATION + ed.operation * BY_PROTOCOL +
                                   static_cast<size_t>(d.protocol)] != 0;
        }
    }
    bool present = true;
    const std::string_view text = shown_text(r, ctx, ed, present);
    if (!present) return false;
    // Text rules use TextTest. Numeric rules need the shown text to parse as a number, and a text
    // that does not parse fails the rule.
    if (!r.numeric) return r.text.test(text, ed.match);
    uint64_t v = 0;
    if (!detail_number(text, v)) return false;
    // A single value, even for equality, goes through int_value and op_id.
    if (r.op_id == OP_EQ && r.int_values.size() > 1)  // in (...)
        return std::find(r.int_values.begin(), r.int_values.end(), v) != r.int_values.end();
    return compare(v, r.op_id, r.int_value);
}

inline bool eval_tree_rule(const TreeRule& r, const ScanContext& ctx, EventData& ed) {
    switch (r.type) {
        case RT_HEADER_CMP: return compare(header_value(r, ed), r.op_id, r.int_value);
        // int_values and ec_values are parallel lists. With check_event_class set, a value counts
        // only when the event's class equals the class at the same position.
        case RT_HEADER_EQ_ANY: {
            const uint64_t v = header_value(r, ed);
            for (size_t i = 0; i < r.int_values.size(); ++i) {
                if (r.int_values[i] != v) continue;
                if (!r.check_event_class || (i < r.ec_values.size() && ed.event_class == r.ec_values[i])) return true;
            }
            return false;
        }
        case RT_PROCESS_MASK:
            // The sparse form is a sorted list of marked process indices. In the dense form, with
            // one byte per index, an empty mask accepts every event and an index past its end is
            // rejected.
            if (r.proc_mask_sparse) return std::binary_search(r.proc_marked.begin(), r.proc_marked.end(), ed.proc_idx);
            if (r.proc_mask_data.empty()) return true;
            return ed.proc_idx < r.proc_mask_data.size() && r.proc_mask_data[ed.proc_idx] != 0;
        case RT_OP_REGEX:
        case RT_RESULT_REGEX:
        case RT_PATH_REGEX:
        case RT_CATEGORY_REGEX:
        case RT_DETAIL_REGEX: {
            const std::string_view text = rule_text(r.type, ctx, ed);
            // A multi-substring rule is answered by a case-insensitive substring search and never
            // reaches the regex.
            if (r.is_multi_substr) return pml_pre::ci_contains_any(text, r.multi_substrs);
            return r.regex.search(text, ed.match);
        }
        case RT_SHOWN_OPERATION:
        case RT_RESULT_TEXT:
        case RT_SHOWN_CATEGORY:
        case RT_PATH_TEXT:
        case RT_DETAIL_TEXT:
        case RT_DETAIL_VALUE: return eval_typed_rule(r, ctx, ed);
        case RT_NETWORK_VALUE: return eval_network_rule(r, ctx, ed);
        // Unknown rule types hold.
        default: return true;
    }
}

}  // namespace

// Lists the pairs whose category resolve_category_detailed may change. fill_fixed_answers leaves
// these pairs to per-event evaluation, so the list must cover every operation the registry check
// and refine_fs_category inspect.
bool category_refined(uint32_t event_class, uint16_t operation) {
    if (event_class == EC_REGISTRY) return operation == 0 || operation == 1;
    if (event_class == EC_FILE_SYSTEM)
        return operation == 20 || operation == FS_SetInformationFile || operation == FS_DirectoryControl ||
               operation == 33;
    return false;
}

// Precomputes answers for shown-operation and shown-category rules only; other rule types keep
// empty tables and are always evaluated per event.
void fill_fixed_answers(TreeRule& rule) {
    const bool op = rule.type == RT_SHOWN_OPERATION;
    if (!op && rule.type != RT_SHOWN_CATEGORY) return;
    // -1 marks a pair whose answer depends on the record.
    rule.fixed.assign(FIXED_CLASSES * FIXED_OPERATIONS, -1);
    // The tests here run outside any scan, so the local match data has no stop control.
    RegexMatchData md;
    pml_fmt::NameBuffer buf;
    for (uint32_t c = 0; c < FIXED_CLASSES; ++c) {
        for (uint16_t o = 0; o < FIXED_OPERATIONS; ++o) {
            std::string_view shown;
            if (op) {
                // file-system sub-operations and network protocols come from the detail
                if ((c == EC_FILE_SYSTEM && fs_has_sub_op(o)) || c == EC_NETWORK) continue;
                // Called with sub-operation -1, the sub-operation flag off and NetProtocol::NONE,
                // as for an event that supplies neither.
                shown =
                    pml_fmt::operation_text(c, o, -1, false, NetProtocol::NONE, pml_fmt::OperationForm::OUTPUT, buf);
            } else {
                if (category_refined(c, o)) continue;
                shown = table_category(c, o);
            }
            rule.fixed[c * FIXED_OPERATIONS + o] = rule.text.test(shown, md) ? 1 : 0;
        }
    }
    // Category rules get no detail table, since their refined pairs always read the record.
    if (!op) return;
    // Sized for every operation code; rows not filled below stay 0.
    rule.by_detail.assign(FIXED_OPERATIONS * (BY_SUB_OPERATION + BY_PROTOCOL), 0);
    for (uint16_t o = 0; o < FIXED_OPERATIONS; ++o) {
        if (fs_has_sub_op(o)) {
            // Sub-operations -1 to 255 fill 257 entries per operation at indices 0 to 256, which
            // covers any byte eval_typed_rule reads plus one.
            for (int sub = -1; sub <= 255; ++sub) {
                const std::string_view shown = pml_fmt::operation_text(EC_FILE_SYSTEM, o, sub, true, NetProtocol::NONE,
                                                                       pml_fmt::OperationForm::OUTPUT, buf);
                rule.by_detail[o * BY_SUB_OPERATION + static_cast<size_t>(sub + 1)] = rule.text.test(shown, md) ? 1 : 0;
            }
        }
        // Protocol entries are indexed by the enum's value for NONE, TCP and UDP.
        for (const NetProtocol p : {NetProtocol::NONE, NetProtocol::TCP, NetProtocol::UDP}) {
            const std::string_view shown =
                pml_fmt::operation_text(EC_NETWORK, o, -1, false, p, pml_fmt::OperationForm::OUTPUT, buf);
            rule.by_detail[FIXED_OPERATIONS * BY_SUB_OPERATION + o * BY_PROTOCOL + static_cast<size_t>(p)] =
                rule.text.test(shown, md) ? 1 : 0;
        }
    }
}

namespace {

// Whether `needle` (lower-cased) occurs in `text`, ignoring the case of
// ASCII letters: the candidates for its first byte are found with memchr,
// in either case, and the rest compared there.
bool ci_find(std::string_view text, std::string_view needle) {
    // An empty needle occurs in any text.
    if (needle.empty()) return true;
    if (text.size() < needle.size()) return false;
    const char first = needle[0];
    const bool letter = first >= 'a' && first <= 'z';
    const char upper = letter ? static_cast<char>(first - ('a' - 'A')) : first;
    const std::string_view rest = needle.substr(1);
    const char* p = text.data();
    // One past the last start where the needle still fits: text "abcd" with needle "cd" allows
    // starts 0 to 2.
    const char* const end = text.data() + (text.size() - needle.size()) + 1;  // past the last start
    while (p < end) {
        const char* at = static_cast<const char*>(std::memchr(p, first, static_cast<size_t>(end - p)));
        if (letter) {
            // The upper-case form is searched only before the lower-case hit, or to end when there
            // was none, so the earlier candidate is tried first. Later candidates are met on
            // following rounds.
            const char* up = static_cast<const char*>(std::memchr(p, upper, static_cast<size_t>((at ? at : end) - p)));
            if (up != nullptr) at = up;
        }
        if (at == nullptr) return false;
        // The first byte has already matched, so the comparison begins at the next byte.
        if (ci_equal_at(text, static_cast<size_t>(at - text.data()) + 1, rest)) return true;
        p = at + 1;
    }
    return false;
}

}  // namespace

// Holds when any needle passes. An empty needle list fails every op except MATCHES. With ENDSWITH
// and needle ".dll", the text "C:\X\A.DLL" passes because only the text side is lowered.
bool TextTest::test(std::string_view text, RegexMatchData& md) const {
    if (op == TextOp::MATCHES) return regex.search(text, md);
    for (const std::string& n : needles) {
        switch (op) {
            case TextOp::EQUALS:
                // EQUALS also requires equal lengths, since ci_equal_at alone tests a prefix.
                if (text.size() == n.size() && ci_equal_at(text, 0, n)) return true;
                break;
            case TextOp::STARTSWITH:
                if (ci_equal_at(text, 0, n)) return true;
                break;
            case TextOp::ENDSWITH:
                // The length test comes first so that text.size() - n.size() cannot wrap.
                if (text.size() >= n.size() && ci_equal_at(text, text.size() - n.size(), n)) return true;
                break;
            default:
                // Any other op is a substring search.
                if (ci_find(text, n)) return true;
                break;
        }
    }
    return false;
}

// Recursion follows the tree, whose depth the compiler bounds by MAX_FILTER_DEPTH.
bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const ScanContext& ctx, EventData& ed) {
    // A missing node counts as true.
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= nodes.size()) return true;
    const TreeNode& n = nodes[static_cast<size_t>(node_idx)];
    switch (n.type) {
        // An AND with no children holds and an OR with no children fails; each stops at the first
        // child that decides.
        case NT_AND:
            for (int c : n.children)
                if (!eval_tree(nodes, rules, c, ctx, ed)) return false;
            return true;
        case NT_OR:
            for (int c : n.children)
                if (eval_tree(nodes, rules, c, ctx, ed)) return true;
            return false;
        case NT_LEAF:
            // A leaf naming a missing rule holds.
            if (n.rule_idx < 0 || static_cast<size_t>(n.rule_idx) >= rules.size()) return true;
            return eval_tree_rule(rules[static_cast<size_t>(n.rule_idx)], ctx, ed);
        // A NOT with no child holds, and children after the first are ignored.
        case NT_NOT: return n.children.empty() ? true : !eval_tree(nodes, rules, n.children[0], ctx, ed);
        default: return true;
    }
}

// Scan -------------------------------------------------------------------------

namespace {

// A filter tree laid out as a list of its leaves, each naming the leaf to go
// to when its rule holds and when it does not (or the answer): an and/or/not
// tree is evaluated with the same short-circuits as eval_tree, in a loop
// instead of a walk over the nodes.
class LeafProgram {
public:
    // Targets below zero are final answers; 0 and above index steps_.
    static constexpr int ACCEPT = -1;
    static constexpr int REJECT = -2;

    // False when the tree is deeper than the compiler allows (then the scan
    // walks it with eval_tree).
    bool build(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int root) {
        nodes_ = &nodes;
        rules_ = &rules;
        // The tree is laid out once; entry_ is where run starts.
        entry_ = emit(root, ACCEPT, REJECT, 0);
        return ok_;
    }

    bool run(const ScanContext& ctx, EventData& ed) const {
        // the answers a rule holds for the event's (class, operation) are
        // looked up here, without a call per rule
        const size_t pair = ed.event_class < FIXED_CLASSES && ed.operation < FIXED_OPERATIONS
                                ? ed.event_class * FIXED_OPERATIONS + ed.operation
                                : SIZE_MAX;
        int at = entry_;
        while (at >= 0) {
            const Step& s = steps_[static_cast<size_t>(at)];
            // With no table, a -1 entry or a pair outside the table, the rule is evaluated for the
            // event.
            const int8_t known = s.fixed != nullptr && pair != SIZE_MAX ? s.fixed[pair] : -1;
            const bool holds = known >= 0 ? known != 0 : eval_tree_rule(*s.rule, ctx, ed);
            at = holds ? s.on_true : s.on_false;
        }
        return at == ACCEPT;
    }

private:
    // A leaf holds its rule, its fixed table if any, and the steps to go to on each outcome.
    struct Step {
        const TreeRule* rule;
        const int8_t* fixed;  // the rule's answers by (class, operation), or null
        int on_true, on_false;
    };

    // The place to start the node at, given where to go after it holds or not.
    int emit(int node_idx, int on_true, int on_false, int depth) {
        // Depth counts nesting from the root. Past MAX_FILTER_DEPTH + 1 the layout is abandoned
        // and build returns false.
        if (depth > MAX_FILTER_DEPTH + 1) {
            ok_ = false;
            return on_true;
        }
        // what eval_tree takes as true: nodes and rules out of range, unknown kinds
        if (node_idx < 0 || static_cast<size_t>(node_idx) >= nodes_->size()) return on_true;
        const TreeNode& n = (*nodes_)[static_cast<size_t>(node_idx)];
        switch (n.type) {
            // Children are laid out last to first, so each child's true target is the next child's
            // entry. AND(a, b) with ACCEPT/REJECT emits b as step 0 (true ACCEPT, false REJECT),
            // then a as step 1 (true 0, false REJECT), and the entry is 1.
            case NT_AND: {
                int next = on_true;
                for (size_t i = n.children.size(); i-- > 0;) next = emit(n.children[i], next, on_false, depth + 1);
                return next;
            }
            // Mirror of AND: each child's false target is the next child's entry, and any true
            // result goes to on_true. OR(a, b) gives b as step 0 (ACCEPT, REJECT) and a as step 1
            // (ACCEPT, 0).
            case NT_OR: {
                int next = on_false;
                for (size_t i = n.children.size(); i-- > 0;) next = emit(n.children[i], on_true, next, depth + 1);
                return next;
            }
            // NOT swaps the targets of its first child; with no child it holds, as in eval_tree.
            case NT_NOT: return n.children.empty() ? on_true : emit(n.children[0], on_false, on_true, depth + 1);
            case NT_LEAF:
                if (n.rule_idx < 0 || static_cast<size_t>(n.rule_idx) >= rules_->size()) return on_true;
                // a node reached twice (no compiled tree shares one) would be laid out twice
                if (steps_.size() > 4 * nodes_->size() + 64) {
                    // Past 4 steps per node plus 64 the layout is abandoned, and the scan falls
                    // back to eval_tree.
                    ok_ = false;
                    return on_true;
                }
                {
                    const TreeRule& r = (*rules_)[static_cast<size_t>(n.rule_idx)];
                    // A rule with no table gets a null fixed, so run evaluates it every time.
                    steps_.push_back({&r, r.fixed.empty() ? nullptr : r.fixed.data(), on_true, on_false});
                }
                // The leaf's index in steps_ is its entry point.
                return static_cast<int>(steps_.size() - 1);
            default: return on_true;
        }
    }

    // Steps point into the rules vector, so the rules must outlive every run.
    const std::vector<TreeNode>* nodes_ = nullptr;
    const std::vector<TreeRule>* rules_ = nullptr;
    std::vector<Step> steps_;
    // Before build, entry_ is ACCEPT, so run would accept every event.
    int entry_ = ACCEPT;
    bool ok_ = true;
};

}  // namespace

void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr, const std::atomic<bool>* stop) {
    // Scans indices [wr.lo, wr.hi), finds each record through ctx.offsets and appends matching
    // indices to wr.results in ascending order.
    const int64_t len = wr.hi - wr.lo;
    // Reserves the range length or 65,536 results, whichever is smaller, and none for an empty or
    // reversed range.
    wr.results.reserve(static_cast<size_t>(len < 65536 ? (len < 0 ? 0 : len) : 65536));
    EventData ed;
    // The match data carries the scan's control, so a long regex search also checks for a stop.
    ed.match.set_control(ctx.control);
    const ByteView file(ctx.buf, ctx.buf_len);
    // A tree that is one rule is evaluated without walking it.
    const TreeRule* single = nullptr;
    if (root_idx >= 0 && static_cast<size_t>(root_idx) < nodes.size()) {
        const TreeNode& root = nodes[static_cast<size_t>(root_idx)];
        if (root.type == NT_LEAF && root.rule_idx >= 0 && static_cast<size_t>(root.rule_idx) < rules.size())
            single = &rules[static_cast<size_t>(root.rule_idx)];
    }
    LeafProgram program;
    // build runs only when there is no single rule. A failed build leaves flat false, and the
    // recursive walk is used.
    const bool flat = single == nullptr && program.build(nodes, rules, root_idx);
    // Records are read in file order, a few hundred bytes apart: asking for
    // the header of a record some events ahead keeps several reads from
    // memory in flight while the current event is evaluated.
    constexpr int64_t AHEAD = 16;
    for (int64_t i = wr.lo; i < wr.hi; ++i) {
        // Stop flags are polled every CANCEL_POLL_EVENTS events, starting with the first. The
        // results found so far stay in wr when the scan returns.
        if ((i - wr.lo) % CANCEL_POLL_EVENTS == 0) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
            if (ctx.control != nullptr && ctx.control->stopped()) return;
        }
        // The offset is range-checked before the prefetch, which is only a hint to the processor.
        if (i + AHEAD < wr.hi) {
            const int64_t next = ctx.offsets[i + AHEAD];
            if (next >= 0 && next < ctx.buf_len) __builtin_prefetch(ctx.buf + next);
        }
        const int64_t off = ctx.offsets[i];
        // fixed checks that the whole header lies inside the buffer before any field is read.
        const FixedBytes<EVT_HEADER_SIZE> header = file.fixed<EVT_HEADER_SIZE>(off);
        if (!header.ok()) {  // a record outside the file matches nothing
            note_fallback("event record: header");
            continue;
        }
        // ed is reused for every event; load points it at this record's header, index and offset.
        ed.load(header, i, off);
        if (single != nullptr ? eval_tree_rule(*single, ctx, ed)
            : flat            ? program.run(ctx, ed)
                              : eval_tree(nodes, rules, root_idx, ctx, ed))
            wr.results.push_back(i);
    }
}

int compute_thread_count(int64_t range_size, int requested) {
    if (requested <= 0) {
        // A non-positive request means the hardware thread count capped at MAX_THREADS, or 1 when
        // the count is unknown.
        const unsigned hw = std::thread::hardware_concurrency();
        requested = hw == 0 ? 1 : static_cast<int>(hw > static_cast<unsigned>(MAX_THREADS) ? MAX_THREADS : hw);
    }
    // One thread per MIN_EVENTS_PER_THREAD events, at least 1 and at most MAX_THREADS and the
    // request. A range of 3.5 × MIN_EVENTS_PER_THREAD with a request of 8 gives 3 when MAX_THREADS
    // allows, and any shorter range than MIN_EVENTS_PER_THREAD gives 1.
    int64_t n = range_size / MIN_EVENTS_PER_THREAD;
    if (n < 1) n = 1;
    if (n > MAX_THREADS) n = MAX_THREADS;
    if (n > requested) n = requested;
    return n < 1 ? 1 : static_cast<int>(n);
}

}  // namespace vantrel
