// Registry event details. Every record opens with the key path's size word
// and a second size word; the operation's fields follow from offset 4, then
// the key path, then (for set operations) the captured data. What the
// operation returned lies in the extra-details region.
#include "pml_detail_registry.h"

#include <algorithm>
#include <cstdio>

#include "pml_detail.h"
#include "pml_utils.h"

namespace vantrel {

namespace {

constexpr uint32_t REGT_SZ = 1;
constexpr uint32_t REGT_EXPAND_SZ = 2;
constexpr uint32_t REGT_BINARY = 3;
constexpr uint32_t REGT_DWORD = 4;
constexpr uint32_t REGT_MULTI_SZ = 7;
constexpr uint32_t REGT_QWORD = 11;
constexpr uint32_t REGT_LAST = REGT_QWORD;

constexpr uint16_t REG_OP_OPEN_KEY = 0;
constexpr uint16_t REG_OP_CREATE_KEY = 1;
constexpr uint16_t REG_OP_QUERY_KEY = 3;
constexpr uint16_t REG_OP_SET_VALUE = 4;
constexpr uint16_t REG_OP_QUERY_VALUE = 5;
constexpr uint16_t REG_OP_ENUM_VALUE = 6;
constexpr uint16_t REG_OP_ENUM_KEY = 7;
constexpr uint16_t REG_OP_SET_INFO_KEY = 8;
constexpr uint16_t REG_OP_LOAD_KEY = 12;
constexpr uint16_t REG_OP_RENAME_KEY = 14;

constexpr uint32_t REG_MAXIMUM_ALLOWED = 0x2000000;
constexpr int REG_NO_ENTRY_LIMIT = 2147483647;
constexpr int REG_ENUM_ENTRY_LIMIT = 48;

struct RegDetailCtx {
    DetailReader& dr;  // detail bytes, positioned after the first size word
    const uint8_t* extra_data;
    int extra_size;       // 0 when there is no extra-details region
    int extra_buf_avail;  // file bytes from the region's first byte, -1 without a region
    bool path_is_ascii;
    int path_count;
    uint16_t operation;
};

// Fixed-position fields read as 0 when they do not lie inside the bytes.
uint16_t u16_at(const uint8_t* p, int64_t size, int64_t off) {
    return off >= 0 && off + 2 <= size ? rd_u16(p + off) : 0;
}

uint32_t u32_at(const uint8_t* p, int64_t size, int64_t off) {
    return off >= 0 && off + 4 <= size ? rd_u32(p + off) : 0;
}

int64_t remaining(const DetailReader& dr) { return dr.size > dr.pos ? dr.size - dr.pos : 0; }

std::string dec(uint64_t v) { return std::to_string(v); }

const char* name_of(const char* const* names, size_t count, uint32_t code) {
    return code < count ? names[code] : nullptr;
}

int64_t path_bytes(const RegDetailCtx& c) {
    return c.path_is_ascii ? c.path_count : 2 * static_cast<int64_t>(c.path_count);
}

std::string path_text(const RegDetailCtx& c, int64_t path_off) {
    return read_pml_string(c.dr.data, path_off, c.dr.size, c.path_is_ascii, c.path_count);
}

// Where set operations find their data: the extra-details region when there
// is one, else the detail bytes after the key path. Empty when neither holds
// a byte.
DetailReader value_source(const RegDetailCtx& c, int64_t path_off) {
    if (c.extra_size > 0) return DetailReader(c.extra_data, c.extra_size);
    const int64_t off = path_off + path_bytes(c);
    if (off < c.dr.size) return DetailReader(c.dr.data + off, static_cast<int>(c.dr.size - off));
    return DetailReader(nullptr, 0);
}

// Number of characters (code points) of UTF-8 text.
size_t utf8_chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

bool contains_lowercased(std::string s, const char* needle) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s.find(needle) != std::string::npos;
}

// REG_MULTI_SZ entries joined with ", ". Entries over the limit leave an
// empty item; trailing separators are dropped.
std::string join_multi_sz(const uint8_t* p, int64_t units, int limit) {
    std::string text;
    int64_t start = 0;
    for (int64_t i = 0; i <= units; ++i) {
        if (i < units && rd_u16(p + 2 * i) != 0) continue;
        const int64_t n = i - start;
        if (n > 0 || i < units) {
            if (!text.empty()) text += ", ";
            if (n <= limit) utf16le_append_utf8(text, p + 2 * start, n);
        }
        start = i + 1;
    }
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
    return text;
}

void handle_reg_open_create(RegDetailCtx& c, JsonBuilder& jb) {
    const uint32_t desired = u32_at(c.dr.data, c.dr.size, 4);
    jb.add_str("Desired Access", get_reg_access_mask_string(desired));
    uint32_t disposition = 0;
    if (c.extra_size >= 8) {
        const uint32_t granted = rd_u32(c.extra_data);
        disposition = rd_u32(c.extra_data + 4);
        if (desired == REG_MAXIMUM_ALLOWED && granted != desired)
            jb.add_str("Granted Access", get_reg_access_mask_string(granted));
    } else if (c.extra_size >= 4) {
        disposition = rd_u32(c.extra_data);
    }
    if (const char* name = reg_disposition_name(disposition)) jb.add_str("Disposition", name);
}

// Key information classes that carry a name: where its byte length lies; the
// name follows right after. -1 for classes without a name.
int64_t key_name_length_offset(uint32_t cls) {
    switch (cls) {
        case 0: return 12;  // basic
        case 1: return 20;  // node
        case 3: return 0;   // name
        default: return -1;
    }
}

void add_key_name(const RegDetailCtx& c, JsonBuilder& jb, int64_t len_off) {
    const int64_t name_off = len_off + 4;
    if (c.extra_size < name_off) return;
    const uint32_t len = rd_u32(c.extra_data + len_off);
    if (len == 0 || name_off + len > c.extra_size) return;
    jb.add_str("Name", utf16le_to_utf8(c.extra_data + name_off, len / 2));
}

void handle_reg_query_enum_key(RegDetailCtx& c, JsonBuilder& jb) {
    const uint8_t* d = c.dr.data;
    const int ds = c.dr.size;
    const bool is_enum = c.operation == REG_OP_ENUM_KEY;
    const uint32_t length = u32_at(d, ds, 4);
    const uint32_t cls = u32_at(d, ds, is_enum ? 12 : 8);
    const int64_t name_len_off = key_name_length_offset(cls);

    if (is_enum) {
        jb.add_str("Index", dec(u32_at(d, ds, 8)));
        if (c.extra_size > 0 && name_len_off >= 0)
            add_key_name(c, jb, name_len_off);
        else
            jb.add_str("Length", dec(length));
        return;
    }

    const char* cls_name = reg_key_info_class_name(cls);
    if (cls_name == nullptr) return;
    jb.add_str("Query", cls_name);
    if (c.extra_size == 0) {
        if (cls <= 7) jb.add_str("Length", dec(length));
        return;
    }
    if (name_len_off >= 0) {
        add_key_name(c, jb, name_len_off);
        return;
    }
    const uint8_t* r = c.extra_data;
    const int rs = c.extra_size;
    switch (cls) {
        case 2:  // full
            if (rs >= 28) {
                jb.add_uint("SubKeys", u32_at(r, rs, 20));
                jb.add_uint("Values", u32_at(r, rs, 32));
            }
            break;
        case 4:  // cached
            if (rs >= 20) {
                jb.add_uint("SubKeys", u32_at(r, rs, 12));
                jb.add_uint("Values", u32_at(r, rs, 20));
            }
            break;
        case 5: jb.add_hex("UserFlags", u32_at(r, rs, 0)); break;
        case 7: jb.add_hex("HandleTags", u32_at(r, rs, 0)); break;
        default: break;
    }
}

void handle_reg_set_value(RegDetailCtx& c, JsonBuilder& jb) {
    const uint8_t* d = c.dr.data;
    const int ds = c.dr.size;
    const uint32_t type = u32_at(d, ds, 4);
    const uint32_t data_length = u32_at(d, ds, 8);
    const uint32_t copied = u16_at(d, ds, 12);  // data bytes captured
    jb.add_str("Type", format_reg_type_str(reg_type_name(type), type));
    jb.add_str("Length", dec(data_length));
    if (type <= REGT_LAST) {
        const uint32_t n = std::min(copied, data_length);
        DetailReader src = value_source(c, 16);
        if (n != 0 && src.size > 0) {
            read_reg_data(src, jb, type, n, REG_NO_ENTRY_LIMIT);
            return;
        }
    }
    if (data_length != 0) jb.add_str("Data", "");
}

struct ValueShow {
    bool show;
    uint64_t estimate;  // expected length of the data text
};

ValueShow string_rule(uint32_t data_length) {
    return {true, data_length <= 2 ? 0 : (data_length - 2) / 2};
}

ValueShow type_rule(uint32_t rtype, uint32_t data_length) {
    switch (rtype) {
        case REGT_BINARY: return {true, 3ull * data_length};
        case REGT_DWORD: return {true, 10};
        case REGT_MULTI_SZ: return {true, data_length < 5 ? 0 : (data_length - 4) / 2};
        case REGT_QWORD: return {true, 0};
        default: return string_rule(data_length);
    }
}

// Whether full value information shows its data, for a region of `rs` bytes
// whose value data lies at `offset`.
ValueShow full_value_show(const RegDetailCtx& c, uint32_t rtype, uint32_t offset,
                          uint32_t data_length, bool default_hive) {
    const ValueShow hidden{false, 0};
    const int64_t rs = c.extra_size;
    if (data_length == 0 || offset >= rs) return hidden;
    const int64_t end = static_cast<int64_t>(offset) + data_length;
    const bool exact = end == rs;
    const bool fits = data_length <= 128 || exact;
    // A region that ends two bytes past the data with both bytes 0xFF holds
    // a cut-off string.
    const bool cut = !exact && end + 2 == rs && c.extra_data[end] == 0xFF &&
                     c.extra_data[end + 1] == 0xFF;

    if (c.operation == REG_OP_ENUM_VALUE) {
        if (rtype == REGT_MULTI_SZ) return type_rule(rtype, data_length);
        if (rtype == REGT_EXPAND_SZ) {
            const uint32_t threshold = (default_hive || exact) ? 80 : 128;
            if (data_length > threshold || cut) return hidden;
            return string_rule(data_length);
        }
        return fits ? type_rule(rtype, data_length) : hidden;
    }
    if (!fits) return hidden;
    if (!exact && rtype == REGT_EXPAND_SZ) return cut ? hidden : string_rule(data_length);
    return type_rule(rtype, data_length);
}

// The value name of full information, emptied when the listing line it
// belongs to would grow too long.
std::string full_value_name(const RegDetailCtx& c, uint32_t rtype, uint32_t index,
                            const std::string& type_text, uint32_t data_length,
                            uint64_t estimate) {
    const uint32_t name_length = rd_u32(c.extra_data + 16);
    if (name_length == 0 || c.extra_size < 20 + static_cast<int64_t>(name_length)) return "";
    std::string name = utf16le_to_utf8(c.extra_data + 20, name_length / 2);
    const uint64_t chars = utf8_chars(name);
    if (rtype == REGT_MULTI_SZ) return chars > 80 ? "" : name;
    const uint64_t line = 41 + dec(index).size() + chars + type_text.size() +
                          dec(data_length).size() + estimate;
    return line > 200 ? "" : name;
}

void handle_reg_query_enum_value(RegDetailCtx& c, JsonBuilder& jb) {
    const uint8_t* d = c.dr.data;
    const int ds = c.dr.size;
    const bool is_enum = c.operation == REG_OP_ENUM_VALUE;
    const uint32_t length = u32_at(d, ds, 4);
    const uint32_t index = is_enum ? u32_at(d, ds, 8) : 0;
    const uint32_t cls = u32_at(d, ds, is_enum ? 12 : 8);
    const bool default_hive = contains_lowercased(path_text(c, is_enum ? 16 : 12), ".default");

    if (is_enum) jb.add_str("Index", dec(index));
    if (c.extra_size == 0) {
        jb.add_str("Length", dec(length));
        return;
    }
    const uint8_t* r = c.extra_data;
    const int rs = c.extra_size;
    if (rs < 12) return;
    const uint32_t rtype = rd_u32(r + 4);
    const std::string type_text = format_reg_type_str(reg_type_name(rtype), rtype);

    if (cls != 1) {  // basic or partial: the data follows the 12-byte head
        jb.add_str("Type", type_text);
        if (is_enum && cls != 2) return;
        const uint32_t data_length = rd_u32(r + 8);
        jb.add_str("Length", dec(data_length));
        if (rtype == REGT_MULTI_SZ || data_length < 193 ||
            static_cast<int64_t>(data_length) >= rs - 12) {
            if (data_length != 0) {
                DetailReader vr(r, rs);
                vr.skip(12);
                read_reg_data(vr, jb, rtype, data_length, REG_NO_ENTRY_LIMIT);
            }
        } else {
            jb.add_str("Data", "");
        }
        return;
    }

    // Full information: the data lies at its own offset from the region's start.
    if (rs < 20) return;
    const uint32_t offset = rd_u32(r + 8);
    const uint32_t data_length = rd_u32(r + 12);
    const ValueShow vs = full_value_show(c, rtype, offset, data_length, default_hive);
    if (is_enum)
        jb.add_str("Name", full_value_name(c, rtype, index, type_text, data_length, vs.estimate));
    jb.add_str("Type", type_text);
    jb.add_str("Length", dec(data_length));
    if (!vs.show) {
        jb.add_str("Data", "");
        return;
    }
    // The data may run past the region's own length, never past the file.
    const int64_t avail = c.extra_buf_avail >= 1 ? c.extra_buf_avail : rs;
    const int64_t n = std::min({static_cast<int64_t>(data_length), static_cast<int64_t>(rs) - 24,
                                avail - static_cast<int64_t>(offset)});
    if (n < 1) return;
    DetailReader vr(r + offset, static_cast<int>(n));
    read_reg_data(vr, jb, rtype, static_cast<uint32_t>(n),
                  is_enum ? REG_ENUM_ENTRY_LIMIT : REG_NO_ENTRY_LIMIT);
}

void handle_reg_set_info_key(RegDetailCtx& c, JsonBuilder& jb) {
    const uint32_t cls = u32_at(c.dr.data, c.dr.size, 4);
    const uint32_t length = u16_at(c.dr.data, c.dr.size, 12);
    const char* cls_name = reg_set_info_class_name(cls);
    jb.add_str("KeySetInformationClass", cls_name ? cls_name : "<Unknown>");
    jb.add_uint("Length", length);
    if (length == 0) return;
    DetailReader src = value_source(c, 16);
    if (src.size <= 0) return;
    switch (cls) {
        case 0: jb.add_uint("LastWriteTime", src.u64()); break;
        case 1: jb.add_uint("Wow64Flags", src.u32()); break;
        case 5: jb.add_uint("HandleTags", src.u32()); break;
        default: break;
    }
}

// RegLoadKey and RegRenameKey: the second size word describes a text that
// follows the key path.
void add_second_text(RegDetailCtx& c, JsonBuilder& jb, const char* key) {
    const uint8_t* d = c.dr.data;
    const int64_t ds = c.dr.size;
    if (ds < 4) return;
    const uint16_t word = rd_u16(d + 2);
    const bool ascii = (word & 0x8000) != 0;
    const int64_t count = word & 0x7FFF;
    if (count == 0) return;
    const int64_t start = std::min(4 + path_bytes(c), ds);
    if (start + (ascii ? count : 2 * count) > ds) return;
    jb.add_str(key, ascii ? std::string(reinterpret_cast<const char*>(d + start),
                                        static_cast<size_t>(count))
                          : utf16le_to_utf8(d + start, count));
}

void handle_reg_load_key(RegDetailCtx& c, JsonBuilder& jb) { add_second_text(c, jb, "Hive Path"); }

void handle_reg_rename_key(RegDetailCtx& c, JsonBuilder& jb) { add_second_text(c, jb, "New Name"); }

}  // namespace

