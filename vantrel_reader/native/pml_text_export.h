// The text exports of the columnar read: the rows of one record batch (as
// the columnar read gives it, imported back through Arrow's C data
// interface) written as CSV or as JSON lines.
#pragma once

#include <string>
#include <vector>

#include "pml_arrow.h"

namespace vantrel {

namespace pml_text_export {

struct TextOptions {
    int tz_offset_seconds = 0;  // of the time stamp texts
    bool csv_raw = false;       // CSV: text cells as they are, formulas too
    std::string tz_suffix;      // JSON lines: after each time stamp that is a date
    // JSON lines: instead of tz_suffix, the offset of the named zone
    // tz_offset_seconds at each time stamp's own instant
    bool offset_per_event = false;
};

// Appends the CSV rows of `batch` (a struct array of `schema`) to `out`:
// the named columns in this order, as Python's csv module writes cells
// (quoted, quotes doubled, when they hold a comma, a quote or a line end),
// time stamps as ISO text in the zone, durations in seconds, authentication
// ids in hex, bools as True / False (n/a when unknown), stack traces as
// hexadecimal addresses, texts whose first character would make a formula
// with a leading "'" unless csv_raw. Raises std::invalid_argument for a
// column that is missing or of a type the columnar read does not give.
void csv_rows(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<std::string>& names,
              const TextOptions& options, std::string& out);

// Appends one JSON object per row and line: the named columns as
// "name": value pairs; texts as JSON strings, time stamps followed by the
// zone suffix (null when unknown), durations and authentication ids as
// texts, the detail's JSON as it is, an unknown virtualized state as
// "n/a", stack traces as lists of numbers. A lone surrogate escape becomes
// the text the columns hold for it ("\\ud800"), and U+2028, U+2029 and
// U+0085 are escaped.
void jsonl_rows(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<std::string>& names,
                const TextOptions& options, std::string& out);

}  // namespace pml_text_export

}  // namespace vantrel
