// Event-record access for decoding and filtering: the record layout, the
// scan context, path extraction, category and name resolution, and the
// detail text of an event (its decoders, behind decode_detail, are in
// pml_detail). The compiled filter (rules, nodes, evaluation
// and the parallel scan) goes in the last section of this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pml_consts.h"
#include "pml_detail.h"
#include "pml_format.h"
#include "pml_types.h"
#include "pml_utils.h"

namespace vantrel {

// ---------------------------------------------------------------------------
// Event record layout
// ---------------------------------------------------------------------------

// The record header's offsets (EVT_*) are in pml_types.h.

constexpr uint32_t EC_FILE_SYSTEM = EC_FS;

// File-system operations whose first detail byte selects a sub-operation.
constexpr uint16_t FS_QueryInformationFile = 25;
constexpr uint16_t FS_SetInformationFile = 26;
constexpr uint16_t FS_QueryVolumeInformation = 30;
constexpr uint16_t FS_SetVolumeInformation = 31;
constexpr uint16_t FS_DirectoryControl = 32;
constexpr uint16_t FS_LockUnlockFile = 37;
constexpr uint16_t FS_PlugAndPlay = 47;

// True for the seven operations above; says nothing about the event class.
constexpr bool fs_has_sub_op(uint32_t op) {
    return op == FS_QueryInformationFile || op == FS_SetInformationFile || op == FS_QueryVolumeInformation ||
           op == FS_SetVolumeInformation || op == FS_DirectoryControl || op == FS_LockUnlockFile ||
           op == FS_PlugAndPlay;
}

// Reads a header field of width 2, 4 or 8 at evt + off, zero-extended. The
// caller has checked that the 52-byte header lies in the mapping; a field
// that does not lie inside the header, or any other width, reads as 0.
uint64_t read_header_field(const uint8_t* evt, int off, int sz);

// ---------------------------------------------------------------------------
// Scan context: what decoding an event needs besides the event itself
// ---------------------------------------------------------------------------

// Asks a running scan to stop. The scan threads poll it every few thousand
// events and between slices of a long pattern search, and the call then ends
// with ScanCancelled carrying the first reason given.
struct ScanControl {
    std::atomic<int> reason{0};  // 0 while running, else a ScanCancelled::Reason

    bool stopped() const { return reason.load(std::memory_order_relaxed) != 0; }
    void stop(int why) {
        int running = 0;
        reason.compare_exchange_strong(running, why);
    }
    // Throws ScanCancelled once stop() has been called.
    void check() const {
        if (const int why = reason.load(std::memory_order_relaxed)) throw ScanCancelled(why);
    }
};

// Events between two looks at the ScanControl.
constexpr int64_t CANCEL_POLL_EVENTS = 4096;

struct ScanContext {
    const uint8_t* buf = nullptr;  // the mapped capture, or null
    int64_t buf_len = 0;
    const int64_t* offsets = nullptr;  // event offset index
    const uint8_t* proc_mask = nullptr;
    int64_t proc_mask_len = 0;
    int pvoid_size = 0;  // 8 for a 64-bit capture, else 4
    int tz_offset_seconds = 0;
    const ScanControl* control = nullptr;  // null: the scan cannot be stopped
    // The capture's host and service names (the network path as shown);
    // null when not given.
    const std::unordered_map<std::string, std::string>* hostnames = nullptr;
    const std::unordered_map<uint32_t, std::string>* ports = nullptr;
};

// ---------------------------------------------------------------------------
// Record regions
// ---------------------------------------------------------------------------

// The extra-details region of a record: `size` bytes at `data`, after its
// 16-bit size word. `avail` is the number of file bytes from `data` to the
// end of the file. Absent regions have data null, size 0 and avail -1.
struct ExtraRegion {
    const uint8_t* data = nullptr;
    int size = 0;
    int avail = -1;
};

ExtraRegion locate_extra_region(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t extra_details_offset);

// Start of the detail bytes of a record, or -1 when the `details_size`
// bytes there do not lie inside [0, buf_len) or details_size is 0.
int64_t locate_detail(int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth, uint32_t details_size,
                      int pvoid_size);

// ---------------------------------------------------------------------------
// Path extraction
// ---------------------------------------------------------------------------

using HostNameLut = std::unordered_map<std::string, std::string>;  // 16 address bytes -> name
using PortNameLut = std::unordered_map<uint32_t, std::string>;     // (port << 1) | tcp -> name

// The event's path: file, registry key, image, or numeric network endpoints.
// Empty when the class has no path or the bytes needed are not there.
std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                         uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);
// The same text written into `out`, whose storage is reused: file-system,
// registry and image paths cost no allocation once `out` is large enough.
void extract_path_into(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                       uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size,
                       int pvoid_size);

