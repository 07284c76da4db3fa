/*
 * Wraps a PmlReader over a mapped capture file and answers queries on it: counts, the process
 * table, modules, system details, time stamps and batches of event values gathered through
 * visit_events into an EventOutputSink. Filtering runs in stages: preprocess_leaf checks and
 * converts each leaf value, convert_tree_recursive turns the raw tree into parallel rules, nodes
 * and leaves, narrow shrinks the index range with index and time-stamp leaves reached through AND
 * nodes, and run_filter scans what is left across worker threads. Most public calls hold a
 * CallFallbacks guard so the read-fallback counts of the outermost call are stored on the reader,
 * and call check_mapping after reading, because a shrunk file reads as zeros. Once close() has
 * reset reader_, every query returns an empty or zero result.
 */
#include "vantrel_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "pml_format.h"
#include "pml_utils.h"

namespace vantrel {

// When some fallback scope is already installed, this guard stays inert: owner_ stays null, so its
// destructor stores nothing and only the outermost guard installs its own counts_ and keeps them.
CallFallbacks::CallFallbacks(const VantrelReader& reader) {
    if (installed_read_fallbacks() != nullptr) return;
    owner_ = &reader;
    scope_.emplace(&counts_);
}

// The scope is removed before counts_ is copied, so nothing adds to the counts while they are
// stored. Being a destructor, it also stores them when the call unwinds by an exception.
CallFallbacks::~CallFallbacks() {
    if (owner_ == nullptr) return;
    scope_.reset();
    owner_->keep_read_fallbacks(counts_);
}

// Returns a copy taken under the lock. Each finished outermost call replaces the stored counts
// rather than adding to them.
ReadFallbacks VantrelReader::last_read_fallbacks() const {
    std::lock_guard<std::mutex> lock(fallbacks_mutex_);
    return last_fallbacks_;
}

void VantrelReader::keep_read_fallbacks(const ReadFallbacks& counts) const {
    std::lock_guard<std::mutex> lock(fallbacks_mutex_);
    last_fallbacks_ = counts;
}

// Besides opening the file, builds process_slots_, a direct index from process index to its entry
// in the table, but only when the largest index is small next to the table's size. The pointers
// point into the table owned by reader_, which is why close() drops them before the reader goes.
VantrelReader::VantrelReader(const std::string& file_path, OpenMode mode) {
    reader_ = std::make_unique<PmlReader>(file_path, mode);
    // An array by process index when that costs at most a few slots a process.
    const ProcessTable& table = reader_->process_table();
    uint32_t max_index = 0;
    for (const auto& kv : table) max_index = std::max(max_index, kv.first);
    // The widening to 64 bits keeps 4 * size from overflowing. Example: 100 processes with largest
    // index 4000 gives 4000 < 400 + 4096, so 4001 slots are made; 10 processes with largest index
    // 1000000 fail the test and process_slots_ stays empty.
    if (!table.empty() && static_cast<uint64_t>(max_index) < 4 * static_cast<uint64_t>(table.size()) + 4096) {
        process_slots_.assign(static_cast<size_t>(max_index) + 1, nullptr);
        for (const auto& kv : table) process_slots_[kv.first] = &kv.second;
    }
}

VantrelReader::~VantrelReader() = default;

// Calling it twice is harmless, since the second call finds reader_ null. The slots are cleared
// first because they point into the table the reset destroys.
void VantrelReader::close() {
    if (!reader_) return;
    process_slots_.clear();
    process_slots_.shrink_to_fit();
    reader_->close();
    reader_.reset();
}

// Does nothing on a closed reader. Called after reads, so a result built from zeros is turned into
// CaptureDamaged instead of being returned.
void VantrelReader::check_mapping() const {
    if (reader_ && !reader_->mapping_intact()) throw CaptureDamaged("Capture file was truncated while open.");
}

uint32_t VantrelReader::event_count() const { return reader_ ? reader_->event_count() : 0; }

uint32_t VantrelReader::process_count() const {
    return reader_ ? static_cast<uint32_t>(reader_->process_table().size()) : 0;
}

bool VantrelReader::is_64bit() const { return reader_ ? reader_->is_64bit() : false; }

int VantrelReader::pvoid_size() const { return reader_ ? reader_->pvoid_size() : 0; }

// A closed reader returns a function-local static, so callers get a reference that outlives the
// reader.
const ProcessTable& VantrelReader::process_table() const {
    if (reader_) return reader_->process_table();
    static const ProcessTable empty;  // the closed reader's table, valid to program exit
    return empty;
}

// Returns the same table as process_table(), but under a guard, so the fallbacks counted while the
// table was read are reported by last_read_fallbacks().
const ProcessTable& VantrelReader::read_process_table() const {
    if (!reader_) return process_table();
    CallFallbacks fallbacks(*this);
    fallbacks.counts().merge(reader_->process_table_fallbacks());
    return process_table();
}

// Returns false for a closed reader or an unknown process index, leaving out untouched.
// check_mapping runs both before and after the read: first to refuse a file already damaged, then
// to reject modules read from pages the file lost meanwhile.
bool VantrelReader::process_modules(uint32_t process_index, std::vector<PmlModuleInfo>& out) const {
    if (!reader_) return false;
    const PmlProcessInfo* proc = reader_->get_process(process_index);
    if (proc == nullptr) return false;
    CallFallbacks fallbacks(*this);
    check_mapping();
    out = reader_->process_modules(*proc);
    check_mapping();
    return true;
}

// Labels are fixed display texts. A closed reader gives an empty map, not one with empty values.
std::unordered_map<std::string, std::string> VantrelReader::system_details() const {
    std::unordered_map<std::string, std::string> details;
    if (!reader_) return details;
    const PmlHeader& h = reader_->header();
    details["Computer Name"] = h.computer_name;
    details["Operating System"] = pml_fmt::format_os_text(h);
    details["System Root"] = h.system_root;
    details["Logical Processors"] = std::to_string(h.number_of_logical_processors);
    details["Memory (RAM)"] = pml_fmt::format_memory_text(h.ram_memory_size);
    details["System Type"] = h.is_64bit ? "64-bit" : "32-bit";
    return details;
}

// The answer is cached in stamps_in_order_: a negative value means not yet known, 1 in order, 0
// not. The first call reads the header of each event once and stops at the first decrease. A
// closed reader answers false without caching.
bool VantrelReader::timestamps_in_order(const ScanControl* control) const {
    const int known = stamps_in_order_.load(std::memory_order_acquire);
    if (known >= 0 || !reader_) return known == 1;
    const ByteView file(reader_->mmap_data(), reader_->mmap_size());
    const int64_t* offsets = reader_->event_offsets_data();
    const int64_t n = static_cast<int64_t>(reader_->event_count());
    bool in_order = true;
    uint64_t previous = 0;
    PagesBehind behind(reader_.get());
    int64_t released = 0;  // events whose pages were given back behind
    // give_back(to) hands back the pages of events released through to - 1 and moves the mark, so
    // memory use stays bounded during the scan.
    const auto give_back = [&](int64_t to) {
        behind.done(static_cast<size_t>(to - released),
                    [&](size_t j) { return offsets[released + static_cast<int64_t>(j)]; });
        released = to;
    };
    for (int64_t i = 0; i < n && in_order; ++i) {
        // Every CANCEL_POLL_EVENTS events the pages already read are handed back and the control
        // gets a chance to stop the scan.
        if (i % CANCEL_POLL_EVENTS == 0) {
            give_back(i);
            if (control != nullptr) control->check();
        }
        const FixedBytes<EVT_HEADER_SIZE> hdr = file.fixed<EVT_HEADER_SIZE>(offsets[i]);
        if (!hdr.ok()) {
            in_order = false;  // bisection would take it for an early event
            break;
        }
        const uint64_t stamp = hdr.u64<EVT_DATE_FILETIME>();
        // Equal neighbouring stamps count as in order. That is enough for bisection, whose
        // predicates (>= target, > target) then go false-then-true along the index.
        in_order = stamp >= previous;
        previous = stamp;
    }
    if (in_order) give_back(n);
    // Zeros read from a shrunk file say nothing about the order.
    check_mapping();
    // Stored only after check_mapping has passed; if the file shrank, check_mapping throws first,
    // so an answer read from zeros is never remembered.
    stamps_in_order_.store(in_order ? 1 : 0, std::memory_order_release);
    return in_order;
}

// Returns 0 for a closed reader and for an index outside [0, event_count()).
uint64_t VantrelReader::get_event_timestamp(int64_t index) const {
    if (!reader_ || index < 0 || index >= static_cast<int64_t>(reader_->event_count())) return 0;
    const ByteView file(reader_->mmap_data(), reader_->mmap_size());
    // 0 for a record outside the file.
    return file.fixed<EVT_HEADER_SIZE>(reader_->event_offsets()[static_cast<size_t>(index)]).u64<EVT_DATE_FILETIME>();
}

// Returns the first index in [lo, hi) whose stamp makes past true, or hi when none does; past must
// go false then true along the range, which holds when timestamps_in_order() is true. An
// unreadable header counts as not past. Example: stamps 5, 7, 7, 9 with past = ts >= 7: mid 2 (7)
// gives hi 2, mid 1 (7) gives hi 1, mid 0 (5) gives lo 1, so 1.
template <typename Past>
int64_t VantrelReader::bisect_timestamp(int64_t lo, int64_t hi, Past past) const {
    if (!reader_) return lo;
    // Callers pass 0 <= lo <= hi <= event_count(); keep the walk inside the
    // index whatever they pass.
    lo = lo < 0 ? 0 : lo;
    const int64_t n = static_cast<int64_t>(reader_->event_count());
    // With lo above hi after clamping the loop does not run and lo is returned unchanged.
    hi = hi > n ? n : hi;
    const ByteView file(reader_->mmap_data(), reader_->mmap_size());
    const int64_t* offsets = reader_->event_offsets_data();
    while (lo < hi) {
        // Written as lo + (hi - lo) / 2 so the sum cannot overflow.
        const int64_t mid = lo + (hi - lo) / 2;
        const FixedBytes<EVT_HEADER_SIZE> hdr = file.fixed<EVT_HEADER_SIZE>(offsets[mid]);
        if (!hdr.ok() || !past(hdr.u64<EVT_DATE_FILETIME>()))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Lower bound of the target: the first event at or after it. For stamps 5, 7, 7, 9 and target 7
// this is index 1.
int64_t VantrelReader::bisect_ge_timestamp(int64_t lo, int64_t hi, uint64_t target) const {
    return bisect_timestamp(lo, hi, [target](uint64_t ts) { return ts >= target; });
}

// Upper bound of the target. For stamps 5, 7, 7, 9 and target 7 this is index 3, so [1, 3) holds
// exactly the events stamped 7.
int64_t VantrelReader::bisect_gt_timestamp(int64_t lo, int64_t hi, uint64_t target) const {
    return bisect_timestamp(lo, hi, [target](uint64_t ts) { return ts > target; });
}

namespace {

// Collects the visited values into EventOutput lists.
struct EventOutputSink {
    // One list of name and value pairs per visited event, in the order the events are begun.
    std::vector<EventOutput> out;
    // Points at the caller's field specs; set by begin, which has to come before any begin_event,
    // and valid only for that visit.
    const std::vector<VantrelReader::FieldSpec>* specs = nullptr;

    void begin(size_t n_events, const std::vector<VantrelReader::FieldSpec>& s) {
        specs = &s;
        out.reserve(n_events);
    }
    // Each list opens with event_index as an int64 alternative; the extra reserved slot is for it.
    // The second argument is ignored.
    void begin_event(int64_t index, uint32_t) {
        out.emplace_back();
        out.back().reserve(specs->size() + 1);
        put<1>("event_index", index);
    }
    // These overloads pick the OutputValue alternative by the value's type: 0 for text, 1 for
    // int64, 2 for bool, 3 for a list of uint64. ASCII, stable and process texts are all stored as
    // plain text, and the process index is dropped.
    void value(size_t spec, std::string_view v) { put<0>((*specs)[spec].name, v); }
    void value_ascii(size_t spec, std::string_view v) { value(spec, v); }
    void stable(size_t spec, std::string_view v) { value(spec, v); }
    void process_text(size_t spec, uint32_t, const PmlText& text) { value(spec, text.view()); }
    void value(size_t spec, int64_t v) { put<1>((*specs)[spec].name, v); }
    void value(size_t spec, bool v) { put<2>((*specs)[spec].name, v); }
    void value(size_t spec, const std::vector<uint64_t>& v) { put<3>((*specs)[spec].name, v); }
    void end_event() {}

    // Builds the pair in place (alternative I of OutputValue from v).
    template <size_t I, typename T>
    void put(const std::string& name, const T& v) {
        out.back().emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                                std::forward_as_tuple(std::in_place_index<I>, v));
    }
};

}  // namespace

// Visits the events with the sink and moves out its lists, one for each visited event.
std::vector<EventOutput> VantrelReader::read_events_batch(const std::vector<int64_t>& indices,
                                                          const std::vector<std::string>& select_fields,
                                                          int tz_offset_seconds) const {
    EventOutputSink sink;
    visit_events(indices, select_fields, tz_offset_seconds, sink);
    return std::move(sink.out);
}

// ---------------------------------------------------------------------------
// Filters: leaf preprocessing, compilation, narrowing and the scan
// ---------------------------------------------------------------------------

const std::unordered_map<int, std::pair<int, int>>& header_field_spec() {
    using namespace pml_pre;
    // Maps filter field ids to (byte offset in the event header, width in bytes). The
    // function-local static is built once, on first call.
    static const std::unordered_map<int, std::pair<int, int>> spec = {
        {FID_EVENT_CLASS, {EVT_EVENT_CLASS, 4}}, {FID_OPERATION_EXACT, {EVT_OPERATION, 2}},
        {FID_DURATION, {EVT_DURATION, 8}},       {FID_TIMESTAMP, {EVT_DATE_FILETIME, 8}},
        {FID_RESULT_EXACT, {EVT_RESULT, 4}},     {FID_TID, {EVT_THREAD_ID, 4}},
    };
    return spec;
}

// Any field id not listed yields 0; is_64bit is turned into 0 or 1.
int64_t get_proc_int(const PmlProcessInfo& pi, int fid) {
    using namespace pml_pre;
    switch (fid) {
        case FID_PID: return pi.process_id;
        case FID_PARENT_PID: return pi.parent_process_id;
        case FID_SESSION: return pi.session_number;
        case FID_AUTHENTICATION_ID: return static_cast<int64_t>(pi.authentication_id);
        case FID_VIRTUALIZED: return pi.is_virtualized;
        case FID_IS_64_BIT: return pi.is_64bit ? 1 : 0;
        default: return 0;
    }
}

// The view refers to the strings inside pi, so it is valid only while that entry lives. Unlisted
// fields yield an empty view.
std::string_view get_proc_str(const PmlProcessInfo& pi, int fid) {
    using namespace pml_pre;
    switch (fid) {
        case FID_PROCESS_NAME: return pi.process_name;
        case FID_IMAGE_PATH: return pi.image_path;
        case FID_COMMAND_LINE: return pi.command_line;
        case FID_USER: return pi.user;
        case FID_COMPANY: return pi.company;
        case FID_VERSION: return pi.version;
        case FID_DESCRIPTION: return pi.description;
        case FID_INTEGRITY: return pi.integrity;
        default: return {};
    }
}

// A field counts as text here when it is the process name or its id is in the range this test
// names; build_process_mask reads the others as integers.
bool is_process_str_field(int fid) { return fid == pml_pre::FID_PROCESS_NAME || (fid >= 24 && fid <= 30); }

namespace {

using Leaf = VantrelReader::PreprocessedLeaf;

// Every validation failure while preparing a leaf leaves as FilterInvalid.
[[noreturn]] void reject(const std::string& msg) { throw FilterInvalid(msg); }

// A double truncated toward zero, when it fits a signed 64-bit value.
bool truncate_to_i64(double d, int64_t& out) {
    // The test is written negated so NaN fails it too. -2^63 is exact as a double and fits, +2^63
    // does not. Example: 3.9 gives 3, -3.9 gives -3, 1e19 gives false.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
        if (d != -9223372036854775808.0) return false;  // also NaN
    }
    out = static_cast<int64_t>(d);
    return true;
}

// Integer fields: a number is taken from value_num, a text is converted; -1
// is an error unless it was written as exactly "-1".
int64_t int_field_value(const RawFilterNode& node, const std::string& v) {
    // -1 is the failure mark of both paths, which is why the text is checked. Example: number -1.5
    // becomes text "-1" in preprocess_leaf, truncates to -1 and is accepted; number 1e30 fails
    // truncation, its text comes from %f, so it is rejected.
    int64_t out = -1;
    if (node.value_is_num) {
        if (!truncate_to_i64(node.value_num, out)) out = -1;
    } else {
        out = pml_pre::convert_int(v);
    }
    if (out == -1 && v != "-1") reject("Invalid integer for '" + node.field_name + "': '" + v + "'");
    return out;
}

// Applies `fill` to the exact codes of one name, or returns false when the
// name is not in the map.
template <typename Map, typename Fill>
bool lookup_name(const Map& map, const std::string& name, bool underscore_retry, Fill fill) {
    // Keys are looked up upper-cased. With underscore_retry a miss is tried again with spaces
    // turned into underscores, so "a b" is looked up as "A B", then "A_B". Only operation names
    // use the retry.
    std::string key = pml_pre::to_upper(name);
    auto it = map.find(key);
    if (it == map.end() && underscore_retry) {
        for (char& c : key)
            if (c == ' ') c = '_';
        it = map.find(key);
    }
    if (it == map.end()) return false;
    fill(it->second);
    return true;
}

}  // namespace

// Checks the field and operator against the field's metadata, then turns the value into the form
// the rules compare: an integer, a list of codes or a compiled pattern. The scalar flags are reset
// first, so a leaf ends with a regex only when a branch below compiled one.
void VantrelReader::preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds, PreprocessedLeaf& leaf) const {
    using namespace pml_pre;
    const std::string& name = node.field_name;
    const FieldMeta* meta = get_field_meta(name);
    if (meta == nullptr) reject("Unknown field: '" + name + "'");
    if (!meta->filterable) reject("Field '" + name + "' is not filterable");
    const int op = parse_operator(node.op);
    if (op < 0) reject("Unknown operator: '" + node.op + "'");
    // The regex operator needs allows_regex; every other operator needs allows_comparison.
    if (op == OP_ID_REGEX ? !meta->allows_regex : !meta->allows_comparison)
        reject("Operator '" + node.op + "' not supported for '" + name + "'");

    leaf.field_id = meta->field_id;
    leaf.op_id = op;
    leaf.int_value = 0;
    leaf.has_regex = false;
    leaf.check_event_class = false;
    std::string v = node.value_str;
    // A numeric value without text gets a text here, used for conversions, patterns and error
    // messages: the whole part when it fits 64 bits (2.7 gives "2"), otherwise the %f form.
    if (node.value_is_num && v.empty()) {
        int64_t whole = 0;
        char b[64];
        if (truncate_to_i64(node.value_num, whole))
            v = std::to_string(whole);
        else if (std::snprintf(b, sizeof b, "%f", node.value_num) > 0)
            v = b;
    }

    auto compile_pattern = [&] {
        leaf.str_value = v;
        leaf.regex = Regex::compile(v);
        leaf.has_regex = true;
    };

    // Event classes are matched by code; a negative code from the conversion means the name is
    // unknown.
    if (name == "event_class") {
        leaf.int_value = convert_event_class(v);
        if (leaf.int_value < 0) reject("Unknown event_class: '" + v + "'");
    } else if (name == "operation" || name == "result") {
        const bool is_op = name == "operation";
        std::vector<std::string> names;
        if (auto one = is_exact_regex(v))
            names.push_back(std::move(*one));
        else if (auto many = is_multi_exact_regex(v))
            names = std::move(*many);
        std::vector<int64_t> codes;
        std::vector<uint32_t> classes;
        // Starts false for an empty name list, so a pattern that is not a plain name is compiled
        // as a regex.
        bool all_found = !names.empty();
        for (const std::string& n : names) {
            all_found =
                is_op ? lookup_name(operation_codes_by_name(), n, true,
                                    [&](const std::pair<uint32_t, uint32_t>& cv) {
                                        classes.push_back(cv.first);
                                        codes.push_back(cv.second);
                                    })
                      : lookup_name(result_codes_by_name(), n, false, [&](uint32_t code) { codes.push_back(code); });
            if (!all_found) break;
        }
        if (all_found) {
            leaf.field_id = is_op ? FID_OPERATION_EXACT : FID_RESULT_EXACT;
            leaf.op_id = OP_ID_EQ;
            leaf.int_values = std::move(codes);
            if (is_op) {
                leaf.ec_values = std::move(classes);
                leaf.check_event_class = true;
            }
        } else {
            compile_pattern();
        }
    } else if (name == "duration") {
        // A number is taken as seconds and scaled by TICKS_PER_SECOND (0.5 gives half of it); a
        // text is converted directly. Any negative result is rejected.
        int64_t ticks = -1;
        if (node.value_is_num) {
            if (!truncate_to_i64(node.value_num * static_cast<double>(pml_fmt::TICKS_PER_SECOND), ticks)) ticks = -1;
        } else {
            ticks = convert_duration_to_ticks(v);
        }
        if (ticks < 0) reject("Invalid duration: '" + v + "'");
        leaf.int_value = ticks;
    } else if (name == "timestamp") {
        // The text is read on the clock of tz_offset_seconds, a zone code from pml_zone: a fixed
        // offset or a registered zone. A result of 0 means the text could not be read.
        const uint64_t ft = convert_timestamp_to_filetime(v, tz_offset_seconds);
        if (ft == 0) reject("Invalid timestamp: '" + v + "'");
        leaf.int_value = static_cast<int64_t>(ft);
    } else if (name == "event_index" || name == "pid" || name == "parent_pid" || name == "tid" || name == "session" ||
               name == "src_port" || name == "dst_port") {
        leaf.int_value = int_field_value(node, v);
    } else if (name == "authentication_id") {
        int64_t id = -1;
        if (node.value_is_num) {
            if (!truncate_to_i64(node.value_num, id)) id = -1;
        } else {
            id = convert_authentication_id(v);
        }
        leaf.int_value = id;
    } else if (name == "virtualized" || name == "is_64_bit") {
        if (node.value_is_bool) {
            leaf.int_value = node.value_bool ? 1 : 0;
        } else if (node.value_is_num) {
            leaf.int_value = node.value_num != 0 ? 1 : 0;
        } else {
            leaf.int_value = convert_bool(v);
            if (leaf.int_value < 0) reject("Invalid bool for '" + name + "': '" + v + "'");
        }
    } else {
        compile_pattern();
    }
}

