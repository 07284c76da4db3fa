// Registry event details: the handler cases of tests/data/detail_cases.json
// (shared with the Python suite), decoded from buffers of exactly their size,
// and the value, access and name rules on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "pml_detail.h"
#include "pml_detail_registry.h"
#include "test_bytes.h"
#include "test_detail_cases.h"

using namespace vantrel;

namespace {

// Value-type codes used below, at positions 1, 2, 3, 4, 7 and 11 of the name table checked in
// RegNames.
constexpr uint32_t T_SZ = 1, T_EXPAND_SZ = 2, T_BINARY = 3, T_DWORD = 4, T_MULTI_SZ = 7, T_QWORD = 11;

// Decodes with the detail and the extra region in buffers of exactly their
// size. The region is the first region_size bytes of `file` (all of them
// when -1); buf_avail defaults to the whole of `file`.
std::string decode(uint16_t op, const Bytes& detail, const Bytes& file = {}, int region_size = -1, int buf_avail = -2) {
    const ExactBytes d(detail), f(file);
    // An empty file means no region: a null pointer, size 0 and -1 for the available bytes.
    if (file.empty()) return extract_registry_detail_json(d.data(), d.size(), op, nullptr, 0, -1);
    // region_size -1 stands for the whole file. buf_avail defaults through -2, since -1 is the
    // value passed when there is no file.
    return extract_registry_detail_json(d.data(), d.size(), op, f.data(),
                                        region_size < 0 ? int(file.size()) : region_size,
                                        buf_avail == -2 ? int(file.size()) : buf_avail);
}

std::string decode(const DetailCase& c) {
    // Rows without extra bytes take the no-region path; otherwise the row's region size and
    // available byte count pass straight through.
    return decode(c.operation, c.detail(), c.has_extra ? c.extra() : Bytes{}, c.region_size, c.file_bytes);
}

// The groups of registry rows in tests/data/detail_cases.json, one test each.
const char* const GROUPS[] = {"OpenCreate",
                              "QueryEnumKey",
                              "SetValue",
                              "QueryEnumValuePartial",
                              "QueryEnumValueFull",
                              "SetInfoLoadRename",
                              "OperationsWithoutDetailGiveEmptyObject",
                              "Families",
                              "DamagedRecords"};

void run_group(const char* group) {
    const auto cases = detail_cases("registry", group);
    // A group name matching no table rows fails here instead of passing with nothing checked;
    // EXPECT_EQ lets one mismatch leave the rest of the group checked.
    ASSERT_FALSE(cases.empty()) << group;
    for (const DetailCase* c : cases) EXPECT_EQ(decode(*c), c->expected) << c->name;
}

TEST(RegDetail, EveryTableGroupIsRun) {
    // Together with run_group's non-empty check, this keeps GROUPS and the table in step: a row
    // under an unlisted group fails, so no row goes unrun.
    for (const DetailCase* c : detail_cases("registry"))
        EXPECT_NE(std::find_if(std::begin(GROUPS), std::end(GROUPS),
                               [&](const char* g) { return std::string(g) == c->group; }),
                  std::end(GROUPS))
            << c->group;
}

TEST(RegDetail, OpenCreate) { run_group("OpenCreate"); }
TEST(RegDetail, QueryEnumKey) { run_group("QueryEnumKey"); }
TEST(RegDetail, SetValue) { run_group("SetValue"); }
TEST(RegDetail, QueryEnumValuePartial) { run_group("QueryEnumValuePartial"); }
TEST(RegDetail, QueryEnumValueFull) { run_group("QueryEnumValueFull"); }
TEST(RegDetail, SetInfoLoadRename) { run_group("SetInfoLoadRename"); }
TEST(RegDetail, OperationsWithoutDetailGiveEmptyObject) { run_group("OperationsWithoutDetailGiveEmptyObject"); }
// The cases the Python suite also reads through whole captures.
TEST(RegDetail, Families) { run_group("Families"); }
TEST(RegDetail, DamagedRecords) { run_group("DamagedRecords"); }

// Every prefix of every record of the table, and of its region, decodes to
// some object without reading outside the buffers (run under the sanitizers).
TEST(RegDetail, TruncatedRecordsStayInBounds) {
    // Detail prefixes start at 0 bytes and use the full region with the row's sizes. Region
    // prefixes start at 1, because an empty file would take the no-region path, and their region
    // size follows the cut. Only the enclosing braces are checked.
    for (const DetailCase* c : detail_cases("registry")) {
        const Bytes detail = c->detail(), extra = c->has_extra ? c->extra() : Bytes{};
        for (size_t n = 0; n <= detail.size(); ++n) {
            const std::string out = decode(c->operation, cut(detail, n), extra, c->region_size, c->file_bytes);
            ASSERT_TRUE(out.size() >= 2 && out.front() == '{' && out.back() == '}') << c->name << " " << n;
        }
        for (size_t n = 1; n <= extra.size(); ++n) {
            const std::string out = decode(c->operation, detail, cut(extra, n));
            ASSERT_TRUE(out.size() >= 2 && out.front() == '{' && out.back() == '}') << c->name << " " << n;
        }
    }
}

// Some whole masks have their own text (0x20019, 0xF003F, 0x2001F), and the top generic bits give
// Read, Write, All Access or Read/Write. Maximum Allowed follows after a comma, and other bits are
// listed by name. A mask with no known bit prints None plus lowercase hex.
TEST(RegAccessMask, Texts) {
    const struct {
        uint32_t mask;
        const char* text;
    } cases[] = {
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
    // std::hex makes the failure label show the mask in hex.
    for (const auto& c : cases) EXPECT_EQ(get_reg_access_mask_string(c.mask), c.text) << std::hex << c.mask;
}

// The type table names codes 0 to 11 and gives nullptr above them; format_reg_type_str turns a
// null name into <Unknown: n>, with n in unsigned decimal.
TEST(RegNames, Tables) {
    const char* types[] = {"REG_NONE",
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
                           "REG_QWORD"};
    for (uint32_t i = 0; i < 12; ++i) EXPECT_STREQ(reg_type_name(i), types[i]);
    EXPECT_EQ(reg_type_name(12), nullptr);
    EXPECT_EQ(format_reg_type_str(reg_type_name(1), 1), "REG_SZ");
    EXPECT_EQ(format_reg_type_str(nullptr, 4294967295u), "<Unknown: 4294967295>");

    // Key info class names are sparse: codes 0, 5, 7 and 9 are named, and 10 is not.
    const char* classes[] = {"Basic", "Flags", "HandleTags", "Layer"};
    const uint32_t class_codes[] = {0, 5, 7, 9};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(reg_key_info_class_name(class_codes[i]), classes[i]);
    EXPECT_EQ(reg_key_info_class_name(10), nullptr);

    // Dispositions and set-info classes are sparse too: only the named codes return text, and
    // their neighbours return nullptr.
    EXPECT_EQ(reg_disposition_name(0), nullptr);
    EXPECT_STREQ(reg_disposition_name(2), "REG_OPENED_EXISTING_KEY");
    EXPECT_EQ(reg_disposition_name(3), nullptr);
    EXPECT_STREQ(reg_set_info_class_name(5), "KeySetHandleTagsInformation");
    for (uint32_t c : {2u, 3u, 4u, 6u}) EXPECT_EQ(reg_set_info_class_name(c), nullptr) << c;
}

// read_reg_data takes the type, the declared byte length and a per-entry limit. pos_after shows
// the reader advances only by what a value consumed: it stays at 0 when nothing or a placeholder
// (empty text, DWORD 0) is written.
TEST(RegData, ValueTypes) {
    // "a", NUL, "b", NUL, NUL is 10 bytes; the gap variant adds an empty entry for 12.
    const Bytes ab_multi = Bytes().wide(u"a").u16(0).wide(u"b").u16(0).u16(0);
    const Bytes gap_multi = Bytes().wide(u"a").u16(0).u16(0).wide(u"b").u16(0).u16(0);
    // "ccc" is three units, over the limit of 2 used with these two.
    const Bytes long_multi = Bytes().wide(u"a").u16(0).wide(u"ccc").u16(0).wide(u"b").u16(0).u16(0);
    const Bytes long_first = Bytes().wide(u"ccc").u16(0).wide(u"b").u16(0);
    const struct {
        const char* name;
        uint32_t type;
        Bytes bytes;
        // Length is in bytes. A DWORD needs 4 and a QWORD 8, and a string or multi-string longer
        // than the buffer gives no key, while binary data is cut to the bytes present.
        uint32_t length;
        // An entry over the limit shows as empty between others, but as the first entry it is left
        // out, so "ccc", "b" gives just b.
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
        {"expand string with escapes", T_EXPAND_SZ, Bytes().wide(u"%x%\"\t"), 10, 100, R"({"Data": "%x%\"\t"})", 10},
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
        // Each case gets its own exactly sized buffer, reader and builder, so reads past the value
        // are real overreads and positions never carry over.
        const ExactBytes buf(c.bytes);
        DetailReader dr(buf.data(), buf.size());
        JsonBuilder jb;
        read_reg_data(dr, jb, c.type, c.length, c.limit);
        EXPECT_EQ(jb.build(), c.expected) << c.name;
        EXPECT_EQ(dr.pos, c.pos_after) << c.name;
    }
}

}  // namespace
