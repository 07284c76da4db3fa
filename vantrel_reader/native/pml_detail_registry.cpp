// Registry event details. Every record opens with the key path's size word
// and a second size word; the operation's fields follow from offset 4, then
// the key path, then (for set operations) the captured data. What the
// operation returned lies in the extra-details region.
#include "pml_detail_registry.h"

#include <algorithm>
#include <cstdio>

#include "pml_detail.h"
#include "pml_enums.h"
#include "pml_types.h"
#include "pml_utils.h"

namespace vantrel {

namespace {

// Registry value type codes; REGT_LAST (11) bounds the types read_reg_data decodes, and any higher
// code gets an empty Data entry instead.
constexpr uint32_t REGT_SZ = 1;
constexpr uint32_t REGT_EXPAND_SZ = 2;
constexpr uint32_t REGT_BINARY = 3;
constexpr uint32_t REGT_DWORD = 4;
constexpr uint32_t REGT_MULTI_SZ = 7;
constexpr uint32_t REGT_QWORD = 11;
constexpr uint32_t REGT_LAST = REGT_QWORD;

// Operation codes that decode_registry_detail dispatches; any other code, such as 2 or 9, falls to
// the default branch and adds nothing.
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

// A desired access of exactly this value is the only case in which the granted access is also
// shown. REG_NO_ENTRY_LIMIT puts no length cap on REG_MULTI_SZ entries; enumerated full value
// information caps each entry at 48 units.
constexpr uint32_t REG_MAXIMUM_ALLOWED = 0x2000000;
constexpr int REG_NO_ENTRY_LIMIT = 2147483647;
constexpr int REG_ENUM_ENTRY_LIMIT = 48;

// Built once per record by decode_registry_detail and passed by const reference to every handler,
// so handlers share it read-only.
struct RegDetailCtx {
    ByteView d;   // the detail bytes
    ByteView x;   // the extra-details region, empty when there is none
    // May exceed x.size(); only full-information value reads use it, letting value data extend
    // beyond the region's own length.
    int x_avail;  // file bytes from the region's first byte, -1 without a region
    PmlStringSize path;
    uint16_t operation;
};

// Returns null both for codes past the table and for null slots inside it; callers treat null as
// an unknown name.
const char* name_of(const char* const* names, size_t count, uint32_t code) {
    return code < count ? names[code] : nullptr;
}

// The path's offset differs per operation, so callers pass it; the size word comes from the
// record's first field.
std::string path_text(const RegDetailCtx& c, int64_t path_off) { return read_pml_string(c.d, path_off, c.path); }

// Where set operations find their data: the extra-details region when there
// is one, else the detail bytes after the key path. Empty when neither holds
// a byte.
DetailReader value_source(const RegDetailCtx& c, int64_t path_off) {
    // The region is preferred whenever it holds any byte, even if it is shorter than the data
    // length; there is no fallback to the detail bytes.
    if (!c.x.empty()) return DetailReader(c.x, "registry detail: value data");
    return DetailReader(c.d.from(path_off + c.path.body_bytes()), "registry detail: value data");
}

// Number of characters (code points) of UTF-8 text.
size_t utf8_chars(const std::string& s) {
    size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx), so the two-byte sequence C3 A9
    // counts as one character.
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

// Takes its own copy so lowering A-Z leaves the caller's text unchanged; only ASCII letters are
// lowered, so the needle must be given in lowercase.
bool contains_lowercased(std::string s, const char* needle) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s.find(needle) != std::string::npos;
}

// REG_MULTI_SZ entries joined with ", ". Entries over the limit leave an
// empty item; trailing separators are dropped.
std::string join_multi_sz(ByteView v, int64_t units, int limit) {
    // Each NUL, and the end of the units, closes an entry. An empty entry inside the data still
    // adds a separator, so it shows as an empty item; an empty run at the very end is skipped.
    // Example: units a,0,b,0,0 give "a", then "a, b", then "a, b, " at the second NUL, trimmed to
    // "a, b".
    std::string text;
    int64_t start = 0;
    for (int64_t i = 0; i <= units; ++i) {
        if (i < units && v.u16_or0(2 * i) != 0) continue;
        const int64_t n = i - start;
        if (n > 0 || i < units) {
            if (!text.empty()) text += ", ";
            // An entry longer than the limit keeps its separator but adds no text, which leaves
            // the empty item.
            if (n <= limit) utf16le_append_utf8(text, v.data() + 2 * start, n);
        }
        start = i + 1;
    }
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
    return text;
}

// Without a result region, only Desired Access is shown. A region of 8 or more bytes carries
// granted access and disposition. A 4-to-7-byte region is read as a bare disposition at offset 0.
// Dispositions 0 and above 2 have no name and are omitted.
void handle_reg_open_create(const RegDetailCtx& c, DetailSink& out) {
    const uint32_t desired = c.d.u32(REG_OPEN_DESIRED_ACCESS, "registry detail: desired access");
    out.text("Desired Access", recent_text<get_reg_access_mask_string>(desired));
    uint32_t disposition = 0;
    if (c.x.size() >= 8) {
        const uint32_t granted = c.x.u32(REGX_GRANTED_ACCESS, "registry result: granted access");
        disposition = c.x.u32(REGX_DISPOSITION, "registry result: disposition");
        if (desired == REG_MAXIMUM_ALLOWED && granted != desired)
            out.text("Granted Access", recent_text<get_reg_access_mask_string>(granted));
    } else if (c.x.size() >= 4) {
        disposition = c.x.u32(0, "registry result: disposition");
    }
    if (const char* name = reg_disposition_name(disposition)) out.text("Disposition", name);
}

// Key information classes that carry a name: where its byte length lies; the
// name follows right after. -1 for classes without a name.
int64_t key_name_length_offset(uint32_t cls) {
    switch (cls) {
        case 0: return REGX_KEY_BASIC_NAME_LENGTH;
        case 1: return REGX_KEY_NODE_NAME_LENGTH;
        case 3: return REGX_KEY_NAME_NAME_LENGTH;
        default: return -1;
    }
}

// The region must reach the name's offset, the length must be nonzero, and the whole length must
// fit. The length is in bytes and is halved to UTF-16 units, so an odd last byte is dropped.
void add_key_name(const RegDetailCtx& c, DetailSink& out, int64_t len_off) {
    const int64_t name_off = len_off + 4;
    if (c.x.size() < name_off) return;
    const uint32_t len = c.x.u32(len_off, "registry result: key name length");
    if (len == 0 || !c.x.fits(name_off, len)) return;
    out.text("Name", utf16le_to_utf8(c.x.data() + name_off, len / 2));
}

// Enumeration shows Index, then Name when there is a result region and the class carries a name,
// else the requested Length. A query with an unnamed class (10 or above) adds nothing at all.
// Without a region, only classes 0 to 7 show Length. Named classes show Name. Classes 2 and 4 show
// counts when the region is long enough, 5 and 7 show one hex word, and 6, 8 and 9 show nothing
// more.
void handle_reg_query_enum_key(const RegDetailCtx& c, DetailSink& out) {
    const bool is_enum = c.operation == REG_OP_ENUM_KEY;
    const uint32_t length = c.d.u32(REG_KEY_LENGTH, "registry detail: length");
    const uint32_t cls =
        c.d.u32(is_enum ? REG_ENUM_KEY_CLASS : REG_QUERY_KEY_CLASS, "registry detail: information class");
    const int64_t name_len_off = key_name_length_offset(cls);

    if (is_enum) {
        out.decimal("Index", c.d.u32(REG_ENUM_KEY_INDEX, "registry detail: index"));
        if (!c.x.empty() && name_len_off >= 0)
            add_key_name(c, out, name_len_off);
        else
            out.decimal("Length", length);
        return;
    }

    const char* cls_name = reg_key_info_class_name(cls);
    if (cls_name == nullptr) return;
    out.text("Query", cls_name);
    if (c.x.empty()) {
        if (cls <= 7) out.decimal("Length", length);
        return;
    }
    if (name_len_off >= 0) {
        add_key_name(c, out, name_len_off);
        return;
    }
    switch (cls) {
        case 2:  // full
            if (c.x.size() >= REGX_KEY_FULL_MIN) {
                out.number("SubKeys", c.x.u32(REGX_KEY_FULL_SUBKEYS, "registry result: subkey count"));
                out.number("Values", c.x.u32(REGX_KEY_FULL_VALUES, "registry result: value count"));
            }
            break;
        case 4:  // cached
            if (c.x.size() >= REGX_KEY_CACHED_MIN) {
                out.number("SubKeys", c.x.u32(REGX_KEY_CACHED_SUBKEYS, "registry result: subkey count"));
                out.number("Values", c.x.u32(REGX_KEY_CACHED_VALUES, "registry result: value count"));
            }
            break;
        case 5: out.hex("UserFlags", c.x.u32(REGX_KEY_FLAGS, "registry result: user flags")); break;
        case 7: out.hex("HandleTags", c.x.u32(REGX_KEY_FLAGS, "registry result: handle tags")); break;
        default: break;
    }
}

// The captured count is a 16-bit field; at most min(captured, data length) bytes are decoded. Data
// is decoded only for known types with captured bytes and a non-empty source. Otherwise a nonzero
// length yields an empty Data. Example: type 20 shows "<Unknown: 20>" and, if its length is
// nonzero, Data "".
void handle_reg_set_value(const RegDetailCtx& c, DetailSink& out) {
    const uint32_t type = c.d.u32(REG_SET_VALUE_TYPE, "registry detail: value type");
    const uint32_t data_length = c.d.u32(REG_SET_VALUE_DATA_LENGTH, "registry detail: data length");
    const uint32_t copied = c.d.u16(REG_SET_VALUE_COPIED, "registry detail: data bytes captured");
    out.text("Type", format_reg_type_str(reg_type_name(type), type));
    out.decimal("Length", data_length);
    if (type <= REGT_LAST) {
        const uint32_t n = std::min(copied, data_length);
        DetailReader src = value_source(c, REG_SET_VALUE_PATH);
        if (n != 0 && src.size > 0) {
            read_reg_data(src, out, type, n, REG_NO_ENTRY_LIMIT);
            return;
        }
    }
    if (data_length != 0) out.text("Data", "");
}

// Whether full value information shows its data. The estimate feeds full_value_name's line-length
// test.
struct ValueShow {
    bool show;
    uint64_t estimate;  // expected length of the data text
};

// UTF-16 characters less one terminator: 22 bytes give (22 - 2) / 2 = 10.
ValueShow string_rule(uint32_t data_length) { return {true, data_length <= 2 ? 0 : (data_length - 2) / 2}; }

ValueShow type_rule(uint32_t rtype, uint32_t data_length) {
    switch (rtype) {
        // Binary counts three characters per byte. REG_MULTI_SZ subtracts two terminators, so 24
        // bytes give 10.
        case REGT_BINARY: return {true, 3ull * data_length};
        case REGT_DWORD: return {true, 10};
        case REGT_MULTI_SZ: return {true, data_length < 5 ? 0 : (data_length - 4) / 2};
        case REGT_QWORD: return {true, 0};
        default: return string_rule(data_length);
    }
}

// Whether full value information shows its data, for a region whose value
// data lies at `offset`.
ValueShow full_value_show(const RegDetailCtx& c, uint32_t rtype, uint32_t offset, uint32_t data_length,
                          bool default_hive) {
    // exact means the data ends at the region's end; fits allows up to 128 bytes otherwise.
    // Example of cut: offset 20, length 100, region 122 bytes with 0xFFFF at 120, since 120 + 2 =
    // 122.
    const ValueShow hidden{false, 0};
    const int64_t rs = c.x.size();
    if (data_length == 0 || offset >= rs) return hidden;
    const int64_t end = static_cast<int64_t>(offset) + data_length;
    const bool exact = end == rs;
    const bool fits = data_length <= 128 || exact;
    // A region that ends two bytes past the data with both bytes 0xFF holds
    // a cut-off string.
    const bool cut = !exact && end + 2 == rs && c.x.u16_or0(end) == 0xFFFF;

    // Enumeration always shows REG_MULTI_SZ. REG_EXPAND_SZ is limited to 80 bytes under a default
    // hive or an exact end, and to 128 otherwise, and is hidden when cut. Other types need fits.
    if (c.operation == REG_OP_ENUM_VALUE) {
        if (rtype == REGT_MULTI_SZ) return type_rule(rtype, data_length);
        if (rtype == REGT_EXPAND_SZ) {
            const uint32_t threshold = (default_hive || exact) ? 80 : 128;
            if (data_length > threshold || cut) return hidden;
            return string_rule(data_length);
        }
        return fits ? type_rule(rtype, data_length) : hidden;
    }
    // Queries hide data that does not fit; a non-exact REG_EXPAND_SZ is hidden only when cut.
    if (!fits) return hidden;
    if (!exact && rtype == REGT_EXPAND_SZ) return cut ? hidden : string_rule(data_length);
    return type_rule(rtype, data_length);
}

// The value name of full information, emptied when the listing line it
// belongs to would grow too long.
std::string full_value_name(const RegDetailCtx& c, uint32_t rtype, uint32_t index, const std::string& type_text,
                            uint32_t data_length, uint64_t estimate) {
    // The name sits at a fixed offset in the region. A REG_MULTI_SZ name is dropped past 80
    // characters. For other types, example: index 3, a 10-character name, "REG_SZ", length 22 and
    // estimate 10 give 41+1+10+6+2+10 = 70, under 200, so the name stays.
    const uint32_t name_length = c.x.u32(REGX_FULL_NAME_LENGTH, "registry result: value name length");
    if (name_length == 0 || !c.x.fits(REGX_FULL_NAME, name_length)) return "";
    std::string name = utf16le_to_utf8(c.x.data() + REGX_FULL_NAME, name_length / 2);
    const uint64_t chars = utf8_chars(name);
    if (rtype == REGT_MULTI_SZ) return chars > 80 ? "" : name;
    const uint64_t line =
        41 + format_decimal(index).size() + chars + type_text.size() + format_decimal(data_length).size() + estimate;
    return line > 200 ? "" : name;
}

// The path test for ".default" ignores case and only changes the REG_EXPAND_SZ threshold. Without
// a region, only the requested Length is shown. A region under 12 bytes adds nothing beyond Index.
void handle_reg_query_enum_value(const RegDetailCtx& c, DetailSink& out) {
    const bool is_enum = c.operation == REG_OP_ENUM_VALUE;
    const uint32_t length = c.d.u32(REG_VALUE_LENGTH, "registry detail: length");
    const uint32_t index = is_enum ? c.d.u32(REG_ENUM_VALUE_INDEX, "registry detail: index") : 0;
    const uint32_t cls =
        c.d.u32(is_enum ? REG_ENUM_VALUE_CLASS : REG_QUERY_VALUE_CLASS, "registry detail: information class");
    const bool default_hive =
        contains_lowercased(path_text(c, is_enum ? REG_ENUM_VALUE_PATH : REG_QUERY_VALUE_PATH), ".default");

    if (is_enum) out.decimal("Index", index);
    if (c.x.empty()) {
        out.decimal("Length", length);
        return;
    }
    const int64_t rs = c.x.size();
    if (rs < 12) return;
    const uint32_t rtype = c.x.u32(REGX_VALUE_TYPE, "registry result: value type");
    const std::string type_text = format_reg_type_str(reg_type_name(rtype), rtype);

    if (cls != 1) {  // basic or partial: the data follows the 12-byte head
        out.text("Type", type_text);
        // For enumeration, only class 2 goes on to length and data; other classes stop after Type.
        if (is_enum && cls != 2) return;
        const uint32_t data_length = c.x.u32(REGX_VALUE_DATA_LENGTH, "registry result: data length");
        out.decimal("Length", data_length);
        // Data is decoded for REG_MULTI_SZ, for lengths under 193 bytes, or when the length
        // reaches or passes the bytes left after the head; otherwise Data is empty.
        if (rtype == REGT_MULTI_SZ || data_length < 193 || static_cast<int64_t>(data_length) >= rs - REGX_VALUE_DATA) {
            if (data_length != 0) {
                DetailReader vr(c.x, "registry result: value data");
                vr.skip(REGX_VALUE_DATA);
                read_reg_data(vr, out, rtype, data_length, REG_NO_ENTRY_LIMIT);
            }
        } else {
            out.text("Data", "");
        }
        return;
    }

    // Full information: the data lies at its own offset from the region's start.
    if (rs < 20) return;
    const uint32_t offset = c.x.u32(REGX_FULL_DATA_OFFSET, "registry result: data offset");
    const uint32_t data_length = c.x.u32(REGX_FULL_DATA_LENGTH, "registry result: data length");
    const ValueShow vs = full_value_show(c, rtype, offset, data_length, default_hive);
    if (is_enum) out.text("Name", full_value_name(c, rtype, index, type_text, data_length, vs.estimate));
    out.text("Type", type_text);
    out.decimal("Length", data_length);
    if (!vs.show) {
        out.text("Data", "");
        return;
    }
    // The data may run past the region's own length, never past the file.
    const int64_t avail = c.x_avail >= 1 ? c.x_avail : rs;
    // Example: length 300, offset 80 and 1000 available bytes give min(300, region size less
    // REGX_FULL_TAIL, 920).
    const int64_t n =
        std::min({static_cast<int64_t>(data_length), rs - REGX_FULL_TAIL, avail - static_cast<int64_t>(offset)});
    if (n < 1) return;
    // The view is widened to avail bytes from the region's start before slicing, so the slice can
    // extend beyond x.size().
    DetailReader vr(ByteView(c.x.data(), avail).sub(offset, n), "registry result: value data");
    read_reg_data(vr, out, rtype, static_cast<uint32_t>(n), is_enum ? REG_ENUM_ENTRY_LIMIT : REG_NO_ENTRY_LIMIT);
}

// The length is a 16-bit field. Classes 2 to 4 and anything above 5 show "<Unknown>" and decode no
// value. LastWriteTime is shown as the raw 64-bit number, not as a time.
void handle_reg_set_info_key(const RegDetailCtx& c, DetailSink& out) {
    const uint32_t cls = c.d.u32(REG_SET_INFO_CLASS, "registry detail: information class");
    const uint32_t length = c.d.u16(REG_SET_INFO_LENGTH, "registry detail: length");
    const char* cls_name = reg_set_info_class_name(cls);
    out.text("KeySetInformationClass", cls_name ? cls_name : "<Unknown>");
    out.number("Length", length);
    if (length == 0) return;
    DetailReader src = value_source(c, REG_SET_INFO_PATH);
    if (src.size <= 0) return;
    switch (cls) {
        case 0: out.number("LastWriteTime", src.u64("registry detail: last write time")); break;
        case 1: out.number("Wow64Flags", src.u32("registry detail: WOW64 flags")); break;
        case 5: out.number("HandleTags", src.u32("registry detail: handle tags")); break;
        default: break;
    }
}

// RegLoadKey and RegRenameKey: the second size word describes a text that
// follows the key path.
void add_second_text(const RegDetailCtx& c, DetailSink& out, const char* key) {
    // The record must hold every fixed field. The text starts after those fields and the key path,
    // clamped to the detail size. An ASCII text copies count bytes as they are, and a UTF-16 one
    // converts count units.
    const int64_t ds = c.d.size();
    if (ds < REG_FIELDS) return;
    const PmlStringSize second = pml_string_size(c.d.u16(REG_SECOND_SIZE, "registry detail: second text size"));
    if (second.count == 0) return;
    const int64_t start = std::min(REG_FIELDS + c.path.body_bytes(), ds);
    if (!c.d.fits(start, second.body_bytes())) return;
    const uint8_t* p = c.d.data() + start;
    out.text(key, second.is_ascii ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(second.count))
                                  : utf16le_to_utf8(p, second.count));
}

}  // namespace

