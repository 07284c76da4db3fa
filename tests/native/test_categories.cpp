// Category resolution (table and refined from the detail) and the operation
// and result names that filters match against.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "pml_filter_core.h"
#include "test_bytes.h"

using namespace vantrel;

namespace {

ScanContext context(int pvoid) {
    ScanContext ctx;
    ctx.pvoid_size = pvoid;
    return ctx;
}

// One event record in an exact-size file: 8 lead bytes, the header (only
// the fields these functions take as arguments matter, plus the
// extra-details offset), one stack frame, the detail, then the extra data
// behind its size word. `cut` drops bytes from the end of the file.
struct Event {
    uint32_t cls;
    uint16_t op;
    int pvoid;
    Bytes detail;
    std::optional<Bytes> extra = std::nullopt;
    int64_t cut = 0;
};

struct File {
    ExactBytes data;
    uint32_t extra_off;
};

constexpr int64_t LEAD = 8;
constexpr uint16_t DEPTH = 1;

File build(const Event& e) {
    Bytes f(static_cast<size_t>(LEAD) + 52 + static_cast<size_t>(e.pvoid) * DEPTH, 0);
    f.raw(e.detail);
    uint32_t extra_off = 0;
    if (e.extra) {
        extra_off = static_cast<uint32_t>(f.size() - LEAD);
        f.u16(e.extra->size()).raw(*e.extra);
    }
    return {ExactBytes(cut(f, f.size() - static_cast<size_t>(e.cut))), extra_off};
}

std::string category(const Event& e) {
    const File f = build(e);
    return std::string(resolve_category_detailed(context(e.pvoid), f.data.data(), f.data.size(), LEAD, e.cls, e.op,
                                                 DEPTH, static_cast<uint32_t>(e.detail.size()), f.extra_off));
}

std::string op_name(const Event& e, std::optional<uint32_t> details_size = std::nullopt) {
    const File f = build(e);
    pml_fmt::NameBuffer buf;
    return std::string(resolve_op_name(context(e.pvoid), e.cls, e.op, f.data.data(), f.data.size(), LEAD, DEPTH,
                                       details_size.value_or(static_cast<uint32_t>(e.detail.size())), buf));
}

// File-system detail with a sub-operation byte and an ASCII path; `after`
// follows the path body.
Bytes fs_detail(int pvoid, uint8_t sub, const std::string& path, const Bytes& after = {}) {
    const size_t desc = static_cast<size_t>(5 * pvoid + 24);
    Bytes d(desc + 4, 0);
    d[0] = sub;
    put_le(d, desc, 0x8000u | path.size(), 2);
    return d.ascii(path).raw(after);
}

// Detail with a 32-bit value at `at`, `size` bytes in all.
Bytes u32_at(size_t size, size_t at, uint32_t v) {
    Bytes d(size, 0);
    put_le(d, at, v, 4);
    return d;
}

}  // namespace

TEST(Categories, TableOnly) {
    EXPECT_EQ(table_category(2, 4), "Write");
    EXPECT_EQ(table_category(3, 26), "Write Metadata");
    EXPECT_EQ(table_category(3, 20), "");
    EXPECT_EQ(table_category(7, 0), "");
}

TEST(Categories, RegistryFromExtraData) {
    struct Case {
        const char* what;
        Event e;
        std::string expected;
    };
    const Bytes detail(4, 0);
    const Case cases[] = {
        {"created key", {2, 1, 8, detail, Bytes{0, 0, 0, 0, 1, 0, 0, 0}}, "Write"},
        {"opened key with created disposition", {2, 0, 8, detail, Bytes{0, 0, 0, 0, 1, 0, 0, 0}}, "Write"},
        {"existing key", {2, 1, 8, detail, Bytes{0, 0, 0, 0, 2, 0, 0, 0}}, "Read"},
        {"six bytes of extra data", {2, 1, 8, detail, Bytes{0, 0, 0, 0, 1, 0}}, "Read"},
        {"other operation", {2, 3, 8, detail, Bytes{0, 0, 0, 0, 1, 0, 0, 0}}, "Read"},
        {"set value from the table", {2, 4, 8, detail}, "Write"},
        {"extra region one byte past the end", {2, 1, 8, detail, Bytes{0, 0, 0, 0, 1, 0, 0, 0}, 1}, "Read"},
        {"no detail", {2, 1, 8, {}, Bytes{0, 0, 0, 0, 1, 0, 0, 0}}, "Read"},
    };
    for (const Case& c : cases) EXPECT_EQ(category(c.e), c.expected) << c.what;
}

