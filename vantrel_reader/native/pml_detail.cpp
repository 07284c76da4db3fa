// The detail dispatcher: finds an event's detail bytes and extra-details
// region and hands them to its class decoder. The class decoders live in
// pml_detail_process, pml_detail_registry, pml_detail_filesystem and
// pml_detail_network; the sink, its JSON form and the formatters in
// pml_detail_common.
#include "pml_detail.h"

#include "pml_detail_common.h"
#include "pml_filter_core.h"

namespace vantrel {

void decode_detail(const DetailEvent& e, DetailSink& out) {
    const ByteView file(e.buf, e.buf_len);
    const int64_t off = locate_detail(e.buf_len, e.event_offset, e.stacktrace_depth, e.details_size, e.pvoid_size);
    // The extra-details offset is read from the record header, which must
    // itself lie in the file.
    if (off < 0 || !file.fits(e.event_offset, EVT_HEADER_SIZE)) return;

    const ByteView detail = file.sub(off, e.details_size);
    const ExtraRegion extra =
        locate_extra_region(e.buf, e.buf_len, e.event_offset,
                            file.u32(e.event_offset + EVT_EXTRA_DETAILS_OFFSET, "event header: extra details offset"));
    const ByteView region(extra.data, extra.data != nullptr ? extra.size : 0);

    switch (e.event_class) {
        case EC_PROCESS: decode_process_detail(detail, e.operation, e.tid, e.pvoid_size, out); break;
        case EC_REGISTRY: decode_registry_detail(detail, e.operation, region, extra.avail, out); break;
        case EC_FILE_SYSTEM:
            decode_filesystem_detail(detail, e.operation, region, e.pvoid_size, e.tz_offset_seconds, out);
            break;
        case EC_PROFILING: decode_profiling_detail(detail, out); break;
        case EC_NETWORK: decode_network_detail(detail, e.operation, out); break;
        default: break;
    }
}

void write_detail_json(const DetailEvent& event, std::string& out) {
    JsonBuilder json(out);
    decode_detail(event, json);
    json.close();
}

std::string_view write_detail_json_in(const DetailEvent& event, std::string& room) {
    JsonBuilder json(room, JsonBuilder::Room{});
    decode_detail(event, json);
    json.close();
    return json.view();
}

}  // namespace vantrel
