// Flag and name formatting: each formatter against a table of values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pml_enums.h"

using namespace vantrel;

namespace {

// One row of a formatter table: the input mask and the exact text expected for it.
struct MaskCase {
    uint32_t value;
    const char* want;
};

// Runs any callable taking a uint32_t over every row; N is deduced from the array's type, so a
// table needs no separate count.
template <typename F, size_t N>
void check_table(F format, const MaskCase (&cases)[N]) {
    // On a mismatch the failing input is printed in hex after "value 0x".
    for (const MaskCase& c : cases) EXPECT_EQ(format(c.value), c.want) << std::hex << "value 0x" << c.value;
}

// A binary SID: revision, count, 48-bit big-endian authority, sub-authorities.
std::vector<uint8_t> sid(uint8_t revision, uint64_t authority, std::vector<uint32_t> subs, int count = -1) {
    // The count byte is the number of sub-authorities unless count is given, which lets a case
    // claim more sub-authorities than it supplies; either way it is truncated to 8 bits.
    std::vector<uint8_t> b = {revision, static_cast<uint8_t>(count < 0 ? subs.size() : count)};
    // Shifts 40, 32, ..., 0 emit the low six bytes of authority, most significant first: 5 gives
    // 00 00 00 00 00 05.
    for (int shift = 40; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(authority >> shift));
    // Each sub-authority takes four bytes, least significant first: 544 (0x220) gives 20 02 00 00.
    for (uint32_t s : subs)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s >> (8 * i)));
    return b;
}

// Hands the formatter the built bytes with their length as an int.
std::string sid_name(const std::vector<uint8_t>& b) { return format_sid_name(b.data(), static_cast<int>(b.size())); }

}  // namespace

TEST(Enums, DesiredAccess) {
    // Named bits are listed in table order and joined by ", "; a mask with no named bit, zero
    // included, gives "None" followed by its hex value.
    const MaskCase cases[] = {
        {0, "None 0x0"},
        {0x00200000, "None 0x200000"},
        {0x001F01FF, "All Access"},
        {0x0012019F, "Generic Read/Write"},
        {0x80120116, "Generic Read/Write"},
        {0xA0000000, "Generic Read/Execute"},
        {0x80000000, "Generic Read"},
        {0x00120116, "Generic Write"},
        {0x001200A0, "Generic Execute"},
        {0x10000000, "Generic All"},
        {0x80100080, "Generic Read, Read Attributes, Synchronize"},
        {0x00100001, "Read Data/List Directory, Synchronize"},
        // The read/write composite fits inside All Access and is tried first,
        // so the walk never reaches the All Access row here.
        {0x011F01FF,
         "Generic Read/Write, Access System Security, Execute/Traverse, Delete Child, Delete, "
         "Write DAC, Write Owner"},
        {0x03000000, "Maximum Allowed, Access System Security"},
        {0xF0000000, "Generic Read/Write, Generic Execute, Generic All"},
        {0x001F0000, "Delete, Read Control, Write DAC, Write Owner, Synchronize"},
        {0x00000004, "Append Data/Add Subdirectory/Create Pipe Instance"},
        {0x00000180, "Read Attributes, Write Attributes"},
        {0x00200020, "Execute/Traverse"},  // unnamed bits are dropped once a name is found
    };
    check_table(format_file_desired_access, cases);
}

TEST(Enums, Attributes) {
    // Named bits become letters written with no separator. A mask with no named bit gives its hex,
    // and zero gives "n/a". Bits without a letter are dropped once at least one letter is found,
    // as 0x10020 shows.
    const MaskCase cases[] = {
        {0, "n/a"},     {0x20, "A"},        {0x21, "RA"},         {0x2020, "ANCI"},
        {0x80, "N"},    {0x100, "0x100"},   {0x10, "D"},          {0x8, "0x8"},
        {0xA0, "AN"},   {0x8000, "0x8000"}, {0x10008, "0x10008"}, {0x7FF7, "RHSDATCOENNCISFRP"},
        {0x10020, "A"},
    };
    check_table(format_file_attributes, cases);
}

TEST(Enums, CreateOptions) {
    // Zero gives an empty text, not "None". A mask with only unnamed bits gives its hex. With any
    // named bit present the unnamed ones are dropped, so 0x40400 gives only the 0x400 name.
    const MaskCase cases[] = {
        {0, ""},
        {0x40000, "0x40000"},
        {0x60, "Synchronous IO Non-Alert, Non-Directory File"},
        {0x00110000, "Reserve OpFilter, Open Requiring Oplock"},
        {0x00830000, "Open For Free Space Query, Open Requiring Oplock, Disallow Exclusive"},
        {0x00001001, "Directory, Delete On Close"},
        {0x00040400, "Open for Recovery"},
    };
    check_table(format_file_options, cases);
}

TEST(Enums, ShareMode) {
    // Only the low three bits have names; 8 alone falls back to hex, while in 0x12 the unnamed
    // 0x10 is dropped beside Write.
    const MaskCase cases[] = {
        {0, "None"}, {7, "Read, Write, Delete"}, {8, "0x8"}, {5, "Read, Delete"}, {0x12, "Write"},
    };
    check_table(format_file_share_mode, cases);
}

