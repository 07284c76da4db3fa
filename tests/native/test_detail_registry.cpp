// Registry event details: records are built byte by byte here and decoded
// from buffers of exactly their size.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pml_detail.h"
#include "pml_detail_registry.h"
#include "test_bytes.h"

using namespace vantrel;

namespace {

constexpr uint16_t OPEN_KEY = 0, CREATE_KEY = 1, QUERY_KEY = 3, SET_VALUE = 4, QUERY_VALUE = 5,
                   ENUM_VALUE = 6, ENUM_KEY = 7, SET_INFO_KEY = 8, LOAD_KEY = 12, RENAME_KEY = 14;
constexpr uint32_t T_SZ = 1, T_EXPAND_SZ = 2, T_BINARY = 3, T_DWORD = 4, T_MULTI_SZ = 7, T_QWORD = 11;

// A registry detail record: key path size word, second size word, the
// operation's fields, the key path, then whatever follows it.
Bytes record(const Bytes& fields, const std::u16string& path = u"HKLM\\Software", const Bytes& tail = {},
             uint16_t second_word = 0) {
    return Bytes().u16(uint16_t(path.size())).u16(second_word).raw(fields).wide(path).raw(tail);
}

Bytes record_ascii_path(const Bytes& fields, const std::string& path, const Bytes& tail = {}) {
    return Bytes().u16(uint16_t(0x8000 | path.size())).u16(0).raw(fields).ascii(path).raw(tail);
}

Bytes set_value_fields(uint32_t type, uint32_t length, uint16_t copied) {
    return Bytes().u32(type).u32(length).u16(copied).u16(0);
}
Bytes query_fields(uint32_t length, uint32_t cls) { return Bytes().u32(length).u32(cls); }
Bytes enum_fields(uint32_t length, uint32_t index, uint32_t cls) {
    return Bytes().u32(length).u32(index).u32(cls);
}
Bytes set_info_fields(uint32_t cls, uint16_t length) {
    return Bytes().u32(cls).u32(0).u16(length).u16(0);
}

// Basic or partial key value information.
Bytes partial_value(uint32_t type, const Bytes& data, uint32_t data_length, size_t pad = 0) {
    return Bytes().u32(0).u32(type).u32(data_length).raw(data).zeros(pad);
}
Bytes partial_value(uint32_t type, const Bytes& data) {
    return partial_value(type, data, uint32_t(data.size()));
}

// Full key value information with the data right after the name.
Bytes full_value(uint32_t type, const std::u16string& name, const Bytes& data, const Bytes& after = {}) {
    const uint32_t offset = uint32_t(20 + 2 * name.size());
    return Bytes()
        .u32(0).u32(type).u32(offset).u32(uint32_t(data.size())).u32(uint32_t(2 * name.size()))
        .wide(name).raw(data).raw(after);
}

std::string hex_of(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) s += {digits[x >> 4], digits[x & 15]};
    return s;
}

Bytes counting_bytes(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
    return b;
}

// Decodes with the detail and the file tail in buffers of exactly their
// size. The extra region is the first region_size bytes of `file` (all of
// them when -1); buf_avail defaults to the whole of `file`.
std::string decode(uint16_t op, const Bytes& detail, const Bytes& file = {}, int region_size = -1,
                   int buf_avail = -2) {
    const ExactBytes d(detail), f(file);
    if (file.empty()) return extract_registry_detail_json(d.data(), d.size(), op, nullptr, 0, -1);
    return extract_registry_detail_json(d.data(), d.size(), op, f.data(),
                                        region_size < 0 ? int(file.size()) : region_size,
                                        buf_avail == -2 ? int(file.size()) : buf_avail);
}

struct Case {
    const char* name;
    uint16_t op;
    Bytes detail;
    Bytes extra;
    std::string expected;
    int region_size = -1;
    int buf_avail = -2;
};

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.op, c.detail, c.extra, c.region_size, c.buf_avail), c.expected) << c.name;
}

