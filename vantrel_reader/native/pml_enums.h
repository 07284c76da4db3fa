// Windows bit masks and enumerations shown as the short English texts that
// users of the capturing tool know. Every function is pure and accepts any value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel {

// One row of a flag table: the row matches when all of its bits are set.
struct FlagName {
    uint32_t bits;
    const char* text;
};

// Walks the rows once, in order, with a remaining mask that starts at mask:
// each matching row adds its text (joined with ", ") and clears its bits, so
// a composite row hides the single bits it covers. Returns "" when none match.
std::string join_flag_names(const FlagName* rows, size_t count, uint32_t mask);
template <size_t N>
std::string join_flag_names(const FlagName (&rows)[N], uint32_t mask) {
    return join_flag_names(rows, N, mask);
}

std::string format_file_desired_access(uint32_t mask);
std::string format_file_attributes(uint32_t attr);
std::string format_file_options(uint32_t opts);  // low 24 bits of create options
std::string format_file_share_mode(uint32_t mode);
std::string format_section_page_protection(uint32_t prot_info);
std::string get_io_flags_string(uint32_t flags);  // may be empty

// Format(code), kept per thread for the codes recently met (a flag word
// repeats from event to event): a direct-mapped cache of 64 texts. The
// reference is valid until the next call of the same Format on the thread.
template <std::string (*Format)(uint32_t)>
const std::string& recent_text(uint32_t code) {
    struct Slot {
        uint32_t code = 0;
        bool set = false;
        std::string text;
    };
    thread_local Slot slots[64];
    Slot& s = slots[(code * 0x9E3779B1u) >> 26];
    if (!s.set || s.code != code) {
        s.text = Format(code);
        s.code = code;
        s.set = true;
    }
    return s.text;
}

// Constant names, or null for values without one; callers pick the fallback.
const char* fs_disposition_name(uint32_t d);
const char* fs_open_result_name(uint32_t r);
const char* sync_type_name(uint32_t t);

// A binary security identifier as a well-known account name or "S-1-5-...";
// "" when the bytes are too few for the sub-authority count they declare.
std::string format_sid_name(const uint8_t* sid, int sid_len);

}  // namespace vantrel