// Evaluates the leaf once per process in the table, not once per event; mark_processes records in
// the rule the processes that pass. Nothing is marked when the table is empty.
void VantrelReader::build_process_mask(TreeRule& rule, int field_id, int op_id, const std::string& str_value,
                                       int64_t int_value, bool is_regex) const {
    using namespace pml_pre;
    if (process_table().empty()) return;
    const bool text_field = is_process_str_field(field_id);
    Regex regex;
    RegexMatchData md;
    // The pattern is compiled again from str_value rather than taken from the leaf; md is reused
    // for every process.
    if (is_regex) regex = Regex::compile(str_value);
    mark_processes(rule, [&](const PmlProcessInfo& pi) {
        if (is_regex) {
            std::string_view text = get_proc_str(pi, field_id);
            std::string number;
            // A pattern on a number field is matched against the decimal text of the value: a
            // process with pid 4 is matched as "4".
            if (text.empty() && !text_field) {
                number = std::to_string(get_proc_int(pi, field_id));
                text = number;
            }
            return regex.search(text, md);
        }
        // Text fields support only equal and not equal; any other operator matches no process.
        if (text_field) {
            const std::string_view text = get_proc_str(pi, field_id);
            return (op_id == OP_ID_EQ && text == str_value) || (op_id == OP_ID_NE && text != str_value);
        }
        const int64_t v = get_proc_int(pi, field_id);
        switch (op_id) {
            case OP_ID_EQ: return v == int_value;
            case OP_ID_NE: return v != int_value;
            case OP_ID_LT: return v < int_value;
            case OP_ID_LE: return v <= int_value;
            case OP_ID_GE: return v >= int_value;
            case OP_ID_GT: return v > int_value;
            default: return false;
        }
    });
}