std::vector<Case> open_create_cases() {
    return {
        {"maximum allowed with granted access", OPEN_KEY, record(Bytes().u32(0x2000000)),
         Bytes().u32(0x20019).u32(2),
         R"({"Desired Access": "Maximum Allowed", "Granted Access": "Read", "Disposition": "REG_OPENED_EXISTING_KEY"})"},
        {"four-byte region holds the disposition", CREATE_KEY, record(Bytes().u32(0x20019)),
         Bytes().u32(1), R"({"Desired Access": "Read", "Disposition": "REG_CREATED_NEW_KEY"})"},
        {"granted shown only for maximum allowed", CREATE_KEY, record(Bytes().u32(0x20019)),
         Bytes().u32(0xF003F).u32(1), R"({"Desired Access": "Read", "Disposition": "REG_CREATED_NEW_KEY"})"},
        {"granted equal to desired, unnamed disposition", OPEN_KEY, record(Bytes().u32(0x2000000)),
         Bytes().u32(0x2000000).u32(3), R"({"Desired Access": "Maximum Allowed"})"},
        {"no region", OPEN_KEY, record(Bytes().u32(0xF003F)), {}, R"({"Desired Access": "All Access"})"},
        {"three-byte region is ignored", OPEN_KEY, record(Bytes().u32(0x1)), Bytes().u8(1).u8(0).u8(0),
         R"({"Desired Access": "Query Value"})"},
        {"detail too short for the desired access", OPEN_KEY, Bytes().u16(0).u16(0), {},
         R"({"Desired Access": "None 0x0"})"},
    };
}

std::vector<Case> query_enum_key_cases() {
    const Bytes name3 = Bytes().u32(8).wide(u"Soft");
    return {
        {"query class above 9", QUERY_KEY, record(query_fields(100, 12)), {}, "{}"},
        {"query without region", QUERY_KEY, record(query_fields(100, 0)), {},
         R"({"Query": "Basic", "Length": "100"})"},
        {"query class field missing reads basic", QUERY_KEY, Bytes().u16(0).u16(0).u32(100), {},
         R"({"Query": "Basic", "Length": "100"})"},
        {"query class 8 without region", QUERY_KEY, record(query_fields(100, 8)), {}, R"({"Query": "Trust"})"},
        {"basic name", QUERY_KEY, record(query_fields(100, 0)), Bytes().zeros(12).u32(6).wide(u"Run"),
         R"({"Query": "Basic", "Name": "Run"})"},
        {"node name", QUERY_KEY, record(query_fields(100, 1)), Bytes().zeros(20).u32(4).wide(u"ab"),
         R"({"Query": "Node", "Name": "ab"})"},
        {"name record", QUERY_KEY, record(query_fields(100, 3)), name3, R"({"Query": "Name", "Name": "Soft"})"},
        {"name longer than the region", QUERY_KEY, record(query_fields(100, 3)),
         Bytes().u32(10).wide(u"Soft"), R"({"Query": "Name"})"},
        {"name length 0", QUERY_KEY, record(query_fields(100, 3)), Bytes().u32(0).wide(u"Soft"),
         R"({"Query": "Name"})"},
        {"full counts", QUERY_KEY, record(query_fields(100, 2)), Bytes().zeros(20).u32(3).zeros(8).u32(5),
         R"({"Query": "Full", "SubKeys": 3, "Values": 5})"},
        {"full without the values field", QUERY_KEY, record(query_fields(100, 2)),
         Bytes().zeros(20).u32(3).zeros(4), R"({"Query": "Full", "SubKeys": 3, "Values": 0})"},
        {"full region too short", QUERY_KEY, record(query_fields(100, 2)), Bytes().fill(27, 1),
         R"({"Query": "Full"})"},
        {"cached counts", QUERY_KEY, record(query_fields(100, 4)), Bytes().zeros(12).u32(2).zeros(4).u32(9),
         R"({"Query": "Cached", "SubKeys": 2, "Values": 9})"},
        {"flags", QUERY_KEY, record(query_fields(100, 5)), Bytes().u32(0x1F),
         R"({"Query": "Flags", "UserFlags": "0x1f"})"},
        {"handle tags from a short region", QUERY_KEY, record(query_fields(100, 7)), Bytes().u16(5),
         R"({"Query": "HandleTags", "HandleTags": "0x0"})"},
        {"virtualization shows nothing more", QUERY_KEY, record(query_fields(100, 6)), Bytes().u32(1),
         R"({"Query": "Virtualization"})"},
        {"enum without region", ENUM_KEY, record(enum_fields(64, 3, 0)), {},
         R"({"Index": "3", "Length": "64"})"},
        {"enum name", ENUM_KEY, record(enum_fields(64, 3, 3)), name3, R"({"Index": "3", "Name": "Soft"})"},
        {"enum other class with region", ENUM_KEY, record(enum_fields(64, 3, 2)), Bytes().zeros(40),
         R"({"Index": "3", "Length": "64"})"},
    };
}

