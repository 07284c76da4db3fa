#include "pml_filter_core.h"

#include <algorithm>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <climits>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_preprocess.h"
#include "pml_utils.h"

namespace vantrel {

// ---------------------------------------------------------------------------
// Event record layout and regions
// ---------------------------------------------------------------------------

uint64_t read_header_field(const uint8_t* evt, int off, int sz) {
    if (off < 0 || sz < 0 || off > EVT_HEADER_SIZE - sz) return 0;
    switch (sz) {
        case 2: return rd_u16(evt + off);
        case 4: return rd_u32(evt + off);
        case 8: return rd_u64(evt + off);
        default: return 0;
    }
}

namespace {

// True when [start, start + len) lies inside a buffer of buf_len bytes.
// Written so that no intermediate sum can overflow.
bool in_file(int64_t start, int64_t len, int64_t buf_len) {
    return start >= 0 && len >= 0 && start <= buf_len && len <= buf_len - start;
}

// Offset of the first detail byte: record + header + stack trace. False when
// the sum cannot be formed (only for absurd offsets or pointer widths).
bool detail_start(int64_t event_offset, uint16_t stacktrace_depth, int pvoid_size, int64_t& out) {
    if (pvoid_size < 0) return false;
    const int64_t stack = static_cast<int64_t>(stacktrace_depth) * pvoid_size;
    return !__builtin_add_overflow(event_offset, EVT_HEADER_SIZE + stack, &out);
}

int clamp_to_int(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// A PML string size word: bit 15 flags one byte per character, bits 0-14 count them.
struct PmlStr {
    bool ascii;
    int64_t count;
    int64_t body_bytes() const { return ascii ? count : 2 * count; }
};

PmlStr str_desc(const uint8_t* p) {
    const uint16_t w = rd_u16(p);
    return {(w & 0x8000) != 0, static_cast<int64_t>(w & 0x7FFF)};
}

// Appends the text of a PML string whose body starts at detail + body_off;
// the rules are read_pml_string's (a body that does not fit adds nothing,
// trailing zero bytes of a one-byte string are dropped).
void append_str(std::string& out, const uint8_t* detail, int64_t body_off, int64_t size, const PmlStr& s) {
    if (s.count <= 0 || body_off < 0 || body_off > size) return;
    const int64_t room = size - body_off;
    if (s.count > (s.ascii ? room : room / 2)) return;
    const uint8_t* p = detail + body_off;
    if (s.ascii) {
        int64_t n = s.count;
        while (n > 0 && p[n - 1] == 0) --n;
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    } else {
        utf16le_append_utf8(out, p, s.count);  // stops at the first NUL unit
    }
}

}  // namespace

int64_t locate_detail(int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth, uint32_t details_size,
                      int pvoid_size) {
    int64_t off = 0;
    if (details_size == 0 || !detail_start(event_offset, stacktrace_depth, pvoid_size, off)) return -1;
    return in_file(off, details_size, buf_len) ? off : -1;
}

ExtraRegion locate_extra_region(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t extra_details_offset) {
    ExtraRegion r;
    int64_t pos = 0;
    if (extra_details_offset == 0 || __builtin_add_overflow(event_offset, int64_t{extra_details_offset}, &pos) ||
        !in_file(pos, 2, buf_len)) {
        return r;
    }
    const uint16_t size = rd_u16(buf + pos);
    if (size == 0 || !in_file(pos + 2, size, buf_len)) return r;
    r.data = buf + pos + 2;
    r.size = size;
    // Files beyond 2 GiB would not fit an int: the count saturates.
    r.avail = clamp_to_int(buf_len - pos - 2);
    return r;
}

// ---------------------------------------------------------------------------
// Path extraction
// ---------------------------------------------------------------------------

namespace {

// Bytes between the registry path descriptor and its body, per operation.
int registry_skip_bytes(uint16_t operation) {
    static const uint8_t skip[] = {
        6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0,  // RegOpenKey .. RegDeleteValue
        0, 2, 0, 2, 0, 0, 0, 6, 6, 6,           // RegFlushKey .. Unknown3
    };
    return operation < sizeof(skip) ? skip[operation] : 0;
}

void extract_registry_path(std::string& out, const uint8_t* detail, int64_t size, uint16_t operation) {
    if (size < 2) return;
    append_str(out, detail, 2 + registry_skip_bytes(operation), size, str_desc(detail));
}

// The path descriptor of a file-system detail follows five pointers and
// 24 bytes of fixed fields.
int64_t fs_path_desc_offset(int pvoid_size) { return 5 * static_cast<int64_t>(pvoid_size) + 24; }

void extract_filesystem_path(std::string& out, const uint8_t* detail, int64_t size, uint16_t operation,
                             int pvoid_size) {
    const int64_t desc = fs_path_desc_offset(pvoid_size);
    if (size < desc + 4) return;
    const PmlStr ps = str_desc(detail + desc);
    append_str(out, detail, desc + 4, size, ps);

    // A directory query carries its search pattern right after the path.
    if (operation == FS_DirectoryControl && detail[0] == 1 && !out.empty()) {
        const int64_t q = desc + 4 + ps.body_bytes();
        if (size >= q + 2) {
            const size_t path_len = out.size();
            if (out.back() != '\\') out.push_back('\\');
            const size_t before = out.size();
            append_str(out, detail, q + 2, size, str_desc(detail + q));
            if (out.size() == before) out.resize(path_len);  // no pattern: the bare path
        }
    }
}

void extract_process_path(std::string& out, const uint8_t* detail, int64_t size, uint16_t operation,
                          int pvoid_size) {
    if (operation == 0 || operation == 1) {  // Process Defined, Process Create
        if (size < 52) return;
        // The image path follows two variable blocks whose lengths are at 44 and 45.
        append_str(out, detail, 52 + detail[44] + detail[45], size, str_desc(detail + 46));
    } else if (operation == 5) {  // Load Image
        if (size < pvoid_size + 8) return;
        append_str(out, detail, pvoid_size + 8, size, str_desc(detail + pvoid_size + 4));
    }
}

// Network detail: flags at 0 (bit 0 source IPv4, bit 1 destination IPv4,
// bit 2 TCP), addresses at 8 and 24, ports at 40 and 42.
constexpr int64_t NET_MIN_SIZE = 44;

std::string format_address(const uint8_t* raw, bool ipv4) { return ipv4 ? format_ipv4(raw) : format_ipv6(raw); }

std::string join_endpoints(const std::string& src, const std::string& sport, const std::string& dst,
                           const std::string& dport) {
    std::string out;
    out.reserve(src.size() + sport.size() + dst.size() + dport.size() + 6);
    out.append(src).append(":").append(sport).append(" -> ").append(dst).append(":").append(dport);
    return out;
}

}  // namespace

std::string format_ipv4(const uint8_t* raw) {
    char b[16];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", raw[0], raw[1], raw[2], raw[3]);
    return b;
}

std::string format_ipv6(const uint8_t* raw) {
    char b[40];
    std::snprintf(b, sizeof b, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", raw[0],
                  raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7], raw[8], raw[9], raw[10], raw[11], raw[12],
                  raw[13], raw[14], raw[15]);
    return b;
}

std::string extract_network_path(const uint8_t* detail, int64_t detail_size) {
    if (detail_size < NET_MIN_SIZE) return std::string();
    const uint16_t flags = rd_u16(detail);
    return join_endpoints(format_address(detail + 8, flags & 1), std::to_string(rd_u16(detail + 40)),
                          format_address(detail + 24, flags & 2), std::to_string(rd_u16(detail + 42)));
}

std::string extract_network_path_resolved(const uint8_t* detail, int64_t detail_size, const HostNameLut* hostname_lut,
                                          const PortNameLut* port_lut) {
    if (detail_size < NET_MIN_SIZE) return std::string();
    const uint16_t flags = rd_u16(detail);
    const uint32_t tcp = (flags >> 2) & 1;

    auto host = [&](int at, bool ipv4) {
        if (hostname_lut && !hostname_lut->empty()) {
            auto it = hostname_lut->find(std::string(reinterpret_cast<const char*>(detail + at), 16));
            if (it != hostname_lut->end() && !it->second.empty()) return it->second;
        }
        return format_address(detail + at, ipv4);
    };
    auto port = [&](int at) {
        const uint16_t p = rd_u16(detail + at);
        if (port_lut && !port_lut->empty()) {
            auto it = port_lut->find((static_cast<uint32_t>(p) << 1) | tcp);
            // An empty service name would hide the port: show the number instead.
            if (it != port_lut->end() && !it->second.empty()) return it->second;
        }
        return std::to_string(p);
    };
    return join_endpoints(host(8, flags & 1), port(40), host(24, flags & 2), port(42));
}

void extract_path_into(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                       uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size,
                       int pvoid_size) {
    out.clear();
    const int64_t off = locate_detail(buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (off < 0) return;
    const uint8_t* detail = buf + off;
    switch (event_class) {
        case EC_PROCESS: extract_process_path(out, detail, details_size, operation, pvoid_size); break;
        case EC_REGISTRY: extract_registry_path(out, detail, details_size, operation); break;
        case EC_FILE_SYSTEM: extract_filesystem_path(out, detail, details_size, operation, pvoid_size); break;
        case EC_NETWORK: out = extract_network_path(detail, details_size); break;
        default: break;
    }
}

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

constexpr std::string_view CAT_READ = "Read";
constexpr std::string_view CAT_WRITE = "Write";
constexpr std::string_view CAT_READ_METADATA = "Read Metadata";
constexpr std::string_view CAT_WRITE_METADATA = "Write Metadata";

// File-system control codes whose category the control code decides.
struct IoctlCategory {
    uint32_t code;
    std::string_view category;
};
constexpr IoctlCategory ioctl_cat[] = {
    {0x000900BB, CAT_READ_METADATA}, {0x000900C0, CAT_READ_METADATA}, {0x000900EB, CAT_READ_METADATA},
    {0x000900F4, CAT_READ_METADATA}, {0x00090078, CAT_READ_METADATA}, {0x000940CF, CAT_READ_METADATA},
    {0x000900A8, CAT_READ},          {0x000900A4, CAT_WRITE_METADATA}, {0x000900C4, CAT_WRITE_METADATA},
    {0x000900D7, CAT_WRITE_METADATA}, {0x0009C040, CAT_WRITE_METADATA},
};

// How a sub-operation refines the category, by operation and sub-operation code.
enum class SubOpRule { DISPOSITION, DISPOSITION_EX, WRITE, READ_METADATA };
struct SubOpCategory {
    uint16_t operation;
    uint8_t sub_operation;
    SubOpRule rule;
};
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

constexpr uint16_t FS_CreateFile = 20;
constexpr uint16_t FS_FileSystemControl = 33;

// File-system refinement; `cat` holds the table category on entry.
void refine_fs_category(std::string_view& cat, const ScanContext& ctx, const uint8_t* detail, int64_t size,
                        uint16_t operation, const ExtraRegion& extra) {
    const bool is64 = ctx.pvoid_size == 8;
    const uint8_t sub = detail[0];

    if (sub != 0 && fs_has_sub_op(operation)) {
        for (const SubOpCategory& row : sub_op_cat) {
            if (row.operation != operation || row.sub_operation != sub) continue;
            // The disposition follows the path string.
            const int64_t desc = fs_path_desc_offset(ctx.pvoid_size);
            const bool has_path = desc >= 0 && size >= desc + 4;
            const int64_t path_end = has_path ? desc + 4 + str_desc(detail + desc).body_bytes() : 0;
            switch (row.rule) {
                case SubOpRule::DISPOSITION:
                    if (has_path && path_end < size && detail[path_end] != 0) cat = CAT_WRITE;
                    break;
                case SubOpRule::DISPOSITION_EX:
                    if (has_path && path_end + 4 <= size && (rd_u32(detail + path_end) & 1)) cat = CAT_WRITE;
                    break;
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
        if (extra.data && extra.size >= 4) {
            const uint32_t status = rd_u32(extra.data);
            if (status == 0 || status == 2 || status == 3) cat = CAT_WRITE;
        } else if (size >= (is64 ? 28 : 24)) {
            const uint32_t disposition = rd_u32(detail + (is64 ? 24 : 20)) >> 24;
            if (disposition == 0 || (disposition >= 2 && disposition <= 5)) cat = CAT_WRITE;
        }
    } else if (operation == FS_FileSystemControl && size >= 40) {
        const uint32_t code = rd_u32(detail + (is64 ? 32 : 24));
        for (const IoctlCategory& row : ioctl_cat) {
            if (row.code == code) {
                cat = row.category;
                break;
            }
        }
    }
}

}  // namespace

std::string_view resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                           int64_t event_offset, uint32_t event_class, uint16_t operation,
                                           uint16_t stacktrace_depth, uint32_t details_size,
                                           uint32_t extra_details_offset) {
    std::string_view cat = table_category(event_class, operation);
    const int64_t off = locate_detail(buf_len, event_offset, stacktrace_depth, details_size, ctx.pvoid_size);
    if (off < 0) return cat;
    const ExtraRegion extra = locate_extra_region(buf, buf_len, event_offset, extra_details_offset);

    if (event_class == EC_REGISTRY) {
        // RegOpenKey / RegCreateKey whose extra data reports a newly created key.
        if (extra.data && (operation == 0 || operation == 1) && extra.size >= 8 && rd_u32(extra.data + 4) == 1) {
            cat = CAT_WRITE;
        }
    } else if (event_class == EC_FILE_SYSTEM) {
        refine_fs_category(cat, ctx, buf + off, details_size, operation, extra);
    }
    return cat;
}

OperationDetail read_operation_detail(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                      uint32_t event_class, uint16_t stacktrace_depth, uint32_t details_size,
                                      int pvoid_size) {
    OperationDetail d;
    int64_t off = 0;
    if (!detail_start(event_offset, stacktrace_depth, pvoid_size, off)) return d;
    if (event_class == EC_FILE_SYSTEM && details_size >= 1) {
        if (in_file(off, 1, buf_len)) d.sub_operation = buf[off];
    } else if (event_class == EC_NETWORK && details_size >= 2) {
        if (in_file(off, 2, buf_len)) d.protocol = (rd_u16(buf + off) & 4) ? NetProtocol::TCP : NetProtocol::UDP;
    }
    return d;
}

std::string_view resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation,
                                 const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                 uint16_t stacktrace_depth, uint32_t details_size, pml_fmt::NameBuffer& name_buf) {
    const OperationDetail d =
        read_operation_detail(buf, buf_len, event_offset, event_class, stacktrace_depth, details_size, ctx.pvoid_size);
    return pml_fmt::operation_text(event_class, operation, d.sub_operation,
                                   event_class == EC_FILE_SYSTEM && fs_has_sub_op(operation), d.protocol,
                                   pml_fmt::OperationForm::FILTER, name_buf);
}

// ---------------------------------------------------------------------------
// Detail object
// ---------------------------------------------------------------------------

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                                uint16_t operation, uint32_t tid, uint16_t stacktrace_depth,
                                uint32_t details_size, int pvoid_size, int tz_offset_seconds) {
    static const std::string empty = "{}";
    const int64_t off = locate_detail(buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    // The extra-details offset is read from the record header, which must
    // itself lie in the file.
    if (off < 0 || !in_file(event_offset, EVT_HEADER_SIZE, buf_len)) return empty;

    const uint8_t* detail = buf + off;
    const int size = clamp_to_int(details_size);
    const ExtraRegion extra =
        locate_extra_region(buf, buf_len, event_offset, rd_u32(buf + event_offset + EVT_EXTRA_DETAILS_OFFSET));

    switch (event_class) {
        case EC_PROCESS: return extract_process_detail_json(detail, size, operation, tid, pvoid_size);
        case EC_REGISTRY:
            return extract_registry_detail_json(detail, size, operation, extra.data, extra.size, extra.avail);
        case EC_FILE_SYSTEM:
            return extract_filesystem_detail_json(detail, size, operation, extra.data, extra.size, pvoid_size,
                                                  tz_offset_seconds);
        case EC_PROFILING: return extract_profiling_detail_json(detail, size);
        case EC_NETWORK: return extract_network_detail_json(detail, size, operation);
        default: return empty;
    }
}

// ---------------------------------------------------------------------------
// Compiled filter: rules, nodes, evaluation and scan
// ---------------------------------------------------------------------------

// Regular expressions -------------------------------------------------------

struct Regex::Impl {
    std::string pattern;
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }
};

