// Placeholder until the file-system decoder lands: every event gets "{}".
#include "pml_detail.h"

std::string extract_filesystem_detail_json(const uint8_t*, int, uint16_t, const uint8_t*, int,
                                           int, int) {
    return "{}";
}
