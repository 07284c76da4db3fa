// VantrelReader: one open capture; the entry point for system details,
// batch reads and filters.
#pragma once

#include <algorithm>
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
#include "pml_typed_filter.h"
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
    explicit VantrelReader(const std::string& file_path, OpenMode mode = OpenMode::STRICT);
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
    // What a salvaging open found; null after a strict open or once closed.
    const SalvageReport* salvage_report() const { return reader_ ? reader_->salvage_report() : nullptr; }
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
    // The process stored under process_index, or null (also once closed):
    // an array lookup when the table's indexes are dense.
    const PmlProcessInfo* process_at(uint32_t process_index) const {
        if (process_index < process_slots_.size()) return process_slots_[process_index];
        return reader_ && process_slots_.empty() ? reader_->get_process(process_index) : nullptr;
    }
    // Modules of the process stored under process_index, or nullopt-like
    // false when there is no such process (or the reader is closed).
    bool process_modules(uint32_t process_index, std::vector<PmlModuleInfo>& out) const;

    uint64_t get_event_timestamp(int64_t index) const;
    int64_t bisect_ge_timestamp(int64_t lo, int64_t hi, uint64_t target) const;
    int64_t bisect_gt_timestamp(int64_t lo, int64_t hi, uint64_t target) const;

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
    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int tz_offset_seconds, int num_threads,
                                       const ScanControl* control = nullptr) const;

    // Scans [lo, hi) with compiled lists; the matching indices, ascending.
    std::vector<int64_t> run_filter(const std::vector<TreeRule>& rules, const std::vector<TreeNode>& nodes,
                                    int root_index, int64_t lo, int64_t hi, int num_threads, int tz_offset_seconds,
                                    const ScanControl* control = nullptr) const;

    // True when every event record lies in the file and no time stamp is
    // earlier than the one before it: only then can a time-stamp rule narrow
    // the scan by bisection. Several processors may write events out of
    // order. Worked out on first use and kept (a cancelled walk keeps
    // nothing and throws ScanCancelled).
    bool timestamps_in_order(const ScanControl* control = nullptr) const;

    // Fills a process rule with the processes that satisfy it: a byte per
    // process index (empty for an empty table), or, when the table's indexes
    // are spread too far apart for that, the marked indexes in order.
    void build_process_mask(TreeRule& rule, int field_id, int op_id, const std::string& str_value, int64_t int_value,
                            bool is_regex) const;

    CompiledFilter convert_tree(const RawFilterNode& root, int tz_offset_seconds) const;

    // Indices of the events that satisfy a typed filter, ascending, in one
    // scan; errors as for filter_events (a leaf that cannot be compiled,
    // a filter deeper than MAX_FILTER_DEPTH: std::invalid_argument).
    std::vector<int64_t> select_events(const TypedFilter& filter, int tz_offset_seconds, int num_threads,
                                       const ScanControl* control = nullptr) const;
    // Compiles a typed filter into the lists a scan runs (pml_typed_filter.cpp).
    CompiledFilter compile_typed(const TypedFilter& root, int tz_offset_seconds) const;
    int compile_typed_recursive(const TypedFilter& node, int tz_offset_seconds, CompiledFilter& f, int depth) const;
    // Narrows the range by the compiled filter's header rules and scans it.
    std::vector<int64_t> run_compiled(const CompiledFilter& f, int tz_offset_seconds, int num_threads,
                                      const ScanControl* control) const;
    // Marks, in a process rule, the processes for which `marked` holds.
    template <typename Pred>
    void mark_processes(TreeRule& rule, Pred marked) const;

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
    // sink provides begin(n_events, specs), begin_event(index, process_index),
    // value(spec_no, std::string_view | int64_t | bool | const std::vector<uint64_t>&)
    // (a text only valid during the call; value_ascii(spec_no, std::string_view)
    // for one known to be ASCII), stable(spec_no, std::string_view)
    // for text that stays in place until the process ends (names from the
    // tables), process_text(spec_no, process_index, const PmlText&) for a
    // text of the event's process (the same index gives the same text for
    // the whole call; an unknown process gives an empty PmlText), and
    // end_event(). A sink with detail(spec_no, const DetailEvent&) decodes the
    // detail itself; others get its JSON text. A closed reader or an empty index list visits nothing and
    // does not call begin.
    template <typename Sink>
    void visit_events(const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
                      int tz_offset_seconds, Sink& sink) const;

    const PmlReader* pml() const { return reader_.get(); }