struct RegexMatchData::Impl {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    ~Impl() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
};

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buf));
}

// Compile context shared by every pattern: "." stops at CR and LF as in
// ECMAScript, and \u{hhh} is read as ECMAScript 2015 reads it.
struct CompileContext {
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    CompileContext() {
        if (ctx == nullptr) throw std::bad_alloc();
        pcre2_set_newline(ctx, PCRE2_NEWLINE_ANYCRLF);
        pcre2_set_compile_extra_options(ctx, PCRE2_EXTRA_ALT_BSUX);
    }
    ~CompileContext() { pcre2_compile_context_free(ctx); }
    CompileContext(const CompileContext&) = delete;
    CompileContext& operator=(const CompileContext&) = delete;
};

}  // namespace

Regex Regex::compile(const std::string& pattern) {
    static const CompileContext cc;  // only read after construction
    // "[]" matches nothing and "[^]" any byte, as in ECMAScript.
    // PCRE2_USE_OFFSET_LIMIT lets a search of a long text try its start
    // positions a slice at a time.
    constexpr uint32_t options = PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS |
                                 PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP |
                                 PCRE2_USE_OFFSET_LIMIT;
    int err = 0;
    PCRE2_SIZE err_offset = 0;
    auto impl = std::make_shared<Impl>();
    impl->pattern = pattern;
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                               &err_offset, cc.ctx);
    if (impl->code == nullptr) {
        if (err == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
        throw PatternFailed("Invalid regular expression '" + pattern + "': " + pcre2_message(err) +
                                 " at offset " + std::to_string(err_offset));
    }
    // Without the JIT (an unsupported platform) the interpreter matches the same way.
    pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
    Regex r;
    r.impl_ = std::move(impl);
    return r;
}

