// Name tables and the reverse maps built from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pml_consts.h"

using namespace vantrel;

namespace {

// One expected lookup: a packed key and the name it should map to, or a null name when the table
// must have no entry for that key.
struct NameCase {
    uint32_t key;
    const char* name;  // nullptr: no entry
};

// Checks each case in order. The key is traced in hex, so a failure names the packed value, e.g.
// 0x3002f for lut_key(3, 47).
void expect_entries(const NameLut& lut, const std::vector<NameCase>& cases) {
    for (const NameCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "key 0x" << std::hex << c.key);
        auto it = lut.find(c.key);
        if (c.name == nullptr) {
            // The streamed message is evaluated only when the assertion fails, that is when the
            // iterator is not end(), so dereferencing it there is valid.
            EXPECT_EQ(it, lut.end()) << "unexpected entry \"" << it->second << "\"";
        } else {
            // ASSERT returns from this helper alone, so a missing key skips the remaining cases of
            // this call while the calling test goes on and is marked failed.
            ASSERT_NE(it, lut.end());
            // The names are compared as strings, so a case naming "" checks for an entry that is
            // present but empty.
            EXPECT_EQ(it->second, c.name);
        }
    }
}

}  // namespace

TEST(NameTables, Sizes) {
    // Exact sizes pin each table. The operation count equals the per-class counts below (10 + 21 +
    // 48 + 3 + 10 = 92). The sub-operation count equals the seven per-operation counts (43 + 16 +
    // 8 + 3 + 2 + 4 + 24 = 100).
    EXPECT_EQ(build_operation_lut().size(), 92u);
    EXPECT_EQ(build_sub_operation_lut().size(), 100u);
    EXPECT_EQ(build_error_lut().size(), 146u);
    EXPECT_EQ(build_category_lut().size(), 22u);
}

TEST(NameTables, LutKeyPutsHighWordFirst) {
    // The first argument fills the upper 16 bits and the second the lower: 3 << 16 | 47 =
    // 0x0003002F.
    EXPECT_EQ(lut_key(3, 47), 0x0003002Fu);
    // Both halves at their maximum fill all 32 bits with no carry between them.
    EXPECT_EQ(lut_key(0xFFFF, 0xFFFF), 0xFFFFFFFFu);
    // This compiles only while lut_key stays usable at compile time.
    static_assert(lut_key(1, 0) == 0x10000u, "usable in constant expressions");
}

// Each class numbers its operations 0..n-1 without gaps, and nothing past n.
TEST(NameTables, OperationCodesAreContiguousPerClass) {
    const NameLut ops = build_operation_lut();
    const std::pair<uint32_t, uint32_t> classes[] = {
        {EC_PROCESS, 10}, {EC_REGISTRY, 21}, {EC_FS, 48}, {EC_PROFILING, 3}, {EC_NETWORK, 10}};
    for (const auto& [cls, count] : classes) {
        SCOPED_TRACE(testing::Message() << "class " << cls);
        // Every op below the count has exactly one entry; count() on a unique-key table is 0 or 1.
        for (uint32_t op = 0; op < count; ++op) EXPECT_EQ(ops.count(lut_key(cls, op)), 1u) << op;
        // The first code past the range is absent, e.g. lut_key(EC_FS, 48).
        EXPECT_EQ(ops.count(lut_key(cls, count)), 0u);
    }
}

TEST(NameTables, OperationNames) {
    // Samples the first, last and middle codes of each class. It also checks a key past the end of
    // a class (3, 48) and classes 0 and 6, which have no entries at all.
    expect_entries(build_operation_lut(), {
                                              {lut_key(1, 0), "Process Defined"},
                                              {lut_key(1, 4), "Thread Exit"},
                                              {lut_key(1, 9), "System Statistics"},
                                              {lut_key(2, 18), "Unknown1"},
                                              {lut_key(2, 19), "RegRestorekey"},
                                              {lut_key(2, 20), "Unknown3"},
                                              {lut_key(3, 2), "FASTIO_MDL_WRITE_COMPLETE"},
                                              {lut_key(3, 8), "IRP_MJ_12"},
                                              {lut_key(3, 12), "IRP_MJ_8"},
                                              {lut_key(3, 27), "QueryEAFile"},
                                              {lut_key(3, 47), "PlugAndPlay"},
                                              {lut_key(4, 2), "Debug Output Profiling"},
                                              {lut_key(5, 0), "Unknown"},
                                              {lut_key(5, 9), "TCPCopy"},
                                              {lut_key(3, 48), nullptr},
                                              {lut_key(0, 0), nullptr},
                                              {lut_key(6, 0), nullptr},
                                          });
}