// "src:port -> dst:port" with numeric addresses and ports.
std::string extract_network_path(const uint8_t* detail, int64_t detail_size);

// As above, with host and service names from the capture's tables where
// known. Either table may be null.
std::string extract_network_path_resolved(const uint8_t* detail, int64_t detail_size, const HostNameLut* hostname_lut,
                                          const PortNameLut* port_lut);

// The endpoints of a network event as values: addresses as the path writes
// them, host names from the capture's table (the address where it names
// none), numeric ports and the transport. `ok` is false for any other
// event or a detail too short to hold them (all values then empty or 0).
struct NetworkValues {
    bool ok = false;
    std::string src_ip, dst_ip, src_host, dst_host;
    uint16_t src_port = 0, dst_port = 0;
    bool tcp = false;
};
void read_network_values(const uint8_t* detail, int64_t detail_size, const HostNameLut* hostname_lut,
                         NetworkValues& out);
// The text of a network text field (FID_SRC_IP ... FID_TRANSPORT) or the
// number of a port field, from values read.
std::string_view network_text(const NetworkValues& v, int field_id);
uint32_t network_port(const NetworkValues& v, int field_id);

std::string format_ipv4(const uint8_t* raw);  // 4 bytes, dotted decimal
std::string format_ipv6(const uint8_t* raw);  // 16 bytes, eight full groups

// ---------------------------------------------------------------------------
// Category and name resolution
// ---------------------------------------------------------------------------

// The event's detail as one flat JSON object text; "{}" when there are no
// detail bytes inside the file or the class is unknown.
std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                                uint16_t operation, uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size,
                                int pvoid_size, int tz_offset_seconds);

// Table category refined from codes in the detail and extra-details bytes
// (batch output): the create's status or disposition, the sub-operation, the
// file-system control code. Category rules of filters match the table
// category alone (table_category). A view into the name tables.
std::string_view resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                           int64_t event_offset, uint32_t event_class, uint16_t operation,
                                           uint16_t stacktrace_depth, uint32_t details_size,
                                           uint32_t extra_details_offset);

// What an operation's text takes from the detail: the first detail byte of a
// file-system event (-1 when there is none in the file) and the protocol of a
// network event whose flags word is in the file.
struct OperationDetail {
    int sub_operation = -1;
    NetProtocol protocol = NetProtocol::NONE;
};
OperationDetail read_operation_detail(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                                      uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);

// Operation text that operation filters match against (pml_fmt::operation_text
// in its filter form); a view into the name tables or `buf`.
std::string_view resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation, const uint8_t* buf,
                                 int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth,
                                 uint32_t details_size, pml_fmt::NameBuffer& name_buf);

// ---------------------------------------------------------------------------
// Compiled filter: rules, nodes, evaluation and scan
// ---------------------------------------------------------------------------

// Operators of compiled rules; the numbers are those of pml_pre::OpId.
constexpr int OP_EQ = 0;
constexpr int OP_NE = 1;
constexpr int OP_LT = 2;
constexpr int OP_LE = 3;
constexpr int OP_GE = 4;
constexpr int OP_GT = 5;
constexpr int OP_REGEX = 6;

// Rule kinds.
constexpr int RT_HEADER_CMP = 0;     // header number (or event index) compared with int_value
constexpr int RT_OP_REGEX = 1;       // operation name matches
constexpr int RT_RESULT_REGEX = 2;   // result name matches
constexpr int RT_HEADER_EQ_ANY = 3;  // header number is one of int_values (with its event class)
constexpr int RT_PROCESS_MASK = 4;   // the event's process is marked in proc_mask_data
constexpr int RT_PATH_REGEX = 5;     // path matches
constexpr int RT_ALWAYS_TRUE = 6;
constexpr int RT_CATEGORY_REGEX = 7;  // table category matches
constexpr int RT_DETAIL_REGEX = 8;    // detail JSON text matches
// Rules of typed filters (pml_typed_filter.h): a text test on the value the
// output shows.
constexpr int RT_SHOWN_OPERATION = 9;  // the operation as shown
constexpr int RT_RESULT_TEXT = 10;     // the result as shown
constexpr int RT_SHOWN_CATEGORY = 11;  // the category as shown (refined from the detail)
constexpr int RT_PATH_TEXT = 12;       // the path as shown (network endpoints with their names)
constexpr int RT_DETAIL_TEXT = 13;     // the detail as "Key: value, Key: value"
constexpr int RT_DETAIL_VALUE = 14;    // one value of the detail, by key
constexpr int RT_NETWORK_VALUE = 15;   // an endpoint value of a network event (net_field)

// Node kinds.
constexpr int NT_AND = 0;
constexpr int NT_OR = 1;
constexpr int NT_LEAF = 2;
constexpr int NT_NOT = 3;