std::vector<Case> set_value_cases() {
    return {
        {"dword after the path", SET_VALUE, record(set_value_fields(T_DWORD, 4, 4), u"HKLM\\X", Bytes().u32(5)),
         {}, R"({"Type": "REG_DWORD", "Length": "4", "Data": 5})"},
        {"dword after an ascii path", SET_VALUE,
         record_ascii_path(set_value_fields(T_DWORD, 4, 4), "HKCU\\Y", Bytes().u32(9)), {},
         R"({"Type": "REG_DWORD", "Length": "4", "Data": 9})"},
        {"region wins over the detail", SET_VALUE, record(set_value_fields(T_DWORD, 4, 4), u"K", Bytes().u32(5)),
         Bytes().u32(7), R"({"Type": "REG_DWORD", "Length": "4", "Data": 7})"},
        {"unknown type", SET_VALUE, record(set_value_fields(77, 4, 4), u"K", Bytes().u32(5)), {},
         R"({"Type": "<Unknown: 77>", "Length": "4", "Data": ""})"},
        {"unknown type without data", SET_VALUE, record(set_value_fields(77, 0, 0)), {},
         R"({"Type": "<Unknown: 77>", "Length": "0"})"},
        {"qword is not shown", SET_VALUE, record(set_value_fields(T_QWORD, 8, 8), u"K", Bytes().u64(1)), {},
         R"({"Type": "REG_QWORD", "Length": "8", "Data": ""})"},
        {"string", SET_VALUE, record(set_value_fields(T_SZ, 8, 8), u"K", Bytes().wide(u"abc").u16(0)), {},
         R"({"Type": "REG_SZ", "Length": "8", "Data": "abc"})"},
        {"binary cut to the captured bytes", SET_VALUE,
         record(set_value_fields(T_BINARY, 300, 2), u"K", {0x0A, 0xFF, 0x01}), {},
         R"({"Type": "REG_BINARY", "Length": "300", "Data": "0aff"})"},
        {"nothing captured", SET_VALUE, record(set_value_fields(T_BINARY, 300, 0), u"K", {0x0A}), {},
         R"({"Type": "REG_BINARY", "Length": "300", "Data": ""})"},
        {"no byte after the path", SET_VALUE, record(set_value_fields(T_SZ, 8, 8)), {},
         R"({"Type": "REG_SZ", "Length": "8", "Data": ""})"},
        {"REG_NONE data is not shown", SET_VALUE, record(set_value_fields(0, 2, 2), u"K", {1, 2}), {},
         R"({"Type": "REG_NONE", "Length": "2"})"},
    };
}