std::string get_reg_access_mask_string(uint32_t mask) {
    static const struct { uint32_t generic, rights; } generic_rights[] = {
        {0x80000000, 0x20019}, {0x40000000, 0x20006}, {0x20000000, 0x20019}, {0x10000000, 0xF003F},
    };
    static const struct { uint32_t bits; const char* text; } rows[] = {
        {0xF003F, "All Access"},      {0x2001F, "Read/Write"},
        {0x20019, "Read"},            {0x20006, "Write"},
        {0x1, "Query Value"},         {0x2, "Set Value"},
        {0x4, "Create Sub Key"},      {0x8, "Enumerate Sub Keys"},
        {0x10, "Notify"},             {0x20, "Create Link"},
        {0x300, "WOW64_Res"},         {0x200, "WOW64_32Key"},
        {0x100, "WOW64_64Key"},       {0x10000, "Delete"},
        {0x20000, "Read Control"},    {0x40000, "Write DAC"},
        {0x80000, "Write Owner"},     {0x100000, "Synchronize"},
        {0x1000000, "Access System Security"}, {0x2000000, "Maximum Allowed"},
    };
    uint32_t a = mask;
    for (const auto& g : generic_rights)
        if (mask & g.generic) a |= g.rights;
    std::string out;
    uint32_t rest = a;
    for (const auto& row : rows) {
        if ((rest & row.bits) != row.bits) continue;
        if (!out.empty()) out += ", ";
        out += row.text;
        rest &= ~row.bits;
    }
    if (out.empty()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "None 0x%x", a);
        out = buf;
    }
    return out;
}