constexpr int MAX_THREADS = 64;
constexpr int64_t MIN_EVENTS_PER_THREAD = 200000;
// Filter trees deeper than this are refused before anything recurses into
// them, so parsing, compiling and evaluating never run out of native stack.
constexpr int MAX_FILTER_DEPTH = 1000;

class RegexMatchData;

// A pattern compiled once with PCRE2 (8-bit code units, JIT when available)
// so that it reads as an ECMAScript pattern does: case-insensitive, bytes
// rather than UTF-8 characters, "$" only at the very end, "." not matching
// CR or LF, \uhhhh escapes, "[]" and "[^]", and a back reference to an
// unset group matching the empty text. Copies share the compiled code,
// which is only read.
class Regex {
public:
    Regex() = default;
    // Throws std::runtime_error carrying PCRE2's message when the pattern is
    // refused.
    static Regex compile(const std::string& pattern);

    bool empty() const { return impl_ == nullptr; }
    const std::string& pattern() const;

    // True when the pattern occurs anywhere in `text`. Throws PatternFailed
    // when the match exceeds its step, depth or stack limit, so a
    // pathological pattern fails instead of running away. A text longer than
    // REGEX_SLICE_STARTS is searched a slice of start positions at a time (the
    // whole text stays visible to every slice, so the answer is the same), and
    // the match data's ScanControl is looked at between slices.
    bool search(std::string_view text, RegexMatchData& md) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

// Per-thread PCRE2 match state (match data, limits, JIT stack), created on
// the first search and reused for every pattern and event afterwards.
class RegexMatchData {
public:
    RegexMatchData();
    ~RegexMatchData();
    RegexMatchData(const RegexMatchData&) = delete;
    RegexMatchData& operator=(const RegexMatchData&) = delete;

    // The control that searches with this state obey; null for none.
    void set_control(const ScanControl* control) { control_ = control; }

private:
    const ScanControl* control_ = nullptr;
    friend class Regex;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Limits of one search: steps of the matcher, and the memory its
// backtracking may take (the JIT's stack, or the interpreter's nesting depth
// and heap when the JIT is not available). The stack is reserved per thread
// and only touched as deep as a search goes; it lets a repeated group run
// over a text of a megabyte or so.
constexpr uint32_t REGEX_MATCH_LIMIT = 10000000;
constexpr uint32_t REGEX_DEPTH_LIMIT = 1000000;
constexpr uint32_t REGEX_HEAP_LIMIT_KIB = 128 * 1024;
constexpr size_t REGEX_JIT_STACK_MAX = 64 * 1024 * 1024;
// Start positions tried by one call of the engine on a long text.
constexpr size_t REGEX_SLICE_STARTS = 512;

// How a typed text rule compares: the whole text, a part of it, or a
// pattern. Literal tests ignore the case of ASCII letters and never call the
// pattern engine.
enum class TextOp : uint8_t { EQUALS, CONTAINS, STARTSWITH, ENDSWITH, MATCHES };

// A text test of a typed rule: true when any needle passes (`in` gives
// several), or when the pattern is found (MATCHES).
struct TextTest {
    TextOp op = TextOp::EQUALS;
    std::vector<std::string> needles;  // ASCII letters lower-cased
    Regex regex;
    bool test(std::string_view text, RegexMatchData& md) const;
};

// One compiled leaf: what to read from the event and how to compare it.
struct TreeRule {
    int type = RT_ALWAYS_TRUE;
    int field_offset = 0;  // header offset, or -1 for the event index
    int field_size = 0;    // 2, 4 or 8
    int op_id = 0;
    uint64_t int_value = 0;
    std::vector<uint64_t> int_values;
    std::vector<uint32_t> ec_values;
    bool check_event_class = false;
    Regex regex;
    bool has_regex = false;
    bool is_multi_substr = false;
    std::vector<std::string> multi_substrs;
    std::vector<uint8_t> proc_mask_data;  // by process index: 1 when the process satisfies the rule
    // When the table's process indexes are spread too far apart for a byte
    // per index, the marked indexes in ascending order instead (with
    // proc_mask_sparse set); the answers are the same.
    bool proc_mask_sparse = false;
    std::vector<uint32_t> proc_marked;
    // Typed rules (RT_SHOWN_OPERATION ... RT_DETAIL_VALUE): the text test,
    // or for a detail value compared as a number (numeric set) op_id and
    // int_values; detail_key names the detail value.
    TextTest text;
    bool numeric = false;
    std::string detail_key;
    // Shown operation and category rules: the answer for each (class,
    // operation) pair below FIXED_CLASSES x FIXED_OPERATIONS whose shown
    // value does not depend on the detail (1 or 0), -1 where it does.
    std::vector<int8_t> fixed;
    // Shown operation rules: the answer for each file-system operation with
    // sub-operations below FIXED_OPERATIONS by its sub-operation byte (or
    // none), then for each network operation by its protocol; the detail
    // is read for that byte alone, not made into a name.
    std::vector<int8_t> by_detail;
    int net_field = 0;  // RT_NETWORK_VALUE: the field id (src_ip ... transport)
};

constexpr uint32_t FIXED_CLASSES = 8;
constexpr uint32_t FIXED_OPERATIONS = 128;
// Rows of TreeRule::by_detail: a sub-operation byte or none, a protocol.
constexpr size_t BY_SUB_OPERATION = 257;
constexpr size_t BY_PROTOCOL = 3;

// Whether the category shown can differ from the table's, which the detail
// decides (registry opens and creates, file-system creates, information
// sets, directory controls and control codes).
bool category_refined(uint32_t event_class, uint16_t operation);

// Fills rule.fixed for a shown-operation or shown-category rule.
void fill_fixed_answers(TreeRule& rule);

// Boolean structure; children are indices into the node list.
struct TreeNode {
    int type = NT_AND;
    int rule_idx = 0;
    std::vector<int> children;
};

// One scan thread's view of the current event. The header members are
// filled per event; the five texts are resolved when a rule first asks:
// names as views into the name tables (or the name buffers), path and
// detail in buffers whose storage is kept from event to event.
struct EventData {
    int64_t event_index = 0;
    const uint8_t* evt = nullptr;
    int64_t event_offset = 0;
    uint32_t proc_idx = 0;
    uint32_t event_class = 0;
    uint16_t operation = 0;
    uint32_t result_code = 0;
    uint16_t stacktrace_depth = 0;
    uint32_t details_size = 0;
    uint32_t tid = 0;
    bool op_name_resolved = false;
    std::string_view op_name;
    pml_fmt::NameBuffer op_name_buf;
    bool result_name_resolved = false;
    std::string_view result_name;
    pml_fmt::NameBuffer result_name_buf;
    bool path_resolved = false;
    std::string path;
    bool category_resolved = false;
    std::string_view category;
    bool detail_resolved = false;
    std::string detail_json;
    bool shown_op_resolved = false;
    std::string_view shown_op;
    pml_fmt::NameBuffer shown_op_buf;
    bool shown_category_resolved = false;
    std::string_view shown_category;
    bool detail_text_resolved = false;
    std::string detail_text;
    bool shown_path_resolved = false;
    std::string shown_path;
    bool net_resolved = false;
    NetworkValues net;
    bool op_detail_resolved = false;
    OperationDetail op_detail;
    std::string detail_value;  // kept storage for detail value rules
    RegexMatchData match;      // this thread's regular-expression state