std::vector<Case> partial_value_cases() {
    const Bytes bin300 = counting_bytes(300);
    const Bytes first200(bin300.begin(), bin300.begin() + 200);
    const Bytes x99 = Bytes().wide(std::u16string(99, u'x')).u16(0);
    const Bytes bin193 = counting_bytes(193), bin192 = counting_bytes(192);
    return {
        {"query without region", QUERY_VALUE, record(query_fields(144, 2)), {}, R"({"Length": "144"})"},
        {"enum without region", ENUM_VALUE, record(enum_fields(144, 7, 2)), {},
         R"({"Index": "7", "Length": "144"})"},
        {"query with a region under 12 bytes", QUERY_VALUE, record(query_fields(144, 2)), Bytes().zeros(11), "{}"},
        {"enum with a region under 12 bytes", ENUM_VALUE, record(enum_fields(144, 7, 2)), Bytes().zeros(11),
         R"({"Index": "7"})"},
        {"partial dword", QUERY_VALUE, record(query_fields(144, 2)), partial_value(T_DWORD, Bytes().u32(5)),
         R"({"Type": "REG_DWORD", "Length": "4", "Data": 5})"},
        {"300-byte binary, 400-byte region", QUERY_VALUE, record(query_fields(144, 2)),
         partial_value(T_BINARY, bin300, 300, 88), R"({"Type": "REG_BINARY", "Length": "300", "Data": ""})"},
        {"300-byte binary, 212-byte region", QUERY_VALUE, record(query_fields(144, 2)),
         partial_value(T_BINARY, first200, 300),
         R"({"Type": "REG_BINARY", "Length": "300", "Data": ")" + hex_of(first200) + R"("})"},
        {"193 bytes filling the region", QUERY_VALUE, record(query_fields(144, 2)),
         partial_value(T_BINARY, bin193), R"({"Type": "REG_BINARY", "Length": "193", "Data": ")" +
                                               hex_of(bin193) + R"("})"},
        {"192 bytes with spare bytes", QUERY_VALUE, record(query_fields(144, 2)),
         partial_value(T_BINARY, bin192, 192, 10), R"({"Type": "REG_BINARY", "Length": "192", "Data": ")" +
                                                       hex_of(bin192) + R"("})"},
        {"193 bytes with a spare byte", QUERY_VALUE, record(query_fields(144, 2)),
         partial_value(T_BINARY, bin193, 193, 1), R"({"Type": "REG_BINARY", "Length": "193", "Data": ""})"},
        {"long multi-string is always shown", QUERY_VALUE, record(query_fields(144, 2)),
         partial_value(T_MULTI_SZ, x99, 200, 100),
         R"({"Type": "REG_MULTI_SZ", "Length": "200", "Data": ")" + std::string(99, 'x') + R"("})"},
        {"enum basic stops after the type", ENUM_VALUE, record(enum_fields(144, 7, 0)),
         partial_value(T_SZ, Bytes().wide(u"ab").u16(0)), R"({"Index": "7", "Type": "REG_SZ"})"},
        {"enum partial string", ENUM_VALUE, record(enum_fields(144, 7, 2)),
         partial_value(T_SZ, Bytes().wide(u"ab").u16(0)),
         R"({"Index": "7", "Type": "REG_SZ", "Length": "6", "Data": "ab"})"},
        {"unknown type without data", QUERY_VALUE, record(query_fields(144, 2)), partial_value(77, {}),
         R"({"Type": "<Unknown: 77>", "Length": "0"})"},
        {"unknown type with data", QUERY_VALUE, record(query_fields(144, 2)), partial_value(77, {1, 2}),
         R"({"Type": "<Unknown: 77>", "Length": "2", "Data": ""})"},
    };
}

std::string full_json(const std::string& name_pair, const char* type, size_t length, const std::string& data) {
    return "{" + name_pair + "\"Type\": \"" + type + "\", \"Length\": \"" + std::to_string(length) +
           "\", \"Data\": \"" + data + "\"}";
}

