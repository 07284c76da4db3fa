// VantrelReader: one open capture with its name tables; the entry point for
// system details, batch reads and filters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pml_consts.h"
#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_reader.h"
#include "pml_utils.h"

namespace vantrel {

// A filter tree as the caller wrote it: inner AND/OR/NOT nodes and leaves
// holding field, operator and value.
struct RawFilterNode {
    enum Type { AND = 0, OR = 1, NOT = 2, LEAF = 3 };
    Type type = LEAF;
    std::vector<RawFilterNode> children;
    std::string field_name;
    std::string op;
    std::string value_str;
    double value_num = 0.0;
    bool value_is_num = false;
    bool value_is_bool = false;
    bool value_bool = false;
};

// One output value: text, signed integer, bool or a list of addresses. The
// order of the alternatives is relied on by the Python conversion.
using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>>;
using EventOutput = std::vector<std::pair<std::string, OutputValue>>;

using ProcessTable = std::unordered_map<uint32_t, PmlProcessInfo>;

// Header fields that filter rules read: field id -> (offset, width).
const std::unordered_map<int, std::pair<int, int>>& header_field_spec();
// Numeric process property (unsigned values zero-extended); 0 for other ids.
int64_t get_proc_int(const PmlProcessInfo& pi, int fid);
// Text process property; empty for other ids.
std::string_view get_proc_str(const PmlProcessInfo& pi, int fid);
// The eight text properties: process name and image path to integrity.
bool is_process_str_field(int fid);

class VantrelReader;

// Counts the reads that fall back during one public call of the reader and
// keeps them, when the call ends however it ends, as the reader's last
// call's. A call made inside another (the batch read inside a columnar fill,
// the scan inside a filter) counts into the outer one instead.
class CallFallbacks {
public:
    explicit CallFallbacks(const VantrelReader& reader);
    ~CallFallbacks();
    CallFallbacks(const CallFallbacks&) = delete;
    CallFallbacks& operator=(const CallFallbacks&) = delete;

    // The counter this thread counts into.
    ReadFallbacks& counts() { return *installed_read_fallbacks(); }

private:
    const VantrelReader* owner_ = nullptr;  // null inside another call
    ReadFallbacks counts_;
    std::optional<FallbackScope> scope_;
};

class VantrelReader {
public:
    explicit VantrelReader(const std::string& file_path);
    ~VantrelReader();
    VantrelReader(const VantrelReader&) = delete;
    VantrelReader& operator=(const VantrelReader&) = delete;

    void close();
    bool is_open() const { return reader_ != nullptr; }
    // Raises std::runtime_error once the capture file has become shorter than
    // when it was opened (reading the mapping past its new end would kill the
    // process with SIGBUS). Every member that reads the mapping calls it
    // first; so does the Python binding before it converts process texts.
    void check_mapping() const;

    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const;
    uint32_t process_count() const;
    bool is_64bit() const;
    int pvoid_size() const;
    const ProcessTable& process_table() const;
    // The table for a listing: the same, with the reads of the process table
    // that fell back at open kept as this call's.
    const ProcessTable& read_process_table() const;

    // The reads that fell back (label and count) in the last call that read
    // events or tables: filters, batch and columnar reads, process and module
    // listings. Safe to call from any thread.
    ReadFallbacks last_read_fallbacks() const;
    // Keeps `counts` as the last call's.
    void keep_read_fallbacks(const ReadFallbacks& counts) const;
    // Modules of the process stored under process_index, or nullopt-like
    // false when there is no such process (or the reader is closed).
    bool process_modules(uint32_t process_index, std::vector<PmlModuleInfo>& out) const;

    uint64_t get_event_timestamp(int64_t index) const;
    int64_t bisect_ge_timestamp(int64_t lo, int64_t hi, uint64_t target) const;
    int64_t bisect_gt_timestamp(int64_t lo, int64_t hi, uint64_t target) const;