std::string get_reg_access_mask_string(uint32_t mask) {
    static const struct {
        uint32_t generic, rights;
    } generic_rights[] = {
        {0x80000000, 0x20019},
        {0x40000000, 0x20006},
        {0x20000000, 0x20019},
        {0x10000000, 0xF003F},
    };
    static const struct {
        uint32_t bits;
        const char* text;
    } rows[] = {
        {0xF003F, "All Access"},
        {0x2001F, "Read/Write"},
        {0x20019, "Read"},
        {0x20006, "Write"},
        {0x1, "Query Value"},
        {0x2, "Set Value"},
        {0x4, "Create Sub Key"},
        {0x8, "Enumerate Sub Keys"},
        {0x10, "Notify"},
        {0x20, "Create Link"},
        {0x300, "WOW64_Res"},
        {0x200, "WOW64_32Key"},
        {0x100, "WOW64_64Key"},
        {0x10000, "Delete"},
        {0x20000, "Read Control"},
        {0x40000, "Write DAC"},
        {0x80000, "Write Owner"},
        {0x100000, "Synchronize"},
        {0x1000000, "Access System Security"},
        {0x2000000, "Maximum Allowed"},
    };
    // Each generic bit adds its rights set to the mask. Rows are then taken in order, with
    // compound sets first, and matched bits are removed so later rows cannot match them again.
    // Example: 0x80000000 expands to 0x80020019. That misses All Access and Read/Write and matches
    // Read, giving "Read". Bits no row covers are not listed.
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
    // With no row matched, the expanded value is printed, so a mask of 0 gives "None 0x0".
    if (out.empty()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "None 0x%x", a);
        out = buf;
    }
    return out;
}