const std::string& Regex::pattern() const {
    static const std::string none;
    return impl_ ? impl_->pattern : none;
}

namespace {

bool jit_available() {
    static const bool available = [] {
        uint32_t jit = 0;
        return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
    }();
    return available;
}

}  // namespace

RegexMatchData::RegexMatchData() = default;
RegexMatchData::~RegexMatchData() = default;

bool Regex::search(std::string_view text, RegexMatchData& md) const {
    if (!impl_) return false;
    if (!md.impl_) {
        auto m = std::make_unique<RegexMatchData::Impl>();
        // One pair of offsets is enough: only whether there is a match counts.
        m->data = pcre2_match_data_create(1, nullptr);
        m->context = pcre2_match_context_create(nullptr);
        if (m->data == nullptr || m->context == nullptr) throw std::bad_alloc();
        // A library built without the JIT has no JIT stack to give; the
        // interpreter then matches alone.
        if (jit_available()) {
            m->jit_stack = pcre2_jit_stack_create(32 * 1024, REGEX_JIT_STACK_MAX, nullptr);
            if (m->jit_stack == nullptr) throw std::bad_alloc();
            pcre2_jit_stack_assign(m->context, nullptr, m->jit_stack);
        }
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
    if (text.size() <= REGEX_SLICE_STARTS) {
        pcre2_set_offset_limit(context, PCRE2_UNSET);
        rc = pcre2_match(impl_->code, subject, text.size(), 0, 0, md.impl_->data, context);
    } else {
        // Start positions [start, start + REGEX_SLICE_STARTS) per call; a
        // match may still run to the end of the text, and look-behind sees
        // what precedes the slice. An empty text after the last start is
        // covered by the last slice reaching text.size().
        rc = PCRE2_ERROR_NOMATCH;
        for (size_t start = 0; start <= text.size() && rc == PCRE2_ERROR_NOMATCH; start += REGEX_SLICE_STARTS) {
            if (start != 0 && md.control_ != nullptr) md.control_->check();
            pcre2_set_offset_limit(context, start + REGEX_SLICE_STARTS - 1);
            rc = pcre2_match(impl_->code, subject, text.size(), start, 0, md.impl_->data, context);
        }
    }
    if (rc >= 0) return true;  // 0: matched, the offsets did not all fit
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    throw PatternFailed("Regular expression '" + impl_->pattern + "' failed on a text of " +
                        std::to_string(text.size()) + " bytes: " + pcre2_message(rc));
}

// Evaluation -----------------------------------------------------------------

void EventData::load(const uint8_t* buf, int64_t index, int64_t off) {
    event_index = index;
    evt = buf + off;
    event_offset = off;
    proc_idx = rd_u32(evt + EVT_PROCESS_INDEX);
    tid = rd_u32(evt + EVT_THREAD_ID);
    event_class = rd_u32(evt + EVT_EVENT_CLASS);
    operation = rd_u16(evt + EVT_OPERATION);
    result_code = rd_u32(evt + EVT_RESULT);
    stacktrace_depth = rd_u16(evt + EVT_STACKTRACE_DEPTH);
    details_size = rd_u32(evt + EVT_DETAILS_SIZE);
    op_name_resolved = result_name_resolved = path_resolved = category_resolved = detail_resolved = false;
}

namespace {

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

uint64_t header_value(const TreeRule& r, const EventData& ed) {
    if (r.field_offset == -1) return static_cast<uint64_t>(ed.event_index);
    return read_header_field(ed.evt, r.field_offset, r.field_size);
}

// The text a text rule matches, resolved at most once per event.
std::string_view rule_text(int type, const ScanContext& ctx, EventData& ed) {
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
                ed.category = table_category(ed.event_class, ed.operation);
                ed.category_resolved = true;
            }
            return ed.category;
        default:  // RT_DETAIL_REGEX
            if (!ed.detail_resolved) {
                // The decoders build their text themselves; it is copied into
                // the kept buffer.
                ed.detail_json.assign(extract_detail_json(ctx.buf, ctx.buf_len, ed.event_offset, ed.event_class,
                                                          ed.operation, ed.tid, ed.stacktrace_depth,
                                                          ed.details_size, ctx.pvoid_size, ctx.tz_offset_seconds));
                ed.detail_resolved = true;
            }
            return ed.detail_json;
    }
}