TEST(Categories, FileSystemRefinement) {
    const uint16_t CREATE = 20, QUERY = 25, SET = 26, DIR = 32, FSCTL = 33;
    struct Case {
        const char* what;
        Event e;
        std::string expected;
    };
    const Case cases[] = {
        // Create: the extra status decides when present, else the disposition byte.
        {"create, extra status 2", {3, CREATE, 8, u32_at(28, 24, 0x01000000), Bytes().u32(2)}, "Write"},
        {"create, extra status 1 beats disposition", {3, CREATE, 8, u32_at(28, 24, 0x02000000), Bytes().u32(1)}, ""},
        {"create, 3 bytes of extra: disposition", {3, CREATE, 8, u32_at(28, 24, 0x02000000), Bytes{1, 0, 0}}, "Write"},
        {"create 32-bit, disposition 1", {3, CREATE, 4, u32_at(24, 20, 0x01000060)}, ""},
        {"create 32-bit, disposition 3", {3, CREATE, 4, u32_at(24, 20, 0x03000060)}, "Write"},
        {"create 64-bit, disposition 5", {3, CREATE, 8, u32_at(28, 24, 0x05000000)}, "Write"},
        {"create 64-bit, disposition 0", {3, CREATE, 8, u32_at(28, 24, 0x00FFFFFF)}, "Write"},
        {"create 64-bit, detail of 27 bytes", {3, CREATE, 8, u32_at(27, 20, 0)}, ""},
        {"create, extra region one byte past the end",
         {3, CREATE, 8, u32_at(28, 24, 0x01000000), Bytes().u32(2), 1},
         ""},
        // Set information: dispositions read after the path.
        {"delete on close", {3, SET, 8, fs_detail(8, 13, "C:\\f", {1})}, "Write"},
        {"delete flag clear", {3, SET, 8, fs_detail(8, 13, "C:\\f", {0})}, "Write Metadata"},
        {"no byte after the path", {3, SET, 8, fs_detail(8, 13, "C:\\f")}, "Write Metadata"},
        {"disposition ex, delete bit", {3, SET, 4, fs_detail(4, 64, "C:\\f", Bytes().u32(0x11))}, "Write"},
        {"disposition ex, bit clear", {3, SET, 4, fs_detail(4, 64, "C:\\f", Bytes().u32(0x10))}, "Write Metadata"},
        {"disposition ex, 3 bytes", {3, SET, 4, fs_detail(4, 64, "C:\\f", Bytes{1, 0, 0})}, "Write Metadata"},
        {"rename", {3, SET, 8, fs_detail(8, 10, "")}, "Write"},
        {"rename ex bypass", {3, SET, 8, fs_detail(8, 66, "")}, "Write"},
        {"link", {3, SET, 8, fs_detail(8, 11, "")}, "Write"},
        {"basic information", {3, SET, 8, fs_detail(8, 4, "")}, "Write Metadata"},
        {"unnamed sub-operation", {3, SET, 8, fs_detail(8, 200, "")}, "Write Metadata"},
        {"rename on a one-byte detail", {3, SET, 8, Bytes{10}}, "Write"},
        {"query keeps its category", {3, QUERY, 8, fs_detail(8, 5, "")}, "Read Metadata"},
        {"query directory", {3, DIR, 8, fs_detail(8, 1, "C:\\")}, "Read Metadata"},
        {"notify change directory", {3, DIR, 8, fs_detail(8, 2, "C:\\")}, "Read Metadata"},
        {"directory control, sub-operation 0", {3, DIR, 8, fs_detail(8, 0, "C:\\")}, ""},
        // Control codes.
        {"fsctl 64-bit read", {3, FSCTL, 8, u32_at(40, 32, 0x000900A8)}, "Read"},
        {"fsctl 32-bit write metadata", {3, FSCTL, 4, u32_at(40, 24, 0x0009C040)}, "Write Metadata"},
        {"fsctl 64-bit read metadata", {3, FSCTL, 8, u32_at(40, 32, 0x000940CF)}, "Read Metadata"},
        {"fsctl unlisted", {3, FSCTL, 8, u32_at(40, 32, 0x00090000)}, ""},
        {"fsctl detail of 39 bytes", {3, FSCTL, 8, u32_at(39, 32, 0x000900A8)}, ""},
        // A detail past the end of the file keeps the table category.
        {"rename past the end", {3, SET, 8, fs_detail(8, 10, ""), std::nullopt, 1}, "Write Metadata"},
    };
    for (const Case& c : cases) EXPECT_EQ(category(c.e), c.expected) << c.what;
}