// The index is the type code; codes above 11 give null, which format_reg_type_str turns into
// "<Unknown: n>".
const char* reg_type_name(uint32_t typ) {
    static const char* const names[] = {
        "REG_NONE",
        "REG_SZ",
        "REG_EXPAND_SZ",
        "REG_BINARY",
        "REG_DWORD",
        "REG_DWORD_BIG_ENDIAN",
        "REG_LINK",
        "REG_MULTI_SZ",
        "REG_RESOURCE_LIST",
        "REG_FULL_RESOURCE_DESCRIPTOR",
        "REG_RESOURCE_REQUIREMENTS_LIST",
        "REG_QWORD",
    };
    return name_of(names, sizeof names / sizeof names[0], typ);
}

std::string format_reg_type_str(const char* tn, uint32_t rtype) {
    return tn ? std::string(tn) : "<Unknown: " + format_decimal(rtype) + ">";
}

const char* reg_key_info_class_name(uint32_t cls) {
    static const char* const names[] = {"Basic", "Node",           "Full",       "Name",  "Cached",
                                        "Flags", "Virtualization", "HandleTags", "Trust", "Layer"};
    return name_of(names, sizeof names / sizeof names[0], cls);
}

const char* reg_disposition_name(uint32_t d) {
    // Disposition 0 maps to null, so it is never shown.
    static const char* const names[] = {nullptr, "REG_CREATED_NEW_KEY", "REG_OPENED_EXISTING_KEY"};
    return name_of(names, sizeof names / sizeof names[0], d);
}

