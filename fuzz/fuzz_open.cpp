// Arbitrary bytes as a capture file: opening (header, offset index, strings,
// process, host and port tables) either succeeds or fails with one of the
// reader's own errors, strictly and salvaging (the records followed one
// after the other, whatever tables survive), and so does the estimate of a
// cut-short file's size. The container is opened directly; the name tables
// of the full reader do not depend on the file.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "fuzz_input.h"
#include "pml_reader.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file(data, size);
    for (const OpenMode mode : {OpenMode::STRICT, OpenMode::SALVAGE}) {
        try {
            PmlReader reader(file.path(), mode);
            // The salvaged events lie whole in the file; those found by
            // following the records, in ascending order.
            const SalvageReport* report = reader.salvage_report();
            const bool walked = report != nullptr && report->method == "walk";
            int64_t previous = -1;
            for (const int64_t off : reader.event_offsets()) {
                if (report != nullptr && reader.record_extent(off) == 0) abort();
                if (walked && off <= previous) abort();
                previous = off;
            }
            reader.close();
        } catch (const std::runtime_error&) {
        }
    }
    try {
        (void)PmlReader::truncation_estimate(file.path());
    } catch (const std::runtime_error&) {
    }
    return 0;
}