    // The record header as a block (its 52 bytes lie in the file).
    FixedBytes<EVT_HEADER_SIZE> header() const { return ByteView(evt, EVT_HEADER_SIZE).fixed<EVT_HEADER_SIZE>(0); }

    // Points the record at `off` (whose 52-byte header lies in the file) and
    // forgets the texts of the previous event.
    void load(const uint8_t* buf, int64_t index, int64_t off);
    // The same with the header block already read.
    void load(FixedBytes<EVT_HEADER_SIZE> header, int64_t index, int64_t off) {
        event_index = index;
        evt = header.data();
        event_offset = off;
        proc_idx = header.u32<EVT_PROCESS_INDEX>();
        tid = header.u32<EVT_THREAD_ID>();
        event_class = header.u32<EVT_EVENT_CLASS>();
        operation = header.u16<EVT_OPERATION>();
        result_code = header.u32<EVT_RESULT>();
        stacktrace_depth = header.u16<EVT_STACKTRACE_DEPTH>();
        details_size = header.u32<EVT_DETAILS_SIZE>();
        op_name_resolved = result_name_resolved = path_resolved = category_resolved = detail_resolved = false;
        shown_op_resolved = shown_category_resolved = detail_text_resolved = shown_path_resolved = false;
        net_resolved = op_detail_resolved = false;
    }
};

// Whether the sub-tree at node_idx holds for the event in `ed`.
bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const ScanContext& ctx, EventData& ed);

struct WorkerResult {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<int64_t> results;
};

// Scans [wr.lo, wr.hi) and appends the matching indices to wr.results. When
// `stop` is given, the scan gives up early once it is set (another worker
// failed and the whole call will fail anyway).
void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr, const std::atomic<bool>* stop = nullptr);

// Workers for a range: 1 to MAX_THREADS, at most one per
// MIN_EVENTS_PER_THREAD events, never more than requested (0 or less asks
// for the hardware's thread count).
int compute_thread_count(int64_t range_size, int requested);

}  // namespace vantrel