// Operation names for filters; two cases differ from the batch output.
TEST(OperationNames, ForFilters) {
    struct Case {
        const char* what;
        Event e;
        std::string expected;
    };
    const Case cases[] = {
        {"no sub-operations for ReadFile", {3, 23, 8, Bytes{5}}, "ReadFile"},
        {"named sub-operation", {3, 25, 8, Bytes{4}}, "QueryBasicInformationFile"},
        {"unnamed sub-operation", {3, 25, 8, Bytes{200}}, "<Unknown>"},
        {"sub-operation 0", {3, 25, 8, Bytes{0}}, "QueryInformationFile"},
        {"plug-and-play 0 is not StartDevice here", {3, 47, 8, Bytes{0}}, "PlugAndPlay"},
        {"no detail", {3, 25, 8, {}}, "QueryInformationFile"},
        {"registry has no sub-operation", {2, 0, 8, Bytes{4}}, "RegOpenKey"},
        {"TCP", {5, 2, 8, Bytes{4, 0}}, "TCP Send"},
        {"UDP", {5, 2, 4, Bytes{3, 0}}, "UDP Send"},
        {"network, one detail byte", {5, 2, 8, Bytes{4}}, "Send"},
        {"unknown network operation has no prefix", {5, 12, 8, Bytes{4, 0}}, "<Unknown: 12>"},
        {"unknown operation", {1, 99, 8, {}}, "<Unknown: 99>"},
        {"sub-operation byte past the end", {3, 25, 8, Bytes{4}, std::nullopt, 1}, "QueryInformationFile"},
        {"flags half past the end", {5, 2, 8, Bytes{4, 0}, std::nullopt, 1}, "Send"},
    };
    for (const Case& c : cases) EXPECT_EQ(op_name(c.e), c.expected) << c.what;
    // Only the sub-operation byte has to be in the file, not the whole detail.
    EXPECT_EQ(op_name({3, 25, 8, Bytes{4}}, 100), "QueryBasicInformationFile");
}

TEST(ResultNames, TableOrHex) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0x0, "SUCCESS"},           {0x103, ""},    {0xC0000022, "ACCESS DENIED"},
        {0xC0000099, "0xC0000099"}, {0x10, "0x10"}, {0xFFFFFFFF, "0xFFFFFFFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(pml_fmt::format_result(c.first), c.second) << c.first;
}

// Every sub-operation byte of the seven operations that have them, against
// this table of the codes that refine the category (the rest keep the
// table's category of their operation).
TEST(Categories, EverySubOperationCode) {
    struct Refined {
        uint16_t op;
        uint8_t sub;
        const char* category;
    };
    const Refined refined[] = {
        {26, 13, "Write"},         // SetDispositionInformationFile, delete flag set
        {26, 64, "Write"},         // SetDispositionInformationEx, delete bit set
        {26, 10, "Write"},         // SetRenameInformationFile
        {26, 65, "Write"},         // SetRenameInformationEx
        {26, 66, "Write"},         // SetRenameInformationExBypassAccessCheck
        {26, 11, "Write"},         // SetLinkInformationFile
        {32, 1, "Read Metadata"},  // QueryDirectory
        {32, 2, "Read Metadata"},  // NotifyChangeDirectory
    };
    const std::pair<uint16_t, const char*> table[] = {
        {25, "Read Metadata"}, {26, "Write Metadata"}, {30, ""}, {31, ""}, {32, ""}, {37, ""}, {47, ""}};
    for (const int pvoid : {4, 8}) {
        for (const auto& [op, table_category] : table) {
            for (int sub = 0; sub < 256; ++sub) {
                std::string expected = table_category;
                for (const Refined& r : refined)
                    if (r.op == op && r.sub == sub) expected = r.category;
                // the value after the path says "delete" for both disposition forms
                const Event e{3, op, pvoid, fs_detail(pvoid, static_cast<uint8_t>(sub), "C:\\f", Bytes().u32(1))};
                EXPECT_EQ(category(e), expected) << "pvoid " << pvoid << " op " << op << " sub " << sub;
            }
        }
    }
}