inline bool eval_tree_rule(const TreeRule& r, const ScanContext& ctx, EventData& ed) {
    switch (r.type) {
        case RT_HEADER_CMP: return compare(header_value(r, ed), r.op_id, r.int_value);
        case RT_HEADER_EQ_ANY: {
            const uint64_t v = header_value(r, ed);
            for (size_t i = 0; i < r.int_values.size(); ++i) {
                if (r.int_values[i] != v) continue;
                if (!r.check_event_class || (i < r.ec_values.size() && ed.event_class == r.ec_values[i]))
                    return true;
            }
            return false;
        }
        case RT_PROCESS_MASK:
            if (r.proc_mask_sparse) return std::binary_search(r.proc_marked.begin(), r.proc_marked.end(), ed.proc_idx);
            if (r.proc_mask_data.empty()) return true;
            return ed.proc_idx < r.proc_mask_data.size() && r.proc_mask_data[ed.proc_idx] != 0;
        case RT_OP_REGEX:
        case RT_RESULT_REGEX:
        case RT_PATH_REGEX:
        case RT_CATEGORY_REGEX:
        case RT_DETAIL_REGEX: {
            const std::string_view text = rule_text(r.type, ctx, ed);
            if (r.is_multi_substr) return pml_pre::ci_contains_any(text, r.multi_substrs);
            return r.regex.search(text, ed.match);
        }
        default: return true;
    }
}

}  // namespace