std::vector<Case> full_value_cases() {
    const Bytes multi_long = Bytes().wide(u"a").u16(0).wide(std::u16string(49, u'L')).u16(0)
                               .wide(u"b").u16(0).u16(0);
    const Bytes multi_48 = Bytes().wide(u"a").u16(0).wide(std::u16string(48, u'L')).u16(0)
                             .wide(u"b").u16(0).u16(0);
    const Bytes multi_a = Bytes().wide(u"a").u16(0).u16(0);
    Bytes a37;
    std::string a37_text = "a";
    for (int i = 0; i < 37; ++i) a37.wide(u"a").u16(0);
    for (int i = 1; i < 37; ++i) a37_text += ", a";
    const Bytes multi_a37 = a37.u16(0);
    const Bytes e49 = Bytes().wide(std::u16string(49, u'e')).u16(0);
    const Bytes ab = Bytes().wide(u"ab").u16(0);
    // 47 binary bytes (estimate 141): with a 5-character name the listing
    // line is 200 characters, with a 6-character name 201.
    const Bytes bin47 = counting_bytes(47), bin200 = counting_bytes(200);
    // Data at offset 28, two bytes inside the 30-byte region and two beyond it.
    const Bytes beyond = Bytes().u32(0).u32(T_BINARY).u32(28).u32(4).u32(0).zeros(8).raw({0xDE, 0xAD, 0xBE, 0xEF});
    const std::string names80(80, 'n');
    return {
        {"query dword", QUERY_VALUE, record(query_fields(0, 1)), full_value(T_DWORD, u"Val", Bytes().u32(5)),
         R"({"Type": "REG_DWORD", "Length": "4", "Data": 5})"},
        {"enum string with name", ENUM_VALUE, record(enum_fields(0, 2, 1)),
         full_value(T_SZ, u"Path", Bytes().wide(u"C:\\x").u16(0)),
         R"({"Index": "2", "Name": "Path", "Type": "REG_SZ", "Length": "10", "Data": "C:\\x"})"},
        {"multi-string with an 81-character name", ENUM_VALUE, record(enum_fields(0, 0, 1)),
         full_value(T_MULTI_SZ, std::u16string(81, u'n'), multi_a),
         full_json(R"("Index": "0", "Name": "", )", "REG_MULTI_SZ", 6, "a")},
        {"multi-string with an 80-character name", ENUM_VALUE, record(enum_fields(0, 0, 1)),
         full_value(T_MULTI_SZ, std::u16string(80, u'n'), multi_a),
         full_json(R"("Index": "0", "Name": ")" + names80 + "\", ", "REG_MULTI_SZ", 6, "a")},
        {"enum multi-string hides entries over 48 characters", ENUM_VALUE, record(enum_fields(0, 0, 1)),
         full_value(T_MULTI_SZ, u"M", multi_long),
         full_json(R"("Index": "0", "Name": "M", )", "REG_MULTI_SZ", 110, "a, , b")},
        {"enum multi-string shows 48 characters", ENUM_VALUE, record(enum_fields(0, 0, 1)),
         full_value(T_MULTI_SZ, u"M", multi_48),
         full_json(R"("Index": "0", "Name": "M", )", "REG_MULTI_SZ", 108, "a, " + std::string(48, 'L') + ", b")},
        {"enum multi-string over 128 bytes not ending the region", ENUM_VALUE, record(enum_fields(0, 0, 1)),
         full_value(T_MULTI_SZ, u"M", multi_a37, Bytes(10)),
         full_json(R"("Index": "0", "Name": "M", )", "REG_MULTI_SZ", 150, a37_text)},
        {"query multi-string shows long entries", QUERY_VALUE, record(query_fields(0, 1)),
         full_value(T_MULTI_SZ, u"M", multi_long),
         full_json("", "REG_MULTI_SZ", 110, "a, " + std::string(49, 'L') + ", b")},
        {"name emptied when the line passes 200", ENUM_VALUE, record(enum_fields(0, 0, 1)),
         full_value(T_BINARY, u"Name12", bin47),
         full_json(R"("Index": "0", "Name": "", )", "REG_BINARY", 47, hex_of(bin47))},
        {"name kept at 200", ENUM_VALUE, record(enum_fields(0, 0, 1)), full_value(T_BINARY, u"Name1", bin47),
         full_json(R"("Index": "0", "Name": "Name1", )", "REG_BINARY", 47, hex_of(bin47))},
        {"data beyond the region within the file", QUERY_VALUE, record(query_fields(0, 1)), beyond,
         full_json("", "REG_BINARY", 4, "deadbeef"), 30, 32},
        {"file end bounds the data", QUERY_VALUE, record(query_fields(0, 1)), beyond,
         full_json("", "REG_BINARY", 4, "deadbe"), 30, 31},
        {"no file size: region end bounds the data", QUERY_VALUE, record(query_fields(0, 1)), beyond,
         full_json("", "REG_BINARY", 4, "dead"), 30, -1},
        {"larger value not ending the region", QUERY_VALUE, record(query_fields(0, 1)),
         full_value(T_BINARY, u"", counting_bytes(200), Bytes(10)), full_json("", "REG_BINARY", 200, "")},
        {"large value ending the region, cut to the region size less 24", QUERY_VALUE,
         record(query_fields(0, 1)), full_value(T_BINARY, u"", bin200),
         full_json("", "REG_BINARY", 200, hex_of(Bytes(bin200.begin(), bin200.begin() + 196)))},
        {"expand string cut off by 0xFFFF", QUERY_VALUE, record(query_fields(0, 1)),
         full_value(T_EXPAND_SZ, u"", ab, {0xFF, 0xFF}), full_json("", "REG_EXPAND_SZ", 6, "")},
        {"expand string followed by zeros", QUERY_VALUE, record(query_fields(0, 1)),
         full_value(T_EXPAND_SZ, u"", ab, {0, 0}), full_json("", "REG_EXPAND_SZ", 6, "ab")},
        {"enum expand string over 80 in the default hive", ENUM_VALUE,
         record(enum_fields(0, 0, 1), u"HKU\\.DEFAULT\\Env"), full_value(T_EXPAND_SZ, u"E", e49, Bytes(10)),
         full_json(R"("Index": "0", "Name": "E", )", "REG_EXPAND_SZ", 100, "")},
        {"enum expand string cut off by 0xFFFF", ENUM_VALUE, record(enum_fields(0, 0, 1)),
         full_value(T_EXPAND_SZ, u"E", ab, {0xFF, 0xFF}),
         full_json(R"("Index": "0", "Name": "E", )", "REG_EXPAND_SZ", 6, "")},
        {"enum expand string up to 128 elsewhere", ENUM_VALUE, record(enum_fields(0, 0, 1), u"HKCU\\Env"),
         full_value(T_EXPAND_SZ, u"E", e49, Bytes(10)),
         full_json(R"("Index": "0", "Name": "E", )", "REG_EXPAND_SZ", 100, std::string(49, 'e'))},
        {"zero data length", QUERY_VALUE, record(query_fields(0, 1)), full_value(T_SZ, u"V", {}, Bytes(8)),
         full_json("", "REG_SZ", 0, "")},
        {"data offset past the region", QUERY_VALUE, record(query_fields(0, 1)),
         Bytes().u32(0).u32(T_DWORD).u32(40).u32(4).u32(0).zeros(8), full_json("", "REG_DWORD", 4, "")},
        {"query region under 20 bytes", QUERY_VALUE, record(query_fields(0, 1)), Bytes().zeros(19), "{}"},
        {"enum region under 20 bytes", ENUM_VALUE, record(enum_fields(0, 4, 1)), Bytes().zeros(19),
         R"({"Index": "4"})"},
    };
}