const char* reg_type_name(uint32_t typ) {
    static const char* const names[] = {
        "REG_NONE",          "REG_SZ",         "REG_EXPAND_SZ",
        "REG_BINARY",        "REG_DWORD",      "REG_DWORD_BIG_ENDIAN",
        "REG_LINK",          "REG_MULTI_SZ",   "REG_RESOURCE_LIST",
        "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD",
    };
    return name_of(names, sizeof names / sizeof names[0], typ);
}

std::string format_reg_type_str(const char* tn, uint32_t rtype) {
    return tn ? std::string(tn) : "<Unknown: " + dec(rtype) + ">";
}

const char* reg_key_info_class_name(uint32_t cls) {
    static const char* const names[] = {"Basic", "Node",  "Full",  "Name",       "Cached",
                                        "Flags", "Virtualization", "HandleTags", "Trust", "Layer"};
    return name_of(names, sizeof names / sizeof names[0], cls);
}

const char* reg_disposition_name(uint32_t d) {
    static const char* const names[] = {nullptr, "REG_CREATED_NEW_KEY", "REG_OPENED_EXISTING_KEY"};
    return name_of(names, sizeof names / sizeof names[0], d);
}

const char* reg_set_info_class_name(uint32_t c) {
    static const char* const names[] = {"KeyWriteTimeInformation", "KeyWow64FlagsInformation",
                                        nullptr, nullptr, nullptr, "KeySetHandleTagsInformation"};
    return name_of(names, sizeof names / sizeof names[0], c);
}