    void ensure_reverse_maps() const;

    // One filter leaf after validation and value conversion.
    struct PreprocessedLeaf {
        int field_id = 0;
        int op_id = 0;
        int64_t int_value = 0;
        std::vector<int64_t> int_values;  // exact operation or result codes
        std::vector<uint32_t> ec_values;  // event class of each operation code
        bool check_event_class = false;
        std::string str_value;  // the pattern text
        Regex regex;
        bool has_regex = false;
    };

    // A filter tree compiled against this capture: rules in leaf order,
    // nodes in pre-order (the root at 0), and the leaf behind each rule.
    struct CompiledFilter {
        std::vector<TreeRule> rules;
        std::vector<TreeNode> nodes;
        std::vector<PreprocessedLeaf> leaves;
        int root = 0;
    };

    // Indices of the events that satisfy the tree, ascending; every index
    // when `filter_tree` is null. std::invalid_argument for a rule that
    // cannot be compiled (or a tree deeper than MAX_FILTER_DEPTH),
    // std::runtime_error for a pattern PCRE2 refuses or a search that
    // exceeds its limits. A failure inside a scan thread is raised here after
    // every thread has been joined. With a `control`, the scan stops soon
    // after control->stop() and the call throws ScanCancelled. A capture
    // whose file shrank, before or during the scan, throws CaptureDamaged.
    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int tz_offset_seconds,
                                       int num_threads, const ScanControl* control = nullptr) const;

    // Scans [lo, hi) with compiled lists; the matching indices, ascending.
    std::vector<int64_t> run_filter(const std::vector<TreeRule>& rules, const std::vector<TreeNode>& nodes,
                                    int root_index, int64_t lo, int64_t hi, int num_threads,
                                    int tz_offset_seconds, const ScanControl* control = nullptr) const;

    // True when every event record lies in the file and no time stamp is
    // earlier than the one before it: only then can a time-stamp rule narrow
    // the scan by bisection. Several processors may write events out of
    // order. Worked out on first use and kept (a cancelled walk keeps
    // nothing and throws ScanCancelled).
    bool timestamps_in_order(const ScanControl* control = nullptr) const;

    // Fills a process rule with the processes that satisfy it: a byte per
    // process index (empty for an empty table), or, when the table's indexes
    // are spread too far apart for that, the marked indexes in order.
    void build_process_mask(TreeRule& rule, int field_id, int op_id, const std::string& str_value,
                            int64_t int_value, bool is_regex) const;

    CompiledFilter convert_tree(const RawFilterNode& root, int tz_offset_seconds) const;

    // Compiles the sub-tree at `node` (at `depth`, the root being at 1) by
    // appending to the lists; returns the index of its root node.
    int convert_tree_recursive(const RawFilterNode& node, int tz_offset_seconds, std::vector<TreeRule>& rules_out,
                               std::vector<TreeNode>& nodes_out, std::vector<PreprocessedLeaf>& leaves,
                               int depth = 1) const;

    // Validates one leaf and converts its value; std::invalid_argument
    // carries the reason.
    void preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds, PreprocessedLeaf& leaf) const;

    // One selected output field: the name as the caller wrote it and what the
    // registry says of it.
    struct FieldSpec {
        std::string name;
        int field_id;
        pml_pre::FieldCategory category;
    };

    // Reads events by index with the selected fields, in index order. Raises
    // std::out_of_range for an index outside the capture and
    // std::runtime_error for an event whose record header is not in the file.
    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int tz_offset_seconds) const;

    // The same walk, handing every value to a sink instead of building
    // EventOutput lists (the Python module builds its dicts this way). The
    // sink provides begin(n_events, specs), begin_event(index),
    // value(spec_no, std::string_view | int64_t | bool | const std::vector<uint64_t>&),
    // stable(spec_no, std::string_view) for text that stays in place for the
    // whole call (name tables, process table), and end_event(). A sink with
    // detail(spec_no, const DetailEvent&) decodes the detail itself; others
    // get its JSON text. A closed reader or an empty index list visits
    // nothing and does not call begin.
    template <typename Sink>
    void visit_events(const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
                      int tz_offset_seconds, Sink& sink) const;

    const NameLut& op_lut() const { return op_lut_; }
    const NameLut& sub_op_lut() const { return sub_op_lut_; }
    const NameLut& err_lut() const { return err_lut_; }
    const NameLut& cat_lut() const { return cat_lut_; }
    const PmlReader* pml() const { return reader_.get(); }