std::vector<Case> set_info_load_rename_cases() {
    return {
        {"unknown set information class", SET_INFO_KEY, record(set_info_fields(3, 8), u"K", Bytes(8, 1)), {},
         R"({"KeySetInformationClass": "<Unknown>", "Length": 8})"},
        {"write time after the path", SET_INFO_KEY,
         record(set_info_fields(0, 8), u"K", Bytes().u64(132000000000000000ull)), {},
         R"({"KeySetInformationClass": "KeyWriteTimeInformation", "Length": 8, "LastWriteTime": 132000000000000000})"},
        {"wow64 flags from the region", SET_INFO_KEY, record(set_info_fields(1, 4)), Bytes().u32(1),
         R"({"KeySetInformationClass": "KeyWow64FlagsInformation", "Length": 4, "Wow64Flags": 1})"},
        {"handle tags", SET_INFO_KEY, record(set_info_fields(5, 4)), Bytes().u32(0x200),
         R"({"KeySetInformationClass": "KeySetHandleTagsInformation", "Length": 4, "HandleTags": 512})"},
        {"write time from a 4-byte region", SET_INFO_KEY, record(set_info_fields(0, 8)), Bytes().u32(9),
         R"({"KeySetInformationClass": "KeyWriteTimeInformation", "Length": 8, "LastWriteTime": 0})"},
        {"length 0", SET_INFO_KEY, record(set_info_fields(0, 0)), Bytes().u64(5),
         R"({"KeySetInformationClass": "KeyWriteTimeInformation", "Length": 0})"},
        {"no data anywhere", SET_INFO_KEY, record(set_info_fields(1, 4)), {},
         R"({"KeySetInformationClass": "KeyWow64FlagsInformation", "Length": 4})"},
        {"hive path count 0", LOAD_KEY, record(Bytes(), u"HKLM\\Temp", Bytes().ascii("C:\\h.dat")), {}, "{}"},
        {"ascii hive path", LOAD_KEY, record(Bytes(), u"HKLM\\Temp", Bytes().ascii("C:\\h.dat"), 0x8000 | 8), {},
         R"({"Hive Path": "C:\\h.dat"})"},
        {"utf-16 new name", RENAME_KEY, record(Bytes(), u"HKCU\\Old", Bytes().wide(u"New\u00e9"), 4), {},
         "{\"New Name\": \"New\xC3\xA9\"}"},
        {"new name running past the detail", RENAME_KEY, record(Bytes(), u"HKCU\\Old", Bytes().wide(u"New"), 4),
         {}, "{}"},
        {"detail under 4 bytes", LOAD_KEY, Bytes().u16(0).u8(8), {}, "{}"},
    };
}

