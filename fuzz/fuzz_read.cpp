// Arbitrary bytes as a capture file, read whole: system details, every
// process with its modules, and every field of every event. The capture is
// read once as it stands and once with its 64-bit flag flipped, so every
// input is decoded with both pointer widths, and each of them opened strictly
// and salvaging.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "pml_arrow.h"
#include "pml_columns.h"
#include "vantrel_reader.h"

using namespace vantrel;

namespace {

// Events and modules decoded per input at most: a few thousand records can
// each claim 100,000 modules, an answer that is large by definition; the caps
// keep one run short without skipping any kind of record.
constexpr int64_t MAX_EVENTS = 4096;
constexpr size_t MAX_MODULES = 300000;

const std::vector<std::string>& all_fields() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& kv : pml_pre::field_registry()) out.push_back(kv.first);
        std::sort(out.begin(), out.end());
        return out;
    }();
    return names;
}

// Every field of the first events as Arrow batches, on two threads.
void read_columns(const VantrelReader& reader, int64_t n, int tz_offset_seconds) {
    pml_columns::ColumnarRequest req;
    for (int64_t i = 0; i < n; ++i) req.indices.push_back(i);
    req.all_events = n == static_cast<int64_t>(reader.event_count());
    req.fields = all_fields();
    req.tz_offset_seconds = tz_offset_seconds;
    req.batch_size = 97;
    req.threads = 2;
    const std::shared_ptr<const VantrelReader> shared(&reader, [](const VantrelReader*) {});
    ArrowArrayStream stream{};
    pml_arrow::export_stream(
        pml_columns::columnar_read(shared, std::make_shared<pml_columns::ReadGate>(), std::move(req)), &stream);
    ArrowSchema schema{};
    if (stream.get_schema(&stream, &schema) == 0) schema.release(&schema);
    for (;;) {
        ArrowArray batch{};
        if (stream.get_next(&stream, &batch) != 0 || batch.release == nullptr) break;  // an invalid offset ends it
        batch.release(&batch);
    }
    stream.release(&stream);
}

void read_all(const uint8_t* data, size_t size, int tz_offset_seconds, OpenMode mode) {
    FuzzFile file(data, size);
    try {
        VantrelReader reader(file.path(), mode);
        (void)reader.system_details();
        std::vector<PmlModuleInfo> modules;
        size_t modules_read = 0;
        for (const auto& kv : reader.process_table()) {
            const PmlProcessInfo& p = kv.second;
            volatile size_t n = std::string(p.process_name).size() + std::string(p.command_line).size() +
                                std::string(p.user).size() + std::string(p.integrity).size() +
                                std::string(p.image_path).size() + std::string(p.company).size() +
                                std::string(p.version).size() + std::string(p.description).size();
            (void)n;
            if (modules_read > MAX_MODULES) continue;
            if (!reader.process_modules(kv.first, modules)) abort();
            modules_read += modules.size() + 1;
        }
        const int64_t n = std::min<int64_t>(reader.event_count(), MAX_EVENTS);
        for (int64_t i = 0; i < n; ++i) {
            try {
                (void)reader.read_events_batch({i}, all_fields(), tz_offset_seconds);
            } catch (const std::runtime_error&) {
                // an event whose offset is not in the file
            }
        }
        read_columns(reader, n, tz_offset_seconds);
        (void)reader.get_event_timestamp(n - 1);
        (void)reader.bisect_ge_timestamp(0, n, 0x01D0000000000000ULL);
        (void)reader.bisect_gt_timestamp(0, n, 0x01D0000000000000ULL);
        reader.close();
        (void)reader.read_events_batch({0}, all_fields(), 0);
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_all(data, size, 0, OpenMode::STRICT);
    read_all(data, size, 0, OpenMode::SALVAGE);
    if (size >= 12) {
        // the same capture with the other pointer width, and an odd time zone
        std::vector<uint8_t> flipped(data, data + size);
        const bool wide = flipped[8] | flipped[9] | flipped[10] | flipped[11];
        flipped[8] = wide ? 0 : 1;
        flipped[9] = flipped[10] = flipped[11] = 0;
        read_all(flipped.data(), flipped.size(), -5 * 3600 - 1800, OpenMode::STRICT);
        read_all(flipped.data(), flipped.size(), -5 * 3600 - 1800, OpenMode::SALVAGE);
    }
    return 0;
}