TEST(NameTables, SubOperationNames) {
    // Sub-operation keys hold the operation in the high word and the sub-operation byte in the low
    // word. The null cases show the numbering has gaps (25, 0 and 47, 14 are absent) and stops
    // after 47, 24.
    expect_entries(build_sub_operation_lut(), {
                                                  {lut_key(25, 4), "QueryBasicInformationFile"},
                                                  {lut_key(25, 29), "QueryId"},
                                                  {lut_key(25, 43), "QueryIoPiorityHint"},
                                                  {lut_key(25, 57), "QueryLinkInformationBypassAccessCheck"},
                                                  {lut_key(25, 73), "QueryLinkInfomraitonBypassAccessCheck"},
                                                  {lut_key(25, 75), "QueryCaseSensitiveInformationForceAccessCheck"},
                                                  {lut_key(26, 74), "SetStorageReservedIdInformation"},
                                                  {lut_key(30, 8), "QueryObjectIdInformationVolume"},
                                                  {lut_key(31, 8), "SetObjectIdInformationVolume"},
                                                  {lut_key(32, 2), "NotifyChangeDirectory"},
                                                  {lut_key(37, 4), "UnlockFileByKey"},
                                                  {lut_key(47, 0), "StartDevice"},
                                                  {lut_key(47, 19), "QueryId2"},
                                                  {lut_key(47, 24), "QueryLegacyBusInformation"},
                                                  {lut_key(25, 0), nullptr},
                                                  {lut_key(47, 14), nullptr},
                                                  {lut_key(47, 25), nullptr},
                                                  {lut_key(31, 3), nullptr},
                                              });
}

// Only the seven file-system operations with a sub-operation byte have names.
TEST(NameTables, SubOperationsBelongToSevenOperations) {
    // Maps each operation to how many sub-operation names it has. These seven are the operations
    // fs_has_sub_op accepts in the path tests.
    const std::map<uint32_t, size_t> expected = {{25, 43}, {26, 16}, {30, 8}, {31, 3}, {32, 2}, {37, 4}, {47, 24}};
    std::map<uint32_t, size_t> counts;
    for (const auto& [key, name] : build_sub_operation_lut()) {
        // Unlike the result table, no sub-operation entry has an empty name.
        EXPECT_FALSE(name.empty()) << key;
        // Shifting off the low word leaves the operation, e.g. lut_key(25, 4) = 0x00190004, and
        // 0x00190004 >> 16 = 25.
        ++counts[key >> 16];
    }
    // Comparing whole maps also fails on any operation outside the seven, not only on wrong
    // counts.
    EXPECT_EQ(counts, expected);
}

TEST(NameTables, ResultNames) {
    // Result keys are raw 32-bit codes, not lut_key pairs. Several codes share one name, such as
    // 0xC00000BE and 0xC00000C1, and the reverse map has to settle which code wins.
    expect_entries(build_error_lut(), {
                                          {0x00000000, "SUCCESS"},
                                          {0x00000103, ""},  // present, with an empty name
                                          {0xC0000021, "ALREADY COMMITED"},
                                          {0xC0000022, "ACCESS DENIED"},
                                          {0xC00000BE, "BAD NETWORK PATH"},
                                          {0xC00000C1, "BAD NETWORK PATH"},
                                          {0xC00000CC, "BAD NETWORK NAME"},
                                          {0xC00000D4, "BAD NETWORK NAME"},
                                          {0xC0000103, "NOT A DIRECTORY"},
                                          {0xC0190003, "TRANSACTION_NOT_ACTIVE"},
                                          {0xC000A2A1, "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED"},
                                          {0xC000A2A2, "STATUS_OFFLOAD_WRITE_FLT_NOT_SUPPORTED"},
                                          {0xC000A2A3, "OFFLOAD READ FILE NOT SUPPORTED"},
                                          {0xC000A2A4, "OFFLOAD READ FILE NOT SUPPORTED"},
                                          {0xC01C0004, "FAST IO DISALLOWED"},
                                          {0xC0000099, nullptr},
                                          {0x00000001, nullptr},
                                      });
}

TEST(NameTables, Categories) {
    // One category together with the operations of one class that carry it; a category name can
    // repeat across classes.
    struct Row {
        uint32_t cls;
        std::vector<uint32_t> ops;
        const char* name;
    };
    const Row rows[] = {
        {EC_REGISTRY, {0, 1, 3, 5, 6, 7, 15}, "Read"},
        {EC_REGISTRY, {4, 9, 10, 14}, "Write"},
        {EC_REGISTRY, {8, 16}, "Write Metadata"},
        {EC_REGISTRY, {17}, "Read Metadata"},
        {EC_FS, {23}, "Read"},
        {EC_FS, {24}, "Write"},
        {EC_FS, {25, 40, 27}, "Read Metadata"},
        {EC_FS, {26, 41, 28}, "Write Metadata"},
    };
    const NameLut cats = build_category_lut();
    std::vector<NameCase> cases;
    for (const Row& r : rows)
        for (uint32_t op : r.ops) cases.push_back({lut_key(r.cls, op), r.name});
    // The count is taken before the absent cases are appended: 7 + 4 + 2 + 1 + 1 + 1 + 3 + 3 = 22
    // pairs. That equals the table size, so the table holds nothing else.
    EXPECT_EQ(cases.size(), cats.size());  // nothing beyond the listed pairs
    // These are operations of a listed class that have no category, plus a class with no
    // categories at all.
    cases.push_back({lut_key(EC_FS, 20), nullptr});
    cases.push_back({lut_key(EC_REGISTRY, 2), nullptr});
    cases.push_back({lut_key(EC_PROCESS, 0), nullptr});
    expect_entries(cats, cases);
}