private:
    static constexpr std::string_view CLASS_NAMES[] = {"Unknown",     "Process",   "Registry",
                                                       "File System", "Profiling", "Network"};

    // The operation's name when it is a table entry as it stands (no
    // protocol prefix, no fallback text), else null.
    const std::string* table_operation_name(uint32_t event_class, uint16_t operation, int sub_operation) const;

    // The first index in [lo, hi) whose time stamp passes `past`; unreadable
    // events count as earlier than any target.
    template <typename Past>
    int64_t bisect_timestamp(int64_t lo, int64_t hi, Past past) const;

    // Reverse maps are built once, on the first filter, even when two
    // filters start at the same moment.
    mutable std::once_flag reverse_maps_once_;
    mutable std::atomic<int> stamps_in_order_{-1};  // -1 not known yet, else 0 or 1
    mutable bool reverse_maps_built_ = false;
    mutable std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> op_name_to_value_;
    mutable std::unordered_map<std::string, uint32_t> result_name_to_code_;
    mutable std::mutex fallbacks_mutex_;
    mutable ReadFallbacks last_fallbacks_;
    std::unique_ptr<PmlReader> reader_;
    NameLut op_lut_;
    NameLut sub_op_lut_;
    NameLut err_lut_;
    NameLut cat_lut_;
};

// Sinks of visit_events that take the detail as the event's DetailEvent (to
// decode it into their own form) instead of as JSON text.
template <typename Sink, typename = void>
struct takes_detail : std::false_type {};
template <typename Sink>
struct takes_detail<Sink, std::void_t<decltype(std::declval<Sink&>().detail(size_t{}, std::declval<const DetailEvent&>()))>>
    : std::true_type {};
template <typename Sink>
constexpr bool takes_detail_v = takes_detail<Sink>::value;

