// VantrelReader: one open capture with its name tables; the entry point for
// system details, batch reads and filters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pml_consts.h"
#include "pml_reader.h"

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

class VantrelReader {
public:
    explicit VantrelReader(const std::string& file_path);
    ~VantrelReader();
    VantrelReader(const VantrelReader&) = delete;
    VantrelReader& operator=(const VantrelReader&) = delete;

    void close();
    bool is_open() const { return reader_ != nullptr; }

    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const;
    uint32_t process_count() const;
    bool is_64bit() const;
    int pvoid_size() const;
    const ProcessTable& process_table() const;
    // Modules of the process stored under process_index, or nullopt-like
    // false when there is no such process (or the reader is closed).
    bool process_modules(uint32_t process_index, std::vector<PmlModuleInfo>& out) const;

    uint64_t get_event_timestamp(int64_t index) const;
    int64_t bisect_ge_timestamp(int64_t lo, int64_t hi, uint64_t target) const;
    int64_t bisect_gt_timestamp(int64_t lo, int64_t hi, uint64_t target) const;

    void ensure_reverse_maps() const;

    const NameLut& op_lut() const { return op_lut_; }
    const NameLut& sub_op_lut() const { return sub_op_lut_; }
    const NameLut& err_lut() const { return err_lut_; }
    const NameLut& cat_lut() const { return cat_lut_; }
    const PmlReader* pml() const { return reader_.get(); }

private:
    // The first index in [lo, hi) whose time stamp passes `past`; unreadable
    // events count as earlier than any target.
    template <typename Past>
    int64_t bisect_timestamp(int64_t lo, int64_t hi, Past past) const;

    // Reverse maps are built once, on the first filter, even when two
    // filters start at the same moment.
    mutable std::once_flag reverse_maps_once_;
    mutable bool reverse_maps_built_ = false;
    mutable std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> op_name_to_value_;
    mutable std::unordered_map<std::string, uint32_t> result_name_to_code_;
    std::unique_ptr<PmlReader> reader_;
    NameLut op_lut_;
    NameLut sub_op_lut_;
    NameLut err_lut_;
    NameLut cat_lut_;
};