TEST(RegDetail, OpenCreate) { run_cases(open_create_cases()); }
TEST(RegDetail, QueryEnumKey) { run_cases(query_enum_key_cases()); }
TEST(RegDetail, SetValue) { run_cases(set_value_cases()); }
TEST(RegDetail, QueryEnumValuePartial) { run_cases(partial_value_cases()); }
TEST(RegDetail, QueryEnumValueFull) { run_cases(full_value_cases()); }
TEST(RegDetail, SetInfoLoadRename) { run_cases(set_info_load_rename_cases()); }

TEST(RegDetail, OperationsWithoutDetailGiveEmptyObject) {
    const Bytes detail = record(Bytes().u32(0x20019).u32(1).u32(2), u"HKLM\\K", Bytes(8, 1));
    for (uint16_t op : {2, 9, 10, 11, 13, 15, 16, 17, 18, 19, 20, 0xFFFF})
        EXPECT_EQ(decode(op, detail, Bytes().u32(1).u32(2)), "{}") << op;
}

// Every prefix of every record above, and of its region, decodes to some
// object without reading outside the buffers (run under the sanitizers).
TEST(RegDetail, TruncatedRecordsStayInBounds) {
    std::vector<Case> all;
    for (auto cases : {open_create_cases(), query_enum_key_cases(), set_value_cases(), partial_value_cases(),
                       full_value_cases(), set_info_load_rename_cases()})
        all.insert(all.end(), cases.begin(), cases.end());
    for (const Case& c : all) {
        for (size_t n = 0; n <= c.detail.size(); ++n) {
            const std::string out = decode(c.op, cut(c.detail, n), c.extra, c.region_size, c.buf_avail);
            ASSERT_TRUE(out.size() >= 2 && out.front() == '{' && out.back() == '}') << c.name << " " << n;
        }
        for (size_t n = 1; n <= c.extra.size(); ++n) {
            const std::string out = decode(c.op, c.detail, cut(c.extra, n));
            ASSERT_TRUE(out.size() >= 2 && out.front() == '{' && out.back() == '}') << c.name << " " << n;
        }
    }
}

