// The SIEM records of the columnar read: the rows of one record batch (see
// pml_text_export.h) written as Timesketch or ECS lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pml_arrow.h"
#include "pml_text_export.h"

namespace vantrel {

namespace pml_siem_export {

// The Timesketch and ECS lines of `events --format timesketch|ecs`: byte for
// byte json_text of siem.timesketch / siem.ecs of the event dicts (see
// vantrel_reader/siem.py, whose per-event functions are the rule); what
// the batch cannot tell comes from Python in SiemContext.

// ECS event.category and event.type, from the tables of siem.py (passed in,
// not kept here): event.type is the first of, by event class and
// operation, by class and a prefix of the operation, by class and event
// category, by class, the default.
struct EcsRules {
    std::map<std::string, std::vector<std::string>> category;  // by event class
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> type_by_operation;
    std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::string>>> type_by_prefix;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> type_by_category;
    std::map<std::string, std::vector<std::string>> type_by_class;
    std::vector<std::string> type_default;
    // network.transport: the operation's first word, lower-cased, when it is one of these
    std::vector<std::string> transports;
};

// The time texts of a row whose time stamp the column cannot hold (null
// there): JSON texts of the stamp, the stamp with its offset and the UTC
// time; the UTC microseconds, empty for none.
struct RowTimes {
    std::string stamp_json, zoned_json, utc_json, micros;
};

struct SiemContext {
    // tz_offset_seconds and, for a fixed offset, tz_suffix after the local
    // time ("+02:00"); for a named zone offset_per_event
    pml_text_export::TextOptions text;
    std::unordered_map<int64_t, RowTimes> row_times;  // by row of the batch
    // ECS
    std::string host;                                       // "" for none
    std::unordered_map<int64_t, std::string> parent_names;  // by process_index
    // the texts of network ends that are IP addresses, and the address as
    // written (IPv6 in its short form)
    std::unordered_map<std::string, std::string> addresses;
    EcsRules rules;
};

// One Timesketch line per row: the columns of the batch (event_index and
// the fields read) as siem.timesketch writes them. Raises
// std::invalid_argument as the other writers, and for a detail text that
// is JSON of a form the core does not write (nested values, fractions).
void timesketch_rows(const ArrowSchema& schema, const ArrowArray& batch, const SiemContext& context,
                     pml_text_export::TextStore& out);
void timesketch_rows(const ArrowSchema& schema, const ArrowArray& batch, const SiemContext& context, std::string& out);

// One ECS line per row, as siem.ecs writes it (with process_index among
// the columns, the parent's name from context.parent_names).
void ecs_rows(const ArrowSchema& schema, const ArrowArray& batch, const SiemContext& context,
              pml_text_export::TextStore& out);
void ecs_rows(const ArrowSchema& schema, const ArrowArray& batch, const SiemContext& context, std::string& out);

}  // namespace pml_siem_export

}  // namespace vantrel
