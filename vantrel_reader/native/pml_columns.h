// The columnar read: the selected fields of a list of events as typed Arrow
// columns, batch by batch. Batches are filled on several threads (each
// thread fills whole batches of its own) and handed out in event order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pml_arrow.h"
#include "pml_preprocess.h"

namespace vantrel {

class VantrelReader;

namespace pml_columns {

// How a field is typed in the columns: the kind the field registry gives it.
using ValueKind = pml_pre::ValueKind;
ValueKind value_kind(int field_id);

// Lets the owner of a reader close it while columnar reads are pending:
// every batch is filled inside enter()/leave(), and close_and_wait() waits
// for the batches being filled, after which enter() fails.
class ReadGate {
public:
    bool enter();
    void leave();
    void close_and_wait();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int active_ = 0;
    bool closed_ = false;
};

struct ColumnarRequest {
    std::vector<int64_t> indices;     // events to read, in this order...
    bool all_events = false;          // ...or every event of the capture
    std::vector<std::string> fields;  // field names; "event_index" allowed
    int tz_offset_seconds = 0;        // for texts inside the detail
    std::string tz_name = "UTC";      // Arrow zone of the time stamp column
    // The detail column as "Key: value, Key: value" text (DetailCellBuilder)
    // instead of its JSON text.
    bool detail_as_text = false;
    int64_t batch_size = 65536;
    int threads = 1;  // 0: one per core
    // The mapped pages behind the read are given back as it goes (one pass
    // over a capture larger than memory); kept, a second read finds them.
    bool give_back_pages = true;
};

// A batch source over the reader (kept alive by the source). Raises
// std::invalid_argument for an unknown field or a bad batch size and
// std::out_of_range for an index outside the capture. A batch that cannot
// be filled (invalid record offset, closed or shrunk capture) raises from
// the stream's next batch.
std::unique_ptr<pml_arrow::BatchSource> columnar_read(std::shared_ptr<const VantrelReader> reader,
                                                      std::shared_ptr<ReadGate> gate, ColumnarRequest request);

// Whether count_by_codes() counts this field: the header fields (but the
// duration) and the process fields.
bool code_countable(const std::string& field);

// One distinct combination of values: the position (in the request's event
// order) and index of the first event that has it, and how many events do.
struct CodeCount {
    int64_t first_position = 0;
    int64_t event_index = 0;
    int64_t count = 0;
};

// Counts the combinations of the request's fields (1 to 4 of them, each
// code_countable) over its events on its threads, by the codes the values
// are made from; in order of first appearance. Combinations are told apart
// by code: equal codes are equal values (a caller that needs distinct values
// merges those of equal value). Raises as columnar_read and its stream do.
std::vector<CodeCount> count_by_codes(std::shared_ptr<const VantrelReader> reader, std::shared_ptr<ReadGate> gate,
                                      ColumnarRequest request);

}  // namespace pml_columns

}  // namespace vantrel