TEST(RegAccessMask, Texts) {
    const struct { uint32_t mask; const char* text; } cases[] = {
        {0x20019, "Read"},
        {0x80000000, "Read"},
        {0x40000000, "Write"},
        {0x10000000, "All Access"},
        {0xC0000000, "Read/Write"},
        {0xF003F, "All Access"},
        {0x2001F, "Read/Write"},
        {0x2000000, "Maximum Allowed"},
        {0x20019 | 0x2000000, "Read, Maximum Allowed"},
        {0x3, "Query Value, Set Value"},
        {0x300, "WOW64_Res"},
        {0x100, "WOW64_64Key"},
        {0x1F0000, "Delete, Read Control, Write DAC, Write Owner, Synchronize"},
        {0x1000000, "Access System Security"},
        {0, "None 0x0"},
        {0x4000000, "None 0x4000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(get_reg_access_mask_string(c.mask), c.text) << std::hex << c.mask;
}

TEST(RegNames, Tables) {
    const char* types[] = {"REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD",
                           "REG_DWORD_BIG_ENDIAN", "REG_LINK", "REG_MULTI_SZ", "REG_RESOURCE_LIST",
                           "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD"};
    for (uint32_t i = 0; i < 12; ++i) EXPECT_STREQ(reg_type_name(i), types[i]);
    EXPECT_EQ(reg_type_name(12), nullptr);
    EXPECT_EQ(format_reg_type_str(reg_type_name(1), 1), "REG_SZ");
    EXPECT_EQ(format_reg_type_str(nullptr, 4294967295u), "<Unknown: 4294967295>");

    const char* classes[] = {"Basic", "Flags", "HandleTags", "Layer"};
    const uint32_t class_codes[] = {0, 5, 7, 9};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(reg_key_info_class_name(class_codes[i]), classes[i]);
    EXPECT_EQ(reg_key_info_class_name(10), nullptr);

    EXPECT_EQ(reg_disposition_name(0), nullptr);
    EXPECT_STREQ(reg_disposition_name(2), "REG_OPENED_EXISTING_KEY");
    EXPECT_EQ(reg_disposition_name(3), nullptr);
    EXPECT_STREQ(reg_set_info_class_name(5), "KeySetHandleTagsInformation");
    for (uint32_t c : {2u, 3u, 4u, 6u}) EXPECT_EQ(reg_set_info_class_name(c), nullptr) << c;
}

TEST(RegData, ValueTypes) {
    const Bytes ab_multi = Bytes().wide(u"a").u16(0).wide(u"b").u16(0).u16(0);
    const Bytes gap_multi = Bytes().wide(u"a").u16(0).u16(0).wide(u"b").u16(0).u16(0);
    const Bytes long_multi = Bytes().wide(u"a").u16(0).wide(u"ccc").u16(0).wide(u"b").u16(0).u16(0);
    const Bytes long_first = Bytes().wide(u"ccc").u16(0).wide(u"b").u16(0);
    const struct {
        const char* name;
        uint32_t type;
        Bytes bytes;
        uint32_t length;
        int limit;
        std::string expected;
        int pos_after;
    } cases[] = {
        {"type above 11", 12, {1, 2}, 2, 100, R"({"Data": ""})", 0},
        {"length 0", T_SZ, {0x61, 0}, 0, 100, "{}", 0},
        {"dword", T_DWORD, Bytes().u32(5), 4, 100, R"({"Data": 5})", 4},
        {"dword largest", T_DWORD, Bytes().u32(0xFFFFFFFF), 4, 100, R"({"Data": 4294967295})", 4},
        {"dword shorter than 4", T_DWORD, Bytes().u32(5), 3, 100, "{}", 0},
        {"dword bytes missing read 0", T_DWORD, {5, 0}, 4, 100, R"({"Data": 0})", 0},
        {"qword", T_QWORD, Bytes().u64(1), 8, 100, R"({"Data": ""})", 0},
        {"qword shorter than 8", T_QWORD, Bytes().u64(1), 4, 100, "{}", 0},
        {"string", T_SZ, Bytes().wide(u"ab").u16(0), 6, 100, R"({"Data": "ab"})", 6},
        {"expand string with escapes", T_EXPAND_SZ, Bytes().wide(u"%x%\"\t"), 10, 100,
         R"({"Data": "%x%\"\t"})", 10},
        {"string longer than the bytes", T_SZ, Bytes().wide(u"ab").u16(0), 8, 100, "{}", 0},
        {"multi-string", T_MULTI_SZ, ab_multi, 10, 100, R"({"Data": "a, b"})", 10},
        {"multi-string empty entry", T_MULTI_SZ, gap_multi, 12, 100, R"({"Data": "a, , b"})", 12},
        {"multi-string entry over the limit", T_MULTI_SZ, long_multi, 18, 2, R"({"Data": "a, , b"})", 18},
        {"multi-string first entry over the limit", T_MULTI_SZ, long_first, 12, 2, R"({"Data": "b"})", 12},
        {"multi-string without the final NUL", T_MULTI_SZ, Bytes().wide(u"a").u16(0).wide(u"bc"), 8, 100,
         R"({"Data": "a, bc"})", 8},
        {"multi-string of NULs", T_MULTI_SZ, Bytes().u16(0).u16(0), 4, 100, R"({"Data": ""})", 4},
        {"multi-string non-ASCII", T_MULTI_SZ, Bytes().wide(u"\u00e9").u16(0).wide(u"\u20ac").u16(0), 8, 100,
         "{\"Data\": \"\xC3\xA9, \xE2\x82\xAC\"}", 8},
        {"multi-string longer than the bytes", T_MULTI_SZ, ab_multi, 12, 100, "{}", 0},
        {"binary", T_BINARY, {0x0A, 0xFF}, 2, 100, R"({"Data": "0aff"})", 2},
        {"binary longer than the bytes", T_BINARY, {0x0A, 0xFF}, 5, 100, R"({"Data": "0aff"})", 2},
        {"binary without bytes", T_BINARY, {}, 5, 100, "{}", 0},
        {"REG_NONE", 0, {1, 2, 3, 4}, 4, 100, "{}", 0},
        {"big-endian dword", 5, Bytes().u32(5), 4, 100, "{}", 0},
        {"link", 6, {1, 2}, 2, 100, "{}", 0},
        {"resource list", 8, {1, 2}, 2, 100, "{}", 0},
    };
    for (const auto& c : cases) {
        const ExactBytes buf(c.bytes);
        DetailReader dr(buf.data(), buf.size());
        JsonBuilder jb;
        read_reg_data(dr, jb, c.type, c.length, c.limit);
        EXPECT_EQ(jb.build(), c.expected) << c.name;
        EXPECT_EQ(dr.pos, c.pos_after) << c.name;
    }
}

}  // namespace