void read_reg_data(DetailReader& dr, JsonBuilder& jb, uint32_t reg_type, uint32_t length,
                   int multi_sz_entry_limit) {
    if (reg_type > REGT_LAST) {
        jb.add_str("Data", "");
        return;
    }
    if (length == 0) return;
    const int64_t left = remaining(dr);
    switch (reg_type) {
        case REGT_DWORD:
            if (length >= 4) jb.add_uint("Data", dr.u32());
            break;
        case REGT_QWORD:
            if (length >= 8) jb.add_str("Data", "");
            break;
        case REGT_SZ:
        case REGT_EXPAND_SZ:
            if (length <= left) {
                // The conversion ends at the first NUL, so no terminator remains.
                std::string text = utf16le_to_utf8(dr.data + dr.pos, length / 2);
                dr.skip(static_cast<int>(length));
                jb.add_str("Data", text);
            }
            break;
        case REGT_MULTI_SZ:
            if (length <= left) {
                std::string text = join_multi_sz(dr.data + dr.pos, length / 2, multi_sz_entry_limit);
                dr.skip(static_cast<int>(length));
                jb.add_str("Data", text);
            }
            break;
        case REGT_BINARY: {
            const int64_t n = std::min<int64_t>(length, left);
            if (n < 1) break;
            static const char digits[] = "0123456789abcdef";
            std::string hex;
            hex.reserve(static_cast<size_t>(2 * n));
            for (int64_t i = 0; i < n; ++i) {
                const uint8_t b = dr.data[dr.pos + i];
                hex.push_back(digits[b >> 4]);
                hex.push_back(digits[b & 0xF]);
            }
            dr.skip(static_cast<int>(n));
            jb.add_str("Data", hex);
            break;
        }
        default:  // REG_NONE, big-endian DWORD, links and resource lists are not shown
            break;
    }
}

