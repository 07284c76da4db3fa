// Registry event details: value types, access masks, information classes and
// value data as text. The decoder itself (decode_registry_detail and its
// JSON form) is declared with the other class decoders in pml_detail.h.
#pragma once

#include <cstdint>
#include <string>

#include "pml_detail_common.h"

namespace vantrel {

// Registry access mask as "Read", "Query Value, Notify", ... or "None 0x..".
std::string get_reg_access_mask_string(uint32_t mask);

// Constant names, or null when the code has none.
const char* reg_type_name(uint32_t typ);
const char* reg_key_info_class_name(uint32_t cls);
const char* reg_disposition_name(uint32_t d);
const char* reg_set_info_class_name(uint32_t c);

// tn when it is not null, otherwise "<Unknown: rtype>".
std::string format_reg_type_str(const char* tn, uint32_t rtype);

// Adds the "Data" pair for a value of `length` bytes at the reader's position.
// REG_MULTI_SZ entries longer than multi_sz_entry_limit characters are shown
// as empty items.
void read_reg_data(DetailReader& dr, DetailSink& out, uint32_t reg_type, uint32_t length, int multi_sz_entry_limit);

}  // namespace vantrel