const char* reg_set_info_class_name(uint32_t c) {
    static const char* const names[] = {
        "KeyWriteTimeInformation",    "KeyWow64FlagsInformation", nullptr, nullptr, nullptr,
        "KeySetHandleTagsInformation"};
    return name_of(names, sizeof names / sizeof names[0], c);
}

// A type above REGT_LAST gives an empty Data even for length 0. Each case reads from the cursor's
// position, and only string types and binary move it. REG_DWORD needs 4 bytes and REG_QWORD shows
// an empty Data. String types need the whole length to be present.
void read_reg_data(DetailReader& dr, DetailSink& out, uint32_t reg_type, uint32_t length, int multi_sz_entry_limit) {
    if (reg_type > REGT_LAST) {
        out.text("Data", "");
        return;
    }
    if (length == 0) return;
    const ByteView left = dr.view().from(dr.pos);
    switch (reg_type) {
        case REGT_DWORD:
            if (length >= 4) out.number("Data", dr.u32("registry data: DWORD"));
            break;
        case REGT_QWORD:
            if (length >= 8) out.text("Data", "");
            break;
        case REGT_SZ:
        case REGT_EXPAND_SZ:
            if (length <= left.size()) {
                // The conversion ends at the first NUL, so no terminator remains.
                const std::string text = utf16le_to_utf8(left.data(), length / 2);
                dr.skip(length);
                out.text("Data", text);
            }
            break;
        case REGT_MULTI_SZ:
            if (length <= left.size()) {
                const std::string text = join_multi_sz(left, length / 2, multi_sz_entry_limit);
                dr.skip(length);
                out.text("Data", text);
            }
            break;
        case REGT_BINARY: {
            // Binary data is clamped to the bytes present and written as lowercase hex without
            // separators, so bytes 0A FF give "0aff".
            const int64_t n = std::min<int64_t>(length, left.size());
            if (n < 1) break;
            static const char digits[] = "0123456789abcdef";
            std::string hex;
            hex.reserve(static_cast<size_t>(2 * n));
            for (int64_t i = 0; i < n; ++i) {
                const uint8_t b = left.data()[i];
                hex.push_back(digits[b >> 4]);
                hex.push_back(digits[b & 0xF]);
            }
            dr.skip(n);
            out.text("Data", hex);
            break;
        }
        default:  // REG_NONE, big-endian DWORD, links and resource lists are not shown
            break;
    }
}

