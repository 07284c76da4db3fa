// Records decoded from a capture: the file header, processes and modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

struct PmlModuleInfo {
    uint64_t base_address = 0;
    uint32_t size = 0;
    std::string path;
    std::string version;
    std::string company;
    std::string description;
    uint32_t timestamp = 0;
};

// One process of the process table. The text fields are views into the
// reader's string store, which lives as long as the reader is open: many
// records may name the same string, and each is held once. Modules are
// decoded on request (PmlReader::process_modules) from the record's place in
// the table, so a record that claims many modules costs nothing at open.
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
    std::string_view integrity;
    std::string_view user;
    std::string_view process_name;
    std::string_view image_path;
    std::string_view command_line;
    std::string_view company;
    std::string_view version;
    std::string_view description;
    // Number of module records to decode (0 when the count lies outside the
    // table or exceeds the limit) and where the first one starts, relative to
    // the process table.
    uint32_t module_count = 0;
    int64_t modules_offset = 0;
};