// Recursion follows the tree, whose depth the compiler bounds by MAX_FILTER_DEPTH.
bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const ScanContext& ctx, EventData& ed) {
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= nodes.size()) return true;
    const TreeNode& n = nodes[static_cast<size_t>(node_idx)];
    switch (n.type) {
        case NT_AND:
            for (int c : n.children)
                if (!eval_tree(nodes, rules, c, ctx, ed)) return false;
            return true;
        case NT_OR:
            for (int c : n.children)
                if (eval_tree(nodes, rules, c, ctx, ed)) return true;
            return false;
        case NT_LEAF:
            if (n.rule_idx < 0 || static_cast<size_t>(n.rule_idx) >= rules.size()) return true;
            return eval_tree_rule(rules[static_cast<size_t>(n.rule_idx)], ctx, ed);
        case NT_NOT: return n.children.empty() ? true : !eval_tree(nodes, rules, n.children[0], ctx, ed);
        default: return true;
    }
}

// Scan -------------------------------------------------------------------------

void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr, const std::atomic<bool>* stop) {
    const int64_t len = wr.hi - wr.lo;
    wr.results.reserve(static_cast<size_t>(len < 65536 ? (len < 0 ? 0 : len) : 65536));
    EventData ed;
    ed.match.set_control(ctx.control);
    // Records are read in file order, a few hundred bytes apart: asking for
    // the header of a record some events ahead keeps several reads from
    // memory in flight while the current event is evaluated.
    constexpr int64_t AHEAD = 16;
    for (int64_t i = wr.lo; i < wr.hi; ++i) {
        if ((i - wr.lo) % CANCEL_POLL_EVENTS == 0) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
            if (ctx.control != nullptr && ctx.control->stopped()) return;
        }
        if (i + AHEAD < wr.hi) {
            const int64_t next = ctx.offsets[i + AHEAD];
            if (next >= 0 && next < ctx.buf_len) __builtin_prefetch(ctx.buf + next);
        }
        const int64_t off = ctx.offsets[i];
        if (off < 0 || off > ctx.buf_len - EVT_HEADER_SIZE) continue;
        ed.load(ctx.buf, i, off);
        if (eval_tree(nodes, rules, root_idx, ctx, ed)) wr.results.push_back(i);
    }
}

int compute_thread_count(int64_t range_size, int requested) {
    if (requested <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        requested = hw == 0 ? 1 : static_cast<int>(hw > static_cast<unsigned>(MAX_THREADS) ? MAX_THREADS : hw);
    }
    int64_t n = range_size / MIN_EVENTS_PER_THREAD;
    if (n < 1) n = 1;
    if (n > MAX_THREADS) n = MAX_THREADS;
    if (n > requested) n = requested;
    return n < 1 ? 1 : static_cast<int>(n);
}

}  // namespace vantrel