void decode_registry_detail(ByteView detail, uint16_t operation, ByteView extra, int extra_avail, DetailSink& out) {
    // x_avail becomes -1 whenever the region is empty, whatever the caller passed.
    const RegDetailCtx c{detail, extra, extra.empty() ? -1 : extra_avail,
                         pml_string_size(detail.u16(REG_PATH_SIZE, "registry detail: path size")), operation};
    switch (operation) {
        case REG_OP_OPEN_KEY:
        case REG_OP_CREATE_KEY: handle_reg_open_create(c, out); break;
        case REG_OP_QUERY_KEY:
        case REG_OP_ENUM_KEY: handle_reg_query_enum_key(c, out); break;
        case REG_OP_SET_VALUE: handle_reg_set_value(c, out); break;
        case REG_OP_QUERY_VALUE:
        case REG_OP_ENUM_VALUE: handle_reg_query_enum_value(c, out); break;
        case REG_OP_SET_INFO_KEY: handle_reg_set_info_key(c, out); break;
        case REG_OP_LOAD_KEY: add_second_text(c, out, "Hive Path"); break;
        case REG_OP_RENAME_KEY: add_second_text(c, out, "New Name"); break;
        default: break;
    }
}

// A null pointer is read as an empty view and its size is ignored.
std::string extract_registry_detail_json(const uint8_t* detail, int detail_size, uint16_t operation,
                                         const uint8_t* extra, int extra_size, int buf_avail) {
    JsonBuilder jb;
    decode_registry_detail(ByteView(detail, detail ? detail_size : 0), operation,
                           ByteView(extra, extra ? extra_size : 0), buf_avail, jb);
    return jb.build();
}

}  // namespace vantrel
