#include "pml_detail_process.h"

#include "pml_detail_common.h"

namespace vantrel {

namespace {

constexpr uint16_t PML_ASCII_FLAG = 0x8000;
constexpr uint16_t PML_COUNT_MASK = 0x7FFF;

int pml_count(uint16_t size_word) { return size_word & PML_COUNT_MASK; }

int pml_body_bytes(uint16_t size_word) {
    const int count = pml_count(size_word);
    return (size_word & PML_ASCII_FLAG) ? count : 2 * count;
}

// Reads the body of a PML string at the cursor and moves past it. A body that
// does not fit in the detail bytes is left unread: false, cursor unchanged.
bool read_pml_body(DetailReader& r, uint16_t size_word, std::string& out) {
    const int bytes = pml_body_bytes(size_word);
    if (!r.has(bytes)) return false;
    out = read_pml_string(r.data, r.pos, r.size, (size_word & PML_ASCII_FLAG) != 0,
                          pml_count(size_word));
    r.skip(bytes);
    return true;
}

// Adds key with the string's text when its count is not 0 and its body fits.
void add_pml_string(DetailReader& r, JsonBuilder& jb, const char* key, uint16_t size_word) {
    std::string text;
    if (pml_count(size_word) != 0 && read_pml_body(r, size_word, text)) jb.add_str(key, text);
}

// The environment block: NUL-terminated UTF-16LE entries back to back, each
// shown after a blank line and a tab. An empty entry ends the block; an entry
// cut off by the end of the block loses its last unit.
std::string read_environment(const uint8_t* block, int64_t len) {
    std::string env;
    int64_t start = 0;
    while (len - start >= 2) {
        int64_t units = 0;
        while (start + 2 * (units + 1) <= len) {
            ++units;
            if (rd_u16(block + start + 2 * (units - 1)) == 0) break;
        }
        if (units < 2) break;
        // The units before the terminator hold no NUL, so the text is never empty.
        env += "\n\n\t";
        utf16le_append_utf8(env, block + start, units - 1);
        start += 2 * units;
    }
    return env;
}

void handle_process_defined_create(DetailReader& r, JsonBuilder& jb) {
    r.skip(4);
    jb.add_uint("PID", r.u32());
    r.skip(36);
    const uint8_t a = r.u8();
    const uint8_t b = r.u8();
    const uint16_t image_path = r.u16();
    const uint16_t command_line = r.u16();
    r.skip(2 + a + b);
    r.skip(pml_body_bytes(image_path));  // the image path is the event's path
    add_pml_string(r, jb, "Command line", command_line);
}

void handle_process_exit_stats(DetailReader& r, JsonBuilder& jb) {
    const uint32_t exit_status = r.u32();
    const uint64_t kernel_time = r.u64();
    const uint64_t user_time = r.u64();
    const uint64_t working_set = r.u64();
    const uint64_t peak_working_set = r.u64();
    const uint64_t private_bytes = r.u64();
    const uint64_t peak_private_bytes = r.u64();
    jb.add_uint("Exit Status", exit_status);
    jb.add_str("User Time", format_profiling_ticks(user_time));
    jb.add_str("Kernel Time", format_profiling_ticks(kernel_time));
    jb.add_dec("Private Bytes", private_bytes);
    jb.add_dec("Peak Private Bytes", peak_private_bytes);
    jb.add_dec("Working Set", working_set);
    jb.add_dec("Peak Working Set", peak_working_set);
}

void handle_thread_create(DetailReader& r, JsonBuilder& jb) {
    jb.add_uint("Thread ID", r.u32());
}

void handle_thread_exit(DetailReader& r, JsonBuilder& jb, uint32_t tid) {
    jb.add_uint("Thread ID", tid);  // from the event header, not the detail
    r.skip(4);
    const uint64_t kernel_time = r.u64();
    const uint64_t user_time = r.u64();
    jb.add_str("User Time", format_cpu_ticks(user_time));
    jb.add_str("Kernel Time", format_cpu_ticks(kernel_time));
}

void handle_load_image(DetailReader& r, JsonBuilder& jb, int pvoid_size) {
    const uint64_t base = pvoid_size == 8 ? r.u64() : r.u32();
    const uint32_t size = r.u32();
    jb.add_hex("Image Base", base);
    jb.add_hex("Image Size", size);
}

void handle_process_start(DetailReader& r, JsonBuilder& jb) {
    jb.add_uint("Parent PID", r.u32());
    const uint16_t command_line = r.u16();
    const uint16_t current_dir = r.u16();
    const uint32_t env_units = r.u32();
    add_pml_string(r, jb, "Command line", command_line);
    add_pml_string(r, jb, "Current directory", current_dir);
    const int64_t env_bytes = 2 * static_cast<int64_t>(env_units);
    if (env_units != 0 && r.has(env_bytes)) {
        const std::string env = read_environment(r.cur(), env_bytes);
        if (!env.empty()) jb.add_str("Environment", env);
    }
}

}  // namespace

std::string extract_process_detail_json(const uint8_t* detail_data, int detail_size,
                                        uint16_t operation, uint32_t tid, int pvoid_size) {
    DetailReader r(detail_data, detail_size);
    JsonBuilder jb;
    switch (operation) {
        case PROC_OP_PROCESS_DEFINED:
        case PROC_OP_PROCESS_CREATE: handle_process_defined_create(r, jb); break;
        case PROC_OP_PROCESS_EXIT:
        case PROC_OP_PROCESS_STATISTICS: handle_process_exit_stats(r, jb); break;
        case PROC_OP_THREAD_CREATE: handle_thread_create(r, jb); break;
        case PROC_OP_THREAD_EXIT: handle_thread_exit(r, jb, tid); break;
        case PROC_OP_LOAD_IMAGE: handle_load_image(r, jb, pvoid_size); break;
        case PROC_OP_PROCESS_START: handle_process_start(r, jb); break;
        default: break;
    }
    return jb.build();
}

}  // namespace vantrel