template <typename Sink>
void VantrelReader::visit_events(const std::vector<int64_t>& indices,
                                 const std::vector<std::string>& select_fields, int tz_offset_seconds,
                                 Sink& sink) const {
    using namespace pml_pre;
    if (!reader_ || indices.empty()) return;
    CallFallbacks fallbacks(*this);
    check_mapping();

    std::vector<FieldSpec> specs;
    specs.reserve(select_fields.size());
    for (const std::string& name : select_fields) {
        const FieldMeta* meta = get_field_meta(name);
        if (meta == nullptr) continue;
        specs.push_back(FieldSpec{name, meta->field_id, get_field_category(meta->field_id)});
    }

    const uint8_t* buf = reader_->mmap_data();
    const int64_t buf_len = reader_->mmap_size();
    const int64_t* offsets = reader_->event_offsets_data();
    const int64_t n_total = static_cast<int64_t>(reader_->event_count());
    const int pvoid = reader_->pvoid_size();
    const ByteView file(buf, buf_len);
    ScanContext ctx{};
    ctx.buf = buf;
    ctx.buf_len = buf_len;
    ctx.offsets = offsets;
    ctx.proc_mask = nullptr;
    ctx.proc_mask_len = 0;
    ctx.op_lut = &op_lut_;
    ctx.sub_op_lut = &sub_op_lut_;
    ctx.err_lut = &err_lut_;
    ctx.category_lut = &cat_lut_;
    ctx.pvoid_size = pvoid;
    ctx.tz_offset_seconds = tz_offset_seconds;

    sink.begin(indices.size(), specs);
    std::string path, category, detail;
    std::vector<uint64_t> stack;
    static const std::string tcp = "TCP", udp = "UDP";
    for (const int64_t i : indices) {
        if (i < 0 || i >= n_total)
            throw std::out_of_range("event index " + std::to_string(i) + " out of range [0, " +
                                    std::to_string(n_total) + ")");
        const int64_t off = offsets[i];
        const FixedBytes<EVT_HEADER_SIZE> hdr = file.fixed<EVT_HEADER_SIZE>(off);
        if (!hdr.ok()) throw CaptureDamaged("event " + std::to_string(i) + " has invalid offset");
        const uint32_t process_index = hdr.u32<EVT_PROCESS_INDEX>();
        const uint32_t tid = hdr.u32<EVT_THREAD_ID>();
        const uint32_t event_class = hdr.u32<EVT_EVENT_CLASS>();
        const uint16_t operation = hdr.u16<EVT_OPERATION>();
        const uint64_t duration = hdr.u64<EVT_DURATION>();
        const uint64_t date = hdr.u64<EVT_DATE_FILETIME>();
        const uint32_t result = hdr.u32<EVT_RESULT>();
        const uint16_t depth = hdr.u16<EVT_STACKTRACE_DEPTH>();
        const uint32_t details_size = hdr.u32<EVT_DETAILS_SIZE>();
        const uint32_t extra_offset = hdr.u32<EVT_EXTRA_DETAILS_OFFSET>();
        const int64_t detail_off = off + EVT_HEADER_SIZE + static_cast<int64_t>(depth) * pvoid;

        int sub_operation = -1;
        const std::string* protocol = nullptr;
        if (event_class == EC_FILE_SYSTEM && details_size >= 1) {
            if (file.fits(detail_off, 1)) sub_operation = file.u8(detail_off, "file-system detail: sub-operation");
        } else if (event_class == EC_NETWORK && details_size >= 2) {
            if (file.fits(detail_off, 2))
                protocol = (file.u16(detail_off, "network detail: flags") & NET_FLAG_TCP) ? &tcp : &udp;
        }
        const PmlProcessInfo* proc = reader_->get_process(process_index);
        bool have_path = false, have_category = false, have_detail = false;

        sink.begin_event(i);
        for (size_t s = 0; s < specs.size(); ++s) {
            switch (specs[s].field_id) {
                case FID_EVENT_INDEX: break;
                case FID_EVENT_CLASS:
                    if (event_class <= EC_NETWORK)
                        sink.stable(s, CLASS_NAMES[event_class]);
                    else
                        sink.value(s, std::string_view(pml_fmt::format_event_class(event_class)));
                    break;
                case FID_OPERATION_REGEX:
                    if (const std::string* name = table_operation_name(event_class, operation, sub_operation);
                        name != nullptr && protocol == nullptr)
                        sink.stable(s, *name);
                    else
                        sink.value(s, std::string_view(pml_fmt::format_operation(
                                          event_class, operation, sub_operation,
                                          event_class == EC_FILE_SYSTEM && fs_has_sub_op(operation), protocol,
                                          op_lut_, sub_op_lut_)));
                    break;
                case FID_DURATION: sink.value(s, std::string_view(pml_fmt::format_duration(duration, result, err_lut_))); break;
                case FID_TIMESTAMP: sink.value(s, std::string_view(pml_fmt::format_timestamp(date, tz_offset_seconds))); break;
                case FID_RESULT_REGEX:
                    if (auto it = err_lut_.find(result); it != err_lut_.end())
                        sink.stable(s, it->second);
                    else
                        sink.value(s, std::string_view(pml_fmt::format_result(result, err_lut_)));
                    break;
                case FID_TID: sink.value(s, static_cast<int64_t>(tid)); break;
                case FID_PROCESS_INDEX: sink.value(s, static_cast<int64_t>(process_index)); break;
                case FID_PROCESS_NAME: sink.stable(s, proc ? proc->process_name : std::string_view()); break;
                case FID_PID: sink.value(s, static_cast<int64_t>(proc ? proc->process_id : 0)); break;
                case FID_PARENT_PID: sink.value(s, static_cast<int64_t>(proc ? proc->parent_process_id : 0)); break;
                case FID_IMAGE_PATH: sink.stable(s, proc ? proc->image_path : std::string_view()); break;
                case FID_COMMAND_LINE: sink.stable(s, proc ? proc->command_line : std::string_view()); break;
                case FID_USER: sink.stable(s, proc ? proc->user : std::string_view()); break;
                case FID_COMPANY: sink.stable(s, proc ? proc->company : std::string_view()); break;
                case FID_VERSION: sink.stable(s, proc ? proc->version : std::string_view()); break;
                case FID_DESCRIPTION: sink.stable(s, proc ? proc->description : std::string_view()); break;
                case FID_INTEGRITY: sink.stable(s, proc ? proc->integrity : std::string_view()); break;
                case FID_SESSION: sink.value(s, static_cast<int64_t>(proc ? proc->session_number : 0)); break;
                case FID_AUTHENTICATION_ID:
                    sink.value(s, std::string_view(pml_fmt::format_auth_id(proc ? proc->authentication_id : 0)));
                    break;
                case FID_VIRTUALIZED:
                    if (!proc || proc->is_virtualized <= 1)
                        sink.value(s, proc != nullptr && proc->is_virtualized == 1);
                    else
                        sink.stable(s, std::string_view("n/a"));
                    break;
                case FID_IS_64_BIT: sink.value(s, proc != nullptr && proc->is_64bit); break;
                case FID_PATH:
                    if (!have_path) {
                        if (event_class == EC_NETWORK && details_size != 0) {
                            if (file.fits(detail_off, details_size)) {
                                path = extract_network_path_resolved(buf + detail_off, static_cast<int>(details_size),
                                                                     &reader_->hostnames(), &reader_->ports());
                            } else {
                                note_fallback("event record: detail bytes");
                                path.clear();
                            }
                        } else {
                            path = extract_path(buf, buf_len, off, event_class, operation, depth, details_size, pvoid);
                        }
                        have_path = true;
                    }
                    sink.value(s, std::string_view(path));
                    break;
                case FID_CATEGORY:
                    if (!have_category) {
                        category = resolve_category_detailed(ctx, buf, buf_len, off, event_class, operation, depth,
                                                             details_size, extra_offset);
                        have_category = true;
                    }
                    sink.value(s, std::string_view(category));
                    break;
                case FID_DETAIL: {
                    const DetailEvent de{buf, buf_len, off, event_class, operation, tid, depth, details_size, pvoid,
                                         tz_offset_seconds};
                    if constexpr (takes_detail_v<Sink>) {
                        sink.detail(s, de);  // the sink decodes into its own form
                    } else {
                        if (!have_detail) {
                            write_detail_json(de, detail);
                            have_detail = true;
                        }
                        sink.value(s, std::string_view(detail));
                    }
                    break;
                }
                case FID_STACKTRACE:
                    // Frames past the end of the file read as 0.
                    stack.assign(depth, 0);
                    for (uint16_t k = 0; k < depth; ++k)
                        stack[k] = file.ptr(off + EVT_HEADER_SIZE + static_cast<int64_t>(k) * pvoid, pvoid,
                                            "event record: stack frame");
                    sink.value(s, static_cast<const std::vector<uint64_t>&>(stack));
                    break;
                default: break;
            }
        }
        sink.end_event();
    }
    // The walk read zeros where the file had shrunk: refuse what it built.
    check_mapping();
}

}  // namespace vantrel
