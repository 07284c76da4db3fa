#include "pml_detail_process.h"

#include "pml_detail_common.h"
#include "pml_types.h"

namespace vantrel {

namespace {

// Adds key with the text of the PML string at the cursor when its count is
// not 0 and its body lies inside the detail bytes, and moves past it; a body
// that does not fit is left unread (the cursor stays).
void add_pml_string(DetailReader& r, DetailSink& out, const char* key, PmlStringSize size) {
    if (size.count == 0 || !r.has(size.body_bytes())) return;
    out.text(key, read_pml_string(r.view(), r.pos, size));
    r.skip(size.body_bytes());
}

// The environment block: NUL-terminated UTF-16LE entries back to back, each
// shown after a blank line and a tab. An empty entry ends the block; an entry
// cut off by the end of the block loses its last unit.
std::string read_environment(ByteView block) {
    std::string env;
    const int64_t len = block.size();
    int64_t start = 0;
    while (len - start >= 2) {
        int64_t units = 0;
        while (start + 2 * (units + 1) <= len) {
            ++units;
            if (block.u16_or0(start + 2 * (units - 1)) == 0) break;
        }
        if (units < 2) break;
        // The units before the terminator hold no NUL, so the text is never empty.
        env += "\n\n\t";
        utf16le_append_utf8(env, block.data() + start, units - 1);
        start += 2 * units;
    }
    return env;
}

// The records are read in sequence: a field that does not fit reads as 0 and
// leaves the cursor where it was.

void handle_process_defined_create(DetailReader& r, DetailSink& out) {
    r.skip(PROC_CREATE_PID);
    out.number("PID", r.u32("process create detail: PID"));
    r.skip(PROC_CREATE_SID_SIZE - (PROC_CREATE_PID + 4));
    const uint8_t sid = r.u8("process create detail: user SID size");
    const uint8_t integrity = r.u8("process create detail: integrity SID size");
    const PmlStringSize image_path = pml_string_size(r.u16("process create detail: image path size"));
    const PmlStringSize command_line = pml_string_size(r.u16("process create detail: command line size"));
    r.skip(PROC_CREATE_SIDS - (PROC_CREATE_COMMAND_LINE_SIZE + 2) + sid + integrity);
    r.skip(image_path.body_bytes());  // the image path is the event's path
    add_pml_string(r, out, "Command line", command_line);
}

void handle_process_exit_stats(DetailReader& r, DetailSink& out) {
    const uint32_t exit_status = r.u32("process exit detail: exit status");
    const uint64_t kernel_time = r.u64("process exit detail: kernel time");
    const uint64_t user_time = r.u64("process exit detail: user time");
    const uint64_t working_set = r.u64("process exit detail: working set");
    const uint64_t peak_working_set = r.u64("process exit detail: peak working set");
    const uint64_t private_bytes = r.u64("process exit detail: private bytes");
    const uint64_t peak_private_bytes = r.u64("process exit detail: peak private bytes");
    out.number("Exit Status", exit_status);
    out.seconds("User Time", user_time, true);
    out.seconds("Kernel Time", kernel_time, true);
    out.decimal("Private Bytes", private_bytes);
    out.decimal("Peak Private Bytes", peak_private_bytes);
    out.decimal("Working Set", working_set);
    out.decimal("Peak Working Set", peak_working_set);
}

void handle_thread_exit(DetailReader& r, DetailSink& out, uint32_t tid) {
    out.number("Thread ID", tid);  // from the event header, not the detail
    r.skip(THREAD_EXIT_KERNEL_TIME);
    const uint64_t kernel_time = r.u64("thread exit detail: kernel time");
    const uint64_t user_time = r.u64("thread exit detail: user time");
    out.seconds("User Time", user_time, false);
    out.seconds("Kernel Time", kernel_time, false);
}

void handle_load_image(DetailReader& r, DetailSink& out, int pvoid_size) {
    const uint64_t base =
        pvoid_size == 8 ? r.u64("load image detail: image base") : r.u32("load image detail: image base");
    const uint32_t size = r.u32("load image detail: image size");
    out.hex("Image Base", base);
    out.hex("Image Size", size);
}

void handle_process_start(DetailReader& r, DetailSink& out) {
    out.number("Parent PID", r.u32("process start detail: parent PID"));
    const PmlStringSize command_line = pml_string_size(r.u16("process start detail: command line size"));
    const PmlStringSize current_dir = pml_string_size(r.u16("process start detail: directory size"));
    const uint32_t env_units = r.u32("process start detail: environment size");
    add_pml_string(r, out, "Command line", command_line);
    add_pml_string(r, out, "Current directory", current_dir);
    const int64_t env_bytes = 2 * static_cast<int64_t>(env_units);
    if (env_units != 0 && r.has(env_bytes)) {
        const std::string env = read_environment(r.view().sub(r.pos, env_bytes));
        if (!env.empty()) out.text("Environment", env);
    }
}

}  // namespace

void decode_process_detail(ByteView detail, uint16_t operation, uint32_t tid, int pvoid_size, DetailSink& out) {
    DetailReader r(detail, "process detail");
    switch (operation) {
        case PROC_OP_PROCESS_DEFINED:
        case PROC_OP_PROCESS_CREATE: handle_process_defined_create(r, out); break;
        case PROC_OP_PROCESS_EXIT:
        case PROC_OP_PROCESS_STATISTICS: handle_process_exit_stats(r, out); break;
        case PROC_OP_THREAD_CREATE: out.number("Thread ID", r.u32("thread create detail: thread ID")); break;
        case PROC_OP_THREAD_EXIT: handle_thread_exit(r, out, tid); break;
        case PROC_OP_LOAD_IMAGE: handle_load_image(r, out, pvoid_size); break;
        case PROC_OP_PROCESS_START: handle_process_start(r, out); break;
        default: break;
    }
}

std::string extract_process_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation, uint32_t tid,
                                        int pvoid_size) {
    JsonBuilder jb;
    decode_process_detail(ByteView(detail_data, detail_size), operation, tid, pvoid_size, jb);
    return jb.build();
}

}  // namespace vantrel
