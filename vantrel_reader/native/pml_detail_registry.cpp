// Placeholder until the registry decoder lands: every event gets "{}".
#include "pml_detail.h"

std::string extract_registry_detail_json(const uint8_t*, int, uint16_t, const uint8_t*, int,
                                         int) {
    return "{}";
}