// Builds the tree in preorder: a node's slot is reserved before its children are converted, so the
// root gets index 0 and every parent a lower index than its children. Each leaf appends exactly
// one leaf and one rule, so leaves[k] and rules[k] describe the same leaf, which narrow relies on
// when it indexes leaves by rule_idx.
int VantrelReader::convert_tree_recursive(const RawFilterNode& node, int tz_offset_seconds,
                                          std::vector<TreeRule>& rules_out, std::vector<TreeNode>& nodes_out,
                                          std::vector<PreprocessedLeaf>& leaves, int depth) const {
    using namespace pml_pre;
    // The depth limit keeps a deeply nested tree from exhausting the stack in this recursion.
    if (depth > MAX_FILTER_DEPTH)
        throw FilterInvalid("Filter tree is nested deeper than " + std::to_string(MAX_FILTER_DEPTH) + " levels");
    const int my_idx = static_cast<int>(nodes_out.size());
    if (node.type == RawFilterNode::LEAF) {
        PreprocessedLeaf leaf;
        preprocess_leaf(node, tz_offset_seconds, leaf);
        leaves.push_back(leaf);
        const int rule_idx = static_cast<int>(rules_out.size());
        TreeRule rule;
        const FieldCategory cat = get_field_category(leaf.field_id);
        // For short-text rule types, a pattern that is_multi_substring reads as literal
        // alternatives is stored as those literals; otherwise the compiled regex is copied into
        // the rule.
        auto pattern_rule = [&](int type) {
            rule.type = type;
            // Literal words are looked for directly in the short names
            // (operation, result, category), where that beats a call of the
            // pattern engine; in paths and details the engine's JIT finds
            // them faster (bench/README.md, "Filter").
            const bool short_text = type == RT_OP_REGEX || type == RT_RESULT_REGEX || type == RT_CATEGORY_REGEX;
            if (auto pieces = short_text ? is_multi_substring(leaf.str_value) : std::nullopt) {
                rule.is_multi_substr = true;
                rule.multi_substrs = std::move(*pieces);
            } else {
                rule.regex = leaf.regex;
                rule.has_regex = true;
            }
        };
        // event_index has no place in the header: offset -1 with size 8 tells the scan to compare
        // the event's own index. Values are stored unsigned, so a negative int_value compares as a
        // very large number.
        if (cat == CAT_DIRECT_HEADER && !leaf.has_regex) {
            if (leaf.field_id == FID_EVENT_INDEX) {
                rule.type = RT_HEADER_CMP;
                rule.field_offset = -1;
                rule.field_size = 8;
                rule.op_id = leaf.op_id;
                rule.int_value = static_cast<uint64_t>(leaf.int_value);
            } else {
                const auto& spec = header_field_spec();
                const auto it = spec.find(leaf.field_id);
                if (it != spec.end()) {
                    rule.field_offset = it->second.first;
                    rule.field_size = it->second.second;
                    // A leaf that preprocess_leaf turned into a list of codes becomes an
                    // equal-to-any rule; the event classes go with the codes.
                    if (!leaf.int_values.empty()) {
                        rule.type = RT_HEADER_EQ_ANY;
                        for (int64_t code : leaf.int_values) rule.int_values.push_back(static_cast<uint64_t>(code));
                        rule.ec_values = leaf.ec_values;
                        rule.check_event_class = leaf.check_event_class;
                    } else {
                        rule.type = RT_HEADER_CMP;
                        rule.op_id = leaf.op_id;
                        rule.int_value = static_cast<uint64_t>(leaf.int_value);
                    }
                }
            }
        } else if (leaf.field_id == FID_OPERATION_REGEX && leaf.has_regex) {
            pattern_rule(RT_OP_REGEX);
        } else if (leaf.field_id == FID_RESULT_REGEX && leaf.has_regex) {
            pattern_rule(RT_RESULT_REGEX);
        } else if (cat == CAT_PROCESS) {
            rule.type = RT_PROCESS_MASK;
            build_process_mask(rule, leaf.field_id, leaf.op_id, leaf.str_value, leaf.int_value, leaf.has_regex);
        } else if (leaf.has_regex && leaf.field_id == FID_PATH) {
            pattern_rule(RT_PATH_REGEX);
        } else if (leaf.has_regex && leaf.field_id == FID_CATEGORY) {
            pattern_rule(RT_CATEGORY_REGEX);
        } else if (leaf.has_regex && leaf.field_id == FID_DETAIL) {
            pattern_rule(RT_DETAIL_REGEX);
        } else if (leaf.field_id >= FID_SRC_IP && leaf.field_id <= FID_TRANSPORT) {
            rule.type = RT_NETWORK_VALUE;
            rule.net_field = leaf.field_id;
            if (leaf.has_regex) {
                rule.text.op = TextOp::MATCHES;
                rule.text.regex = leaf.regex;
            } else {
                rule.op_id = leaf.op_id;
                rule.int_value = static_cast<uint64_t>(leaf.int_value);
            }
        }
        rules_out.push_back(std::move(rule));
        nodes_out.push_back(TreeNode{NT_LEAF, rule_idx, {}});
        return my_idx;
    }

    // A placeholder reserves this node's index before the children are appended.
    nodes_out.push_back(TreeNode{});
    std::vector<int> children;
    const size_t n_children =
        node.type == RawFilterNode::NOT ? std::min<size_t>(1, node.children.size()) : node.children.size();
    for (size_t i = 0; i < n_children; ++i)
        children.push_back(
            convert_tree_recursive(node.children[i], tz_offset_seconds, rules_out, nodes_out, leaves, depth + 1));
    // The reference is taken only now because the recursive push_backs may reallocate nodes_out;
    // one taken earlier could dangle.
    TreeNode& me = nodes_out[static_cast<size_t>(my_idx)];
    // Any branch type other than NOT and OR is treated as AND.
    me.type = node.type == RawFilterNode::NOT ? NT_NOT : node.type == RawFilterNode::OR ? NT_OR : NT_AND;
    me.children = std::move(children);
    return my_idx;
}