private:
    // The first index in [lo, hi) whose time stamp passes `past`; unreadable
    // events count as earlier than any target.
    template <typename Past>
    int64_t bisect_timestamp(int64_t lo, int64_t hi, Past past) const;

    mutable std::atomic<int> stamps_in_order_{-1};  // -1 not known yet, else 0 or 1
    mutable std::mutex fallbacks_mutex_;
    mutable ReadFallbacks last_fallbacks_;
    std::unique_ptr<PmlReader> reader_;
    // The process table by process index when its indexes are dense (empty
    // otherwise, and once closed).
    std::vector<const PmlProcessInfo*> process_slots_;
};

// Sinks of visit_events that take the detail as the event's DetailEvent (to
// decode it into their own form) instead of as JSON text.
template <typename Sink, typename = void>
struct takes_detail : std::false_type {};
template <typename Sink>
struct takes_detail<Sink,
                    std::void_t<decltype(std::declval<Sink&>().detail(size_t{}, std::declval<const DetailEvent&>()))>>
    : std::true_type {};
template <typename Sink>
constexpr bool takes_detail_v = takes_detail<Sink>::value;

template <typename Sink>
void VantrelReader::visit_events(const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
                                 int tz_offset_seconds, Sink& sink) const {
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
    ctx.pvoid_size = pvoid;
    ctx.tz_offset_seconds = tz_offset_seconds;

    sink.begin(indices.size(), specs);
    // Buffers kept from event to event: texts that are not in a table are
    // written here and handed to the sink as views.
    std::string path, detail;
    std::string_view category;
    std::vector<uint64_t> stack;
    NetworkValues network;
    char text_buf[pml_fmt::TIMESTAMP_TEXT_MAX];
    pml_fmt::TimestampWriter timestamps(tz_offset_seconds);
    // The last name of each kind with the codes it was made from: the next
    // event often has the same. A name from the tables stays in place; one
    // written into its buffer (a number, "<Unknown: n>") does not.
    struct LastName {
        uint64_t codes = ~uint64_t{0};
        std::string_view text;
        pml_fmt::NameBuffer buf;
    };
    LastName class_name, op_name, result_name;
    auto name = [&](size_t s, const LastName& n) {
        if (n.text.data() == n.buf.text)
            sink.value_ascii(s, n.text);
        else
            sink.stable(s, n.text);
    };
    static const PmlText no_text;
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

        const PmlProcessInfo* proc = process_at(process_index);
        bool have_path = false, have_category = false, have_detail = false, have_network = false;

        sink.begin_event(i, process_index);
        for (size_t s = 0; s < specs.size(); ++s) {
            switch (specs[s].field_id) {
                case FID_EVENT_INDEX: break;
                case FID_EVENT_CLASS:
                    if (class_name.codes != event_class) {
                        class_name.codes = event_class;
                        class_name.text = pml_fmt::event_class_text(event_class, class_name.buf);
                    }
                    name(s, class_name);
                    break;
                case FID_OPERATION_REGEX: {
                    const OperationDetail od =
                        read_operation_detail(buf, buf_len, off, event_class, depth, details_size, pvoid);
                    const uint64_t codes = (uint64_t{event_class} << 27) | (uint64_t{operation} << 11) |
                                           (static_cast<uint64_t>(od.sub_operation + 1) << 2) |
                                           static_cast<uint64_t>(od.protocol);
                    if (op_name.codes != codes) {
                        op_name.codes = codes;
                        op_name.text =
                            pml_fmt::operation_text(event_class, operation, od.sub_operation,
                                                    event_class == EC_FILE_SYSTEM && fs_has_sub_op(operation),
                                                    od.protocol, pml_fmt::OperationForm::OUTPUT, op_name.buf);
                    }
                    name(s, op_name);
                    break;
                }
                case FID_DURATION:
                    sink.value_ascii(s, pml_fmt::result_has_duration(result)
                                            ? std::string_view(text_buf, pml_fmt::write_duration(text_buf, duration))
                                            : std::string_view());
                    break;
                case FID_TIMESTAMP:
                    sink.value_ascii(s, std::string_view(text_buf, timestamps.write(text_buf, date)));
                    break;
                case FID_RESULT_REGEX:
                    if (result_name.codes != result) {
                        result_name.codes = result;
                        result_name.text = pml_fmt::result_text(result, result_name.buf);
                    }
                    name(s, result_name);
                    break;
                case FID_TID: sink.value(s, static_cast<int64_t>(tid)); break;
                case FID_PROCESS_INDEX: sink.value(s, static_cast<int64_t>(process_index)); break;
                case FID_PROCESS_NAME: sink.process_text(s, process_index, proc ? proc->process_name : no_text); break;
                case FID_PID: sink.value(s, static_cast<int64_t>(proc ? proc->process_id : 0)); break;
                case FID_PARENT_PID: sink.value(s, static_cast<int64_t>(proc ? proc->parent_process_id : 0)); break;
                case FID_IMAGE_PATH: sink.process_text(s, process_index, proc ? proc->image_path : no_text); break;
                case FID_COMMAND_LINE: sink.process_text(s, process_index, proc ? proc->command_line : no_text); break;
                case FID_USER: sink.process_text(s, process_index, proc ? proc->user : no_text); break;
                case FID_COMPANY: sink.process_text(s, process_index, proc ? proc->company : no_text); break;
                case FID_VERSION: sink.process_text(s, process_index, proc ? proc->version : no_text); break;
                case FID_DESCRIPTION: sink.process_text(s, process_index, proc ? proc->description : no_text); break;
                case FID_INTEGRITY: sink.process_text(s, process_index, proc ? proc->integrity : no_text); break;
                case FID_SESSION: sink.value(s, static_cast<int64_t>(proc ? proc->session_number : 0)); break;
                case FID_AUTHENTICATION_ID:
                    sink.value_ascii(s, std::string_view(text_buf, pml_fmt::write_auth_id(
                                                                       text_buf, proc ? proc->authentication_id : 0)));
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
                            extract_path_into(path, buf, buf_len, off, event_class, operation, depth, details_size,
                                              pvoid);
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
                    sink.stable(s, category);
                    break;
                case FID_DETAIL: {
                    const DetailEvent de{buf, buf_len, off,          event_class, operation,
                                         tid, depth,   details_size, pvoid,       tz_offset_seconds};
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
                default:
                    if (!is_network_field(specs[s].field_id)) break;
                    if (!have_network) {
                        network = NetworkValues();
                        if (event_class == EC_NETWORK && details_size != 0) {
                            if (file.fits(detail_off, details_size))
                                read_network_values(buf + detail_off, details_size, &reader_->hostnames(), network);
                            else
                                note_fallback("event record: detail bytes");
                        }
                        have_network = true;
                    }
                    if (specs[s].field_id == FID_SRC_PORT || specs[s].field_id == FID_DST_PORT)
                        sink.value(s, static_cast<int64_t>(network_port(network, specs[s].field_id)));
                    else
                        sink.value(s, network_text(network, specs[s].field_id));
                    break;
                case FID_STACKTRACE:
                    // Frames past the end of the file read as 0.
                    stack.resize(depth);
                    file.ptrs(off + EVT_HEADER_SIZE, pvoid, stack.data(), depth, "event record: stack frame");
                    sink.value(s, static_cast<const std::vector<uint64_t>&>(stack));
                    break;
            }
        }
        sink.end_event();
    }
    // The walk read zeros where the file had shrunk: refuse what it built.
    check_mapping();
}

template <typename Pred>
void VantrelReader::mark_processes(TreeRule& rule, Pred marked) const {
    const ProcessTable& table = process_table();
    if (table.empty()) return;
    uint32_t max_index = 0;
    for (const auto& kv : table) max_index = std::max(max_index, kv.second.process_index);
    // A byte per index up to the largest; a crafted table whose indexes reach
    // 2^32 would make that gigabytes, so sparse tables keep a sorted list.
    const bool sparse = max_index >= 16 * table.size() + 65536;
    for (const auto& kv : table)
        if (marked(kv.second)) rule.proc_marked.push_back(kv.second.process_index);
    std::sort(rule.proc_marked.begin(), rule.proc_marked.end());
    rule.proc_mask_sparse = sparse;
    if (!sparse) {
        rule.proc_mask_data.assign(static_cast<size_t>(max_index) + 1, 0);
        for (uint32_t index : rule.proc_marked) rule.proc_mask_data[index] = 1;
        rule.proc_marked.clear();
        rule.proc_marked.shrink_to_fit();
    }
}

}  // namespace vantrel
