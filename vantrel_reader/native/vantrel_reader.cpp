#include "vantrel_reader.h"

#include "pml_format.h"
#include "pml_utils.h"

VantrelReader::VantrelReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_unique<PmlReader>(file_path);
}

VantrelReader::~VantrelReader() = default;

void VantrelReader::close() {
    if (!reader_) return;
    reader_->close();
    reader_.reset();
}

uint32_t VantrelReader::event_count() const { return reader_ ? reader_->event_count() : 0; }

uint32_t VantrelReader::process_count() const {
    return reader_ ? static_cast<uint32_t>(reader_->process_table().size()) : 0;
}

bool VantrelReader::is_64bit() const { return reader_ ? reader_->is_64bit() : false; }

int VantrelReader::pvoid_size() const { return reader_ ? reader_->pvoid_size() : 0; }

const ProcessTable& VantrelReader::process_table() const {
    if (reader_) return reader_->process_table();
    static const ProcessTable empty;  // the closed reader's table, valid to program exit
    return empty;
}

bool VantrelReader::process_modules(uint32_t process_index, std::vector<PmlModuleInfo>& out) const {
    if (!reader_) return false;
    const PmlProcessInfo* proc = reader_->get_process(process_index);
    if (proc == nullptr) return false;
    out = reader_->process_modules(*proc);
    return true;
}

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

uint64_t VantrelReader::get_event_timestamp(int64_t index) const {
    if (!reader_ || index < 0 || index >= static_cast<int64_t>(reader_->event_count())) return 0;
    const int64_t off = reader_->event_offsets()[static_cast<size_t>(index)];
    if (off < 0 || off > reader_->mmap_size() - 52) return 0;
    return rd_u64(reader_->mmap_data() + off + 28);
}

template <typename Past>
int64_t VantrelReader::bisect_timestamp(int64_t lo, int64_t hi, Past past) const {
    if (!reader_) return lo;
    // Callers pass 0 <= lo <= hi <= event_count(); keep the walk inside the
    // index whatever they pass.
    lo = lo < 0 ? 0 : lo;
    const int64_t n = static_cast<int64_t>(reader_->event_count());
    hi = hi > n ? n : hi;
    const uint8_t* buf = reader_->mmap_data();
    const int64_t size = reader_->mmap_size();
    const int64_t* offsets = reader_->event_offsets_data();
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t off = offsets[mid];
        if (off < 0 || off > size - 52 || !past(rd_u64(buf + off + 28)))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int64_t VantrelReader::bisect_ge_timestamp(int64_t lo, int64_t hi, uint64_t target) const {
    return bisect_timestamp(lo, hi, [target](uint64_t ts) { return ts >= target; });
}

int64_t VantrelReader::bisect_gt_timestamp(int64_t lo, int64_t hi, uint64_t target) const {
    return bisect_timestamp(lo, hi, [target](uint64_t ts) { return ts > target; });
}

const std::string* VantrelReader::table_operation_name(uint32_t event_class, uint16_t operation,
                                                      int sub_operation) const {
    // The same choice as pml_fmt::format_operation, answered from the tables.
    if (sub_operation >= 0) {
        auto it = sub_op_lut_.find(lut_key(operation, static_cast<uint32_t>(sub_operation)));
        if (it != sub_op_lut_.end() && !it->second.empty()) return &it->second;
        if (sub_operation != 0 && event_class == EC_FILE_SYSTEM && fs_has_sub_op(operation)) return nullptr;
    }
    auto it = op_lut_.find(lut_key(event_class, operation));
    return it != op_lut_.end() ? &it->second : nullptr;
}

void VantrelReader::ensure_reverse_maps() const {
    std::call_once(reverse_maps_once_, [this] {
        auto ops = build_op_name_to_value(op_lut_);
        auto results = build_result_name_to_code(err_lut_);
        op_name_to_value_ = std::move(ops);
        result_name_to_code_ = std::move(results);
        reverse_maps_built_ = true;
    });
}

namespace {

// Collects the visited values into EventOutput lists.
struct EventOutputSink {
    std::vector<EventOutput> out;
    const std::vector<VantrelReader::FieldSpec>* specs = nullptr;

    void begin(size_t n_events, const std::vector<VantrelReader::FieldSpec>& s) {
        specs = &s;
        out.reserve(n_events);
    }
    void begin_event(int64_t index) {
        out.emplace_back();
        out.back().reserve(specs->size() + 1);
        out.back().emplace_back("event_index", OutputValue(index));
    }
    void value(size_t spec, std::string_view v) { add(spec, OutputValue(std::string(v))); }
    void stable(size_t spec, std::string_view v) { value(spec, v); }
    void value(size_t spec, int64_t v) { add(spec, OutputValue(v)); }
    void value(size_t spec, bool v) { add(spec, OutputValue(v)); }
    void value(size_t spec, const std::vector<uint64_t>& v) { add(spec, OutputValue(v)); }
    void end_event() {}

    void add(size_t spec, OutputValue&& v) { out.back().emplace_back((*specs)[spec].name, std::move(v)); }
};

}  // namespace

std::vector<EventOutput> VantrelReader::read_events_batch(const std::vector<int64_t>& indices,
                                                          const std::vector<std::string>& select_fields,
                                                          int tz_offset_seconds) const {
    EventOutputSink sink;
    visit_events(indices, select_fields, tz_offset_seconds, sink);
    return std::move(sink.out);
}