// The root index returned is 0, since the root is appended first.
VantrelReader::CompiledFilter VantrelReader::convert_tree(const RawFilterNode& root, int tz_offset_seconds) const {
    CompiledFilter f;
    f.root = convert_tree_recursive(root, tz_offset_seconds, f.rules, f.nodes, f.leaves);
    return f;
}

namespace {

// Narrows [lo, hi) with the leaves every match must satisfy: those reached
// from the root through AND nodes only. Time stamps narrow only when they are
// in order.
void narrow(const VantrelReader& reader, const VantrelReader::CompiledFilter& f, int node_idx, int64_t& lo, int64_t& hi,
            const ScanControl* control) {
    using namespace pml_pre;
    // OR and NOT nodes stop the descent, since a match need not satisfy the leaves below them.
    const TreeNode& n = f.nodes[static_cast<size_t>(node_idx)];
    if (n.type == NT_AND) {
        for (int c : n.children) narrow(reader, f, c, lo, hi, control);
        return;
    }
    // An already empty range needs no more work, which also skips a possible scan of the
    // time-stamp order.
    if (n.type != NT_LEAF || lo >= hi) return;
    const Leaf& leaf = f.leaves[static_cast<size_t>(n.rule_idx)];
    // Both fields compare unsigned in the scan, so a negative value is a
    // number beyond every index and time stamp here too.
    const uint64_t v = static_cast<uint64_t>(leaf.int_value);
    const bool eq = leaf.op_id == OP_ID_EQ, ge = leaf.op_id == OP_ID_GE, le = leaf.op_id == OP_ID_LE;
    if (leaf.field_id == FID_TIMESTAMP) {
        // Only equal, at least and at most narrow; lt and gt are left to the scan. The first call
        // may read every header once to learn the order.
        if (!(eq || ge || le) || !reader.timestamps_in_order(control)) return;
        if (eq || ge) lo = reader.bisect_ge_timestamp(lo, hi, v);
        if (eq || le) hi = reader.bisect_gt_timestamp(lo, hi, v);
    } else if (leaf.field_id == FID_EVENT_INDEX) {
        const uint64_t ulo = static_cast<uint64_t>(lo), uhi = static_cast<uint64_t>(hi);
        // Example with lo 0, hi 100: at least 40 sets lo 40; equal 50 gives [50, 51); equal 150
        // sets lo to hi, an empty range. at least 50 with at most 10 gives lo 50, hi 11.
        if ((eq || ge) && v > ulo) lo = v < uhi ? static_cast<int64_t>(v) : hi;
        if ((eq || le) && v < uhi) hi = static_cast<int64_t>(v) + 1;
    }
}

}  // namespace