TEST(ReverseMaps, OperationNames) {
    const NameLut ops = build_operation_lut();
    // Keys are upper-case names. Names with spaces are found under both the spaced and the
    // underscored form, which is why the map has more keys (105) than the table has entries (92).
    const auto map = build_op_name_to_value(ops);
    EXPECT_EQ(map.size(), 105u);
    using P = std::pair<uint32_t, uint32_t>;
    const std::pair<const char*, P> hits[] = {
        {"TCPCOPY", {5, 9}},
        {"REGRESTOREKEY", {2, 19}},
        {"THREAD EXIT", {1, 4}},
        {"THREAD_EXIT", {1, 4}},
        {"DEBUG OUTPUT PROFILING", {4, 2}},
        {"DEBUG_OUTPUT_PROFILING", {4, 2}},
        {"FASTIO_MDL_WRITE_COMPLETE", {3, 2}},
        {"UNKNOWN", {5, 0}},
        {"PLUGANDPLAY", {3, 47}},
    };
    for (const auto& [name, value] : hits) {
        auto it = map.find(name);
        ASSERT_NE(it, map.end()) << name;
        EXPECT_EQ(it->second, value) << name;
    }
    // Lookups are case-sensitive and spaces are not dropped. So the mixed-case table names miss, a
    // run-together "THREADEXIT" misses, and so does the empty string.
    for (const char* miss : {"TCPCopy", "RegRestorekey", "Thread Exit", "THREADEXIT", ""})
        EXPECT_EQ(map.count(miss), 0u) << miss;
    // Every forward entry comes back through its upper-case name.
    for (const auto& [key, name] : ops) {
        std::string upper = name;
        // The cast to unsigned char keeps std::toupper defined for bytes above 0x7F.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto it = map.find(upper);
        ASSERT_NE(it, map.end()) << name;
        // The pair found is packed back with lut_key so it can be compared with the forward key.
        EXPECT_EQ(lut_key(it->second.first, it->second.second), key) << name;
    }
}

TEST(ReverseMaps, ResultNames) {
    const NameLut errs = build_error_lut();
    const auto map = build_result_name_to_code(errs);
    // 146 codes, minus the empty name, minus three codes whose name is shared.
    EXPECT_EQ(map.size(), 142u);
    // Each shared name resolves to the lower of its two codes here: 0xC00000BE rather than
    // 0xC00000C1, 0xC00000CC rather than 0xC00000D4, and 0xC000A2A3 rather than 0xC000A2A4.
    const std::pair<const char*, uint32_t> hits[] = {
        {"ACCESS DENIED", 0xC0000022},
        {"SUCCESS", 0x00000000},
        {"TRANSACTION_NOT_ACTIVE", 0xC0190003},
        {"STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED", 0xC000A2A1},
        {"BAD NETWORK PATH", 0xC00000BE},
        {"BAD NETWORK NAME", 0xC00000CC},
        {"OFFLOAD READ FILE NOT SUPPORTED", 0xC000A2A3},
    };
    for (const auto& [name, code] : hits) {
        auto it = map.find(name);
        ASSERT_NE(it, map.end()) << name;
        EXPECT_EQ(it->second, code) << name;
    }
    // Unlike operation names, result names get no second form with spaces and underscores swapped.
    // "ACCESS_DENIED" and "TRANSACTION NOT ACTIVE" both miss; each name is found only as spelled
    // in the table.
    for (const char* miss : {"ACCESS_DENIED", "", "Access Denied", "TRANSACTION NOT ACTIVE"})
        EXPECT_EQ(map.count(miss), 0u) << miss;
}

// A shared name resolves to the same code whatever order the table iterates in.
TEST(ReverseMaps, SharedResultNamesAreDeterministic) {
    const NameLut errs = build_error_lut();
    NameLut reordered;
    // A large bucket count gives this table a different iteration order from the one
    // build_error_lut returns.
    reordered.rehash(4096);
    std::vector<std::pair<uint32_t, std::string>> entries(errs.begin(), errs.end());
    // Sorting through reverse iterators puts the entries in descending key order, so insertion
    // runs from the highest code down.
    std::sort(entries.rbegin(), entries.rend());
    for (const auto& e : entries) reordered.insert(e);
    // Equal maps mean each shared name picked the same code whichever order its codes were met in.
    EXPECT_EQ(build_result_name_to_code(reordered), build_result_name_to_code(errs));
}