TEST(Enums, PageProtection) {
    // One base protection name, optionally followed by "|PAGE_NOCACHE". With no base name the
    // value is printed as three hex digits, so 0x6 and the modifier-only 0x300 both fall back to
    // hex, while 0x100 beside a base name is dropped.
    const MaskCase cases[] = {
        {0x4, "PAGE_READWRITE"},
        {0x204, "PAGE_READWRITE|PAGE_NOCACHE"},
        {0x30, "PAGE_EXECUTE"},
        {0x104, "PAGE_READWRITE"},
        {0x6, "0x006"},
        {0x0, "0x000"},
        {0x300, "0x300"},
        {0x3F0, "PAGE_EXECUTE|PAGE_NOCACHE"},
        {0xC0, "PAGE_EXECUTE_READWRITE"},
        {0x1, "PAGE_NOACCESS"},
        {0x8, "PAGE_WRITECOPY"},
        {0xFFFFF402, "PAGE_READONLY"},  // only the low 10 bits take part
    };
    check_table(format_section_page_protection, cases);
}

TEST(Enums, IoFlags) {
    // Unlike the other masks, unnamed bits alone give an empty text rather than hex, as 0x80
    // shows.
    const MaskCase cases[] = {
        {0, ""},
        {0x43, "Non-cached, Paging I/O, Synchronous Paging I/O"},
        {0x400000, "Write Through"},
        {0x80, ""},
    };
    check_table(get_io_flags_string, cases);
}

TEST(Enums, EnumerationNames) {
    // Each row names the lookup to call, so one table covers three enumerations with different
    // ranges.
    struct Case {
        const char* (*name)(uint32_t);
        uint32_t value;
        const char* want;  // null: no name
    };
    // Values just past the last name, and 0xFFFFFFFF, must give null.
    const Case cases[] = {
        {fs_disposition_name, 0, "Supersede"},       {fs_disposition_name, 3, "OpenIf"},
        {fs_disposition_name, 5, "OverwriteIf"},     {fs_disposition_name, 6, nullptr},
        {fs_open_result_name, 0, "Superseded"},      {fs_open_result_name, 5, "DoesNotExist"},
        {fs_open_result_name, 6, nullptr},           {sync_type_name, 1, "SyncTypeCreateSection"},
        {sync_type_name, 2, "SyncTypeCloseSection"}, {sync_type_name, 3, nullptr},
        {sync_type_name, 0xFFFFFFFF, nullptr},
    };
    for (const Case& c : cases) {
        const char* got = c.name(c.value);
        // A missing name must be a null pointer; a present one is compared by contents with
        // EXPECT_STREQ, since the two strings need not share an address.
        if (!c.want)
            EXPECT_EQ(got, nullptr) << c.value;
        else
            EXPECT_STREQ(got, c.want) << c.value;
    }
}

TEST(Enums, SidNames) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* want;
    };
    // Known SIDs give a domain and account name; others give "S-", revision, authority and
    // sub-authorities in decimal; a SID whose bytes run short gives an empty text.
    const Case cases[] = {
        {sid(1, 5, {18}), "NT AUTHORITY\\SYSTEM"},
        {sid(1, 5, {11}), "NT AUTHORITY\\Authenticated Users"},
        {sid(1, 5, {21}), "S-1-5-21"},
        {sid(1, 5, {32, 544}), "BUILTIN\\Administrators"},
        {sid(1, 5, {32, 553}), "S-1-5-32-553"},
        {sid(1, 5, {33, 544}), "S-1-5-33-544"},
        {sid(1, 16, {0x3000}), "Mandatory Label\\Medium Mandatory Level"},
        {sid(1, 16, {0x6000}), "S-1-16-24576"},
        {sid(1, 5, {}), "S-1-5"},
        {sid(1, 5, {21, 4294967295u, 2, 3, 1001}), "S-1-5-21-4294967295-2-3-1001"},
        {sid(2, 0xFFFFFFFFFFFFull, {7}), "S-2-281474976710655-7"},
        {sid(1, 5, {18}, 2), ""},                         // count needs more bytes
        {std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0}, ""},  // shorter than the fixed part
        // Only the first eight sub-authorities are kept.
        {sid(1, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "S-1-5-1-2-3-4-5-6-7-8"},
    };
    // The expected text labels a failure, so the two empty-result rows are told apart only by
    // their order.
    for (const Case& c : cases) EXPECT_EQ(sid_name(c.bytes), c.want) << c.want;
}

TEST(Enums, JoinFlagNamesClearsCompositeBits) {
    // Rows are tried in order, and a row matches only when all its bits are set; the matched bits
    // are then cleared. For 0x7, "Both" takes 0x3, "One" and "Two" no longer match, and "Four"
    // takes 0x4.
    static const FlagName rows[] = {{0x3, "Both"}, {0x1, "One"}, {0x2, "Two"}, {0x4, "Four"}};
    EXPECT_EQ(join_flag_names(rows, 0x7), "Both, Four");
    EXPECT_EQ(join_flag_names(rows, 0x1), "One");
    // A value that no row covers gives an empty text rather than hex.
    EXPECT_EQ(join_flag_names(rows, 0x8), "");
}