// A closed reader or an empty file returns an empty list before any guard is set up; no filter
// tree selects every index in order.
std::vector<int64_t> VantrelReader::filter_events(const RawFilterNode* filter_tree, int tz_offset_seconds,
                                                  int num_threads, const ScanControl* control) const {
    std::vector<int64_t> out;
    const int64_t n = event_count();
    if (!reader_ || n == 0) return out;
    CallFallbacks fallbacks(*this);
    check_mapping();
    if (filter_tree == nullptr) {
        out.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = i;
        return out;
    }
    return run_compiled(convert_tree(*filter_tree, tz_offset_seconds), tz_offset_seconds, num_threads, control);
}

// Same flow as filter_events, but the filter comes already typed and is compiled by compile_typed.
std::vector<int64_t> VantrelReader::select_events(const TypedFilter& filter, int tz_offset_seconds, int num_threads,
                                                  const ScanControl* control) const {
    const int64_t n = event_count();
    if (!reader_ || n == 0) return {};
    CallFallbacks fallbacks(*this);
    check_mapping();
    return run_compiled(compile_typed(filter, tz_offset_seconds), tz_offset_seconds, num_threads, control);
}

std::vector<int64_t> VantrelReader::run_compiled(const CompiledFilter& f, int tz_offset_seconds, int num_threads,
                                                 const ScanControl* control) const {
    std::vector<int64_t> out;
    const int64_t n = event_count();
    int64_t lo = 0, hi = n;
    narrow(*this, f, f.root, lo, hi, control);
    // Narrowing read headers outside [lo, hi) while bisecting. Using max(lo, hi) keeps the count
    // of events after the range from going negative when narrowing crossed the bounds, as in lo
    // 50, hi 11.
    if (reader_ && (lo > 0 || hi < n)) {
        // A bisection read records outside [lo, hi), which the scan does not
        // read again: their pages go (those of its scan for the order went).
        const int64_t* offsets = reader_->event_offsets_data();
        PagesBehind(reader_.get()).done(static_cast<size_t>(lo), [&](size_t j) { return offsets[j]; });
        const int64_t after = std::max(lo, hi);
        PagesBehind(reader_.get()).done(static_cast<size_t>(n - after),
                                        [&](size_t j) { return offsets[after + static_cast<int64_t>(j)]; });
    }
    // An empty range returns without starting any workers.
    if (lo >= hi) return out;
    out = run_filter(f.rules, f.nodes, f.root, lo, hi, num_threads, tz_offset_seconds, control);
    // Pages past a new end of the file read as zeros during the scan.
    check_mapping();
    return out;
}

