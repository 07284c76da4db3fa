// Records decoded from a capture: the file header, processes and modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

struct PmlHeader {
    static constexpr int64_t SIZE = 936;

    uint32_t version = 0;
    bool is_64bit = false;
    std::string computer_name;
    std::string system_root;
    uint32_t number_of_events = 0;
    uint64_t events_offset = 0;
    uint64_t events_offsets_array_offset = 0;
    uint64_t process_table_offset = 0;
    uint64_t strings_table_offset = 0;
    uint64_t icon_table_offset = 0;
    uint32_t windows_major_number = 0;
    uint32_t windows_minor_number = 0;
    uint32_t windows_build_number = 0;
    uint32_t windows_build_number_after_decimal = 0;
    std::string service_pack_name;
    uint32_t number_of_logical_processors = 0;
    uint64_t ram_memory_size = 0;
    uint64_t header_size = 0;
    uint64_t hosts_and_ports_tables_offset = 0;
};

class PmlStringTable;

// A text of the process table: string `index` of the strings table, trimmed
// as its field requires. Nothing is converted at open; the text is converted
// when it is first read and then held once by the table for every record that
// names the same string, so a table whose records name long or overlapping
// strings costs nothing until its texts are asked for. Valid while the reader
// that made it is open.
struct PmlText {
    enum Trim : uint8_t { TRIM_NONE, TRIM_RIGHT, TRIM_BOTH };

    const PmlStringTable* table = nullptr;
    uint32_t index = 0;
    Trim trim = TRIM_NONE;

    std::string_view view() const;
    operator std::string_view() const { return view(); }
    bool empty() const { return view().empty(); }
    size_t size() const { return view().size(); }
};

// One module of a process. The texts are views into the reader's strings
// table, valid while the reader is open.
struct PmlModuleInfo {
    uint64_t base_address = 0;
    uint32_t size = 0;
    std::string_view path;
    std::string_view version;
    std::string_view company;
    std::string_view description;
    uint32_t timestamp = 0;
};

// One process of the process table. Modules are decoded on request
// (PmlReader::process_modules) from the record's place in the table, so a
// record that claims many modules costs nothing at open.
struct PmlProcessInfo {
    uint32_t process_index = 0;
    uint32_t process_id = 0;
    uint32_t parent_process_id = 0;
    uint32_t parent_process_index = 0;
    uint64_t authentication_id = 0;
    uint32_t session_number = 0;
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    uint32_t is_virtualized = 0;
    bool is_64bit = false;
    PmlText integrity;
    PmlText user;
    PmlText process_name;
    PmlText image_path;
    PmlText command_line;
    PmlText company;
    PmlText version;
    PmlText description;
    // Number of module records to decode (0 when the count lies outside the
    // table or exceeds the limit) and where the first one starts, relative to
    // the process table.
    uint32_t module_count = 0;
    int64_t modules_offset = 0;
};

// ---------------------------------------------------------------------------
// Failures the package tells apart. Each derives from the standard type its
// callers already catch, and keeps its message.
// ---------------------------------------------------------------------------

// The capture is not a usable capture, is damaged, or changed while open.
class CaptureDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opening the file failed in the operating system; `error_number` is its errno.
class CaptureOpenFailed : public CaptureDamaged {
public:
    CaptureOpenFailed(const std::string& message, int error_number)
        : CaptureDamaged(message), error_number(error_number) {}
    int error_number;
};

// A filter rule that cannot be compiled.
class FilterInvalid : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A pattern the regular-expression engine refuses, or a search it gives up.
class PatternFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A scan that stopped before its end: the caller was interrupted, the capture
// was closed, or the call ran past its time budget.
class ScanCancelled : public std::runtime_error {
public:
    enum Reason : int { INTERRUPTED = 1, CLOSED = 2, TIMED_OUT = 3 };
    explicit ScanCancelled(int reason)
        : std::runtime_error(reason == CLOSED      ? "The capture was closed while a scan was running."
                             : reason == TIMED_OUT ? "The scan ran past its time budget."
                                                   : "The scan was interrupted."),
          reason(reason) {}
    int reason;
};

}  // namespace vantrel