std::string extract_registry_detail_json(const uint8_t* detail, int detail_size, uint16_t operation,
                                         const uint8_t* extra, int extra_size, int buf_avail) {
    DetailReader dr(detail, detail_size);
    uint16_t info = 0;
    dr.read_path_info(info);
    const bool has_region = extra != nullptr && extra_size > 0;
    RegDetailCtx c{dr,
                   has_region ? extra : nullptr,
                   has_region ? extra_size : 0,
                   has_region ? buf_avail : -1,
                   (info & 0x8000) != 0,
                   info & 0x7FFF,
                   operation};
    JsonBuilder jb;
    switch (operation) {
        case REG_OP_OPEN_KEY:
        case REG_OP_CREATE_KEY: handle_reg_open_create(c, jb); break;
        case REG_OP_QUERY_KEY:
        case REG_OP_ENUM_KEY: handle_reg_query_enum_key(c, jb); break;
        case REG_OP_SET_VALUE: handle_reg_set_value(c, jb); break;
        case REG_OP_QUERY_VALUE:
        case REG_OP_ENUM_VALUE: handle_reg_query_enum_value(c, jb); break;
        case REG_OP_SET_INFO_KEY: handle_reg_set_info_key(c, jb); break;
        case REG_OP_LOAD_KEY: handle_reg_load_key(c, jb); break;
        case REG_OP_RENAME_KEY: handle_reg_rename_key(c, jb); break;
        default: break;
    }
    return jb.build();
}

}  // namespace vantrel