std::vector<int64_t> VantrelReader::run_filter(const std::vector<TreeRule>& rules, const std::vector<TreeNode>& nodes,
                                               int root_index, int64_t lo, int64_t hi, int num_threads,
                                               int tz_offset_seconds, const ScanControl* control) const {
    std::vector<int64_t> out;
    if (!reader_) return out;
    // Clamps again so a direct caller cannot scan beyond the index. With no rules every index in
    // the range matches.
    hi = std::min<int64_t>(hi, event_count());
    lo = std::max<int64_t>(lo, 0);
    if (lo >= hi) return out;
    if (rules.empty()) {
        for (int64_t i = lo; i < hi; ++i) out.push_back(i);
        return out;
    }
    CallFallbacks fallbacks(*this);

    // One context, pointing into the mapping and the reader's tables, is shared by every worker.
    ScanContext ctx{};
    ctx.buf = reader_->mmap_data();
    ctx.buf_len = reader_->mmap_size();
    ctx.offsets = reader_->event_offsets_data();
    ctx.pvoid_size = reader_->pvoid_size();
    ctx.tz_offset_seconds = tz_offset_seconds;
    ctx.control = control;
    ctx.hostnames = &reader_->hostnames();
    ctx.ports = &reader_->ports();

    const int n = compute_thread_count(hi - lo, num_threads);
    std::vector<WorkerResult> workers(static_cast<size_t>(n));
    // Splits the range into contiguous chunks with the remainder going to the last: lo 0, hi 10
    // and 3 threads give [0, 3), [3, 6), [6, 10).
    const int64_t chunk = (hi - lo) / n;
    for (int t = 0; t < n; ++t) {
        workers[t].lo = lo + t * chunk;
        workers[t].hi = t == n - 1 ? hi : lo + (t + 1) * chunk;
    }

    if (n == 1) {
        // A single worker runs on the calling thread, without a stop flag, so its exceptions
        // propagate directly.
        worker_tree(ctx, nodes, rules, root_index, workers[0]);
    } else {
        // A worker's failure is kept and raised once every thread is joined;
        // the others stop early since the call fails anyway. Each worker
        // counts its fallbacks apart; they are added to the call's once the
        // threads are joined, however the scan ends.
        std::atomic<bool> stop{false};
        std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
        std::vector<ReadFallbacks> counted(static_cast<size_t>(n));
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(n));
        auto join_all = [&] {
            for (std::thread& th : threads) th.join();
            for (const ReadFallbacks& c : counted) fallbacks.counts().merge(c);
        };
        try {
            for (int t = 0; t < n; ++t) {
                // Everything is captured by reference except t. Each thread installs its own
                // counted entry, so workers never write the same counts.
                threads.emplace_back([&, t] {
                    FallbackScope scope(&counted[static_cast<size_t>(t)]);
                    try {
                        worker_tree(ctx, nodes, rules, root_index, workers[t], &stop);
                    } catch (...) {
                        errors[t] = std::current_exception();
                        stop.store(true, std::memory_order_relaxed);
                    }
                });
            }
        } catch (...) {  // a thread could not be started
            // Threads already running must be joined before rethrowing, since destroying a
            // joinable std::thread calls std::terminate.
            stop.store(true);
            join_all();
            throw;
        }
        join_all();
        // The control is polled before any worker error is rethrown; only the first stored error,
        // by worker order, is rethrown.
        if (control != nullptr) control->check();
        for (const std::exception_ptr& e : errors)
            if (e) std::rethrow_exception(e);
    }
    if (control != nullptr) control->check();

    // Results are joined in chunk order, with the total reserved first so the vector grows once.
    size_t total = 0;
    for (const WorkerResult& w : workers) total += w.results.size();
    out.reserve(total);
    for (const WorkerResult& w : workers) out.insert(out.end(), w.results.begin(), w.results.end());
    return out;
}

}  // namespace vantrel
