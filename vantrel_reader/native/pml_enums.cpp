/*
 * Converts raw numbers from events into display text. Flag masks become comma-joined names, small
 * codes become names by index or by exact value, and binary security identifiers become an account
 * name or the S-R-A-... text. The flag formatters share join_flag_names, whose row order decides
 * which names appear. The code lookups return null for unknown values, and the text formatters
 * fall back to hexadecimal.
 */
#include "pml_enums.h"

#include <cstdio>

#include "pml_utils.h"

namespace vantrel {

namespace {

// Layout of a binary security identifier.
constexpr int64_t SID_REVISION = 0;             // u8
// Byte offsets inside the identifier; the sub-authorities start right after the six authority
// bytes.
constexpr int64_t SID_SUB_AUTHORITY_COUNT = 1;  // u8
constexpr int64_t SID_AUTHORITY = 2;            // six bytes, big-endian
constexpr int64_t SID_SUB_AUTHORITIES = 8;      // u32 each

// A value with its name; tables of these are searched for an exact value.
struct ValueName {
    uint32_t value;
    const char* name;
};

// Linear search that returns the first row holding the value, or null.
template <size_t N>
const char* find_name(const ValueName (&rows)[N], uint32_t value) {
    for (const ValueName& r : rows)
        if (r.value == value) return r.name;
    return nullptr;
}

// Codes run densely from zero, so the value is the array index; a value past the end gives null.
template <size_t N>
const char* index_name(const char* const (&names)[N], uint32_t value) {
    return value < N ? names[value] : nullptr;
}

std::string hex_text(const char* fmt, uint32_t v) {
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

}  // namespace

// Rows are tried in order, and a row is taken only when all its bits are still left; its bits are
// then removed. A composite row listed first therefore hides the single rights inside it. Bits
// that no row covers are dropped. Example with the file access table: 0x00120189 takes "Generic
// Read" (0x00120089), which leaves 0x100 for "Write Attributes", giving "Generic Read, Write
// Attributes".
std::string join_flag_names(const FlagName* rows, size_t count, uint32_t mask) {
    std::string out;
    uint32_t rem = mask;
    for (size_t i = 0; i < count; ++i) {
        if ((rows[i].bits & ~rem) != 0) continue;
        if (!out.empty()) out += ", ";
        out += rows[i].text;
        rem &= ~rows[i].bits;
    }
    return out;
}

std::string format_file_desired_access(uint32_t mask) {
    static const ValueName exact[] = {
        {0x001F01FF, "All Access"},           {0x0012019F, "Generic Read/Write"}, {0xC0000000, "Generic Read/Write"},
        {0x40120089, "Generic Read/Write"},   {0x80120116, "Generic Read/Write"}, {0x001200A9, "Generic Read/Execute"},
        {0xA0000000, "Generic Read/Execute"}, {0x00120089, "Generic Read"},       {0x80000000, "Generic Read"},
        {0x00120116, "Generic Write"},        {0x40000000, "Generic Write"},      {0x001200A0, "Generic Execute"},
        {0x20000000, "Generic Execute"},      {0x10000000, "Generic All"},
    };
    // Composite rows come before the single rights they contain; row order
    // decides which composite wins when several fit.
    static const FlagName tbl[] = {
        {0xC0000000, "Generic Read/Write"},
        {0x0012019F, "Generic Read/Write"},
        {0x80120116, "Generic Read/Write"},
        {0x40120089, "Generic Read/Write"},
        {0xA0000000, "Generic Read/Execute"},
        {0x001200A9, "Generic Read/Execute"},
        {0x80000000, "Generic Read"},
        {0x40000000, "Generic Write"},
        {0x20000000, "Generic Execute"},
        {0x10000000, "Generic All"},
        {0x02000000, "Maximum Allowed"},
        {0x01000000, "Access System Security"},
        {0x001F01FF, "All Access"},
        {0x00120116, "Generic Write"},
        {0x00120089, "Generic Read"},
        {0x001200A0, "Generic Execute"},
        {0x00000001, "Read Data/List Directory"},
        {0x00000002, "Write Data/Add File"},
        {0x00000004, "Append Data/Add Subdirectory/Create Pipe Instance"},
        {0x00000008, "Read EA"},
        {0x00000010, "Write EA"},
        {0x00000020, "Execute/Traverse"},
        {0x00000040, "Delete Child"},
        {0x00000080, "Read Attributes"},
        {0x00000100, "Write Attributes"},
        {0x00010000, "Delete"},
        {0x00020000, "Read Control"},
        {0x00040000, "Write DAC"},
        {0x00080000, "Write Owner"},
        {0x00100000, "Synchronize"},
    };
    // A mask equal to a known combination gets that name directly, before any splitting.
    if (const char* name = find_name(exact, mask)) return name;
    std::string out = join_flag_names(tbl, mask);
    // Zero, or a mask without any named bit, becomes "None 0x..", for example "None 0x0".
    return out.empty() ? hex_text("None 0x%x", mask) : out;
}

// Letters are run together without separators, in table order rather than bit order, and each bit
// is tested on its own. For example, 0x21 gives "RA" and 0x2080 gives "NNCI". Only a mask made
// entirely of unknown bits gives hexadecimal.
std::string format_file_attributes(uint32_t attr) {
    if (attr == 0) return "n/a";
    static const FlagName codes[] = {
        {0x1, "R"},    {0x2, "H"},    {0x4, "S"},  {0x10, "D"},     {0x20, "A"},   {0x40, "T"},   {0x800, "C"},
        {0x1000, "O"}, {0x4000, "E"}, {0x80, "N"}, {0x2000, "NCI"}, {0x200, "SF"}, {0x400, "RP"},
    };
    std::string out;
    for (const FlagName& c : codes)
        if (attr & c.bits) out += c.text;
    return out.empty() ? hex_text("0x%x", attr) : out;
}

std::string format_file_options(uint32_t opts) {
    static const FlagName vantrel_tbl[] = {
        {0x00000001, "Directory"},
        {0x00000002, "Write Through"},
        {0x00000004, "Sequential Access"},
        {0x00000008, "No Buffering"},
        {0x00000010, "Synchronous IO Alert"},
        {0x00000020, "Synchronous IO Non-Alert"},
        {0x00000040, "Non-Directory File"},
        {0x00000080, "Create Tree Connection"},
        {0x00000100, "Complete If Oplocked"},
        {0x00000200, "No EA Knowledge"},
        {0x00000400, "Open for Recovery"},
        {0x00000800, "Random Access"},
        {0x00001000, "Delete On Close"},
        {0x00002000, "Open By ID"},
        {0x00004000, "Open For Backup"},
        {0x00008000, "No Compression"},
        {0x00100000, "Reserve OpFilter"},
        {0x00200000, "Open Reparse Point"},
        {0x00400000, "Open No Recall"},
        {0x00800000, "Open For Free Space Query"},
        {0x00010000, "Open Requiring Oplock"},
        {0x00020000, "Disallow Exclusive"},
    };
    // Zero gives an empty string rather than hexadecimal, and unknown bits beside known ones are
    // left out.
    std::string out = join_flag_names(vantrel_tbl, opts);
    return (out.empty() && opts != 0) ? hex_text("0x%x", opts) : out;
}

std::string format_file_share_mode(uint32_t mode) {
    // For example, 0x3 gives "Read, Write", while 0x8 alone gives "0x8".
    if (mode == 0) return "None";
    static const FlagName tbl[] = {{0x1, "Read"}, {0x2, "Write"}, {0x4, "Delete"}};
    std::string out = join_flag_names(tbl, mode);
    return out.empty() ? hex_text("0x%x", mode) : out;
}

std::string format_section_page_protection(uint32_t prot_info) {
    static const ValueName tbl[] = {
        {0x10, "PAGE_EXECUTE"},
        {0x20, "PAGE_EXECUTE_READ"},
        {0x40, "PAGE_EXECUTE_READWRITE"},
        {0x80, "PAGE_EXECUTE_WRITECOPY"},
    };
    static const ValueName non_tbl[] = {
        {0x1, "PAGE_NOACCESS"},
        {0x2, "PAGE_READONLY"},
        {0x4, "PAGE_READWRITE"},
        {0x8, "PAGE_WRITECOPY"},
    };
    // Only the low ten bits count. Any execute bit (0x10 to 0x80) picks the first execute row it
    // matches, so 0x30 gives "PAGE_EXECUTE". Otherwise the low byte must equal one of the four
    // other values exactly, so a mix such as 0x6 gets no name.
    const uint32_t p = prot_info & 0x3FF;
    const char* name = nullptr;
    if (p & 0xF0) {
        for (const ValueName& r : tbl) {
            if (p & r.value) {
                name = r.name;
                break;
            }
        }
    } else {
        name = find_name(non_tbl, p & 0xFF);
    }
    // An unnamed value prints as three hex digits, for example "0x006". A named one gets
    // "|PAGE_NOCACHE" added when 0x200 is set, so 0x204 gives "PAGE_READWRITE|PAGE_NOCACHE".
    if (!name) return hex_text("0x%03x", p);
    std::string out = name;
    if (p & 0x200) out += "|PAGE_NOCACHE";
    return out;
}

std::string get_io_flags_string(uint32_t flags) {
    static const FlagName tbl[] = {
        {0x1, "Non-cached"},
        {0x2, "Paging I/O"},
        {0x40, "Synchronous Paging I/O"},
        {0x400000, "Write Through"},
    };
    // Returns empty text when none of the four flags is set.
    return join_flag_names(tbl, flags);
}

const char* fs_disposition_name(uint32_t d) {
    static const char* const names[] = {"Supersede", "Open", "Create", "OpenIf", "Overwrite", "OverwriteIf"};
    return index_name(names, d);
}

const char* fs_open_result_name(uint32_t r) {
    static const char* const names[] = {"Superseded", "Opened", "Created", "Overwritten", "Exists", "DoesNotExist"};
    return index_name(names, r);
}

const char* sync_type_name(uint32_t t) {
    static const char* const names[] = {"SyncTypeOther", "SyncTypeCreateSection", "SyncTypeCloseSection"};
    return index_name(names, t);
}

std::string format_sid_name(const uint8_t* sid, int sid_len) {
    // A null pointer counts as zero bytes, so it takes the too-short path and returns empty text.
    const ByteView v(sid, sid != nullptr ? sid_len : 0);
    // Empty text also comes back when the eight fixed bytes, or the 4*n bytes of sub-authorities
    // the count promises, do not fit in sid_len.
    if (v.size() < SID_SUB_AUTHORITIES) return std::string();
    const int n = v.u8(SID_SUB_AUTHORITY_COUNT, "SID: sub-authority count");
    if (!v.fits(SID_SUB_AUTHORITIES, 4 * n)) return std::string();

    uint64_t authority = 0;
    // The six authority bytes are read most significant first into a 48-bit value, so 00 00 00 00
    // 00 05 gives 5.
    for (int i = SID_AUTHORITY; i < SID_SUB_AUTHORITIES; ++i) authority = (authority << 8) | v.u8(i, "SID: authority");
    constexpr int MAX_SUB = 8;
    uint32_t sub[MAX_SUB];
    // At most eight sub-authorities are read. The name tables need only two, and the text form
    // stops after eight.
    const int held = n < MAX_SUB ? n : MAX_SUB;
    for (int i = 0; i < held; ++i) sub[i] = v.u32(SID_SUB_AUTHORITIES + 4 * i, "SID: sub-authority");

    // NT AUTHORITY (5) with one sub-authority.
    static const ValueName nt_authority[] = {
        {2, "NT AUTHORITY\\NETWORK"},
        {3, "NT AUTHORITY\\BATCH"},
        {4, "NT AUTHORITY\\INTERACTIVE"},
        {6, "NT AUTHORITY\\SERVICE"},
        {7, "NT AUTHORITY\\ANONYMOUS LOGON"},
        {10, "NT AUTHORITY\\ENTERPRISE DOMAIN CONTROLLERS"},
        {11, "NT AUTHORITY\\Authenticated Users"},
        {13, "NT AUTHORITY\\TERMINAL SERVER USER"},
        {14, "NT AUTHORITY\\REMOTE INTERACTIVE LOGON"},
        {18, "NT AUTHORITY\\SYSTEM"},
        {19, "NT AUTHORITY\\LOCAL SERVICE"},
        {20, "NT AUTHORITY\\NETWORK SERVICE"},
    };
    // NT AUTHORITY, domain BUILTIN (32), by alias.
    static const ValueName builtin[] = {
        {543, "BUILTIN\\Pre-Windows 2000 Compatible Access"},
        {544, "BUILTIN\\Administrators"},
        {545, "BUILTIN\\Users"},
        {546, "BUILTIN\\Guests"},
        {547, "BUILTIN\\Power Users"},
        {548, "BUILTIN\\Account Operators"},
        {549, "BUILTIN\\Server Operators"},
        {550, "BUILTIN\\Print Operators"},
        {551, "BUILTIN\\Backup Operators"},
        {552, "BUILTIN\\Replicators"},
        {555, "BUILTIN\\Remote Desktop Users"},
        {556, "BUILTIN\\Network Configuration Operators"},
    };
    // Mandatory label authority (16) with one sub-authority.
    static const ValueName mandatory[] = {
        {0x1000, "Mandatory Label\\Untrusted Mandatory Level"},
        {0x2000, "Mandatory Label\\Low Mandatory Level"},
        {0x3000, "Mandatory Label\\Medium Mandatory Level"},
        {0x4000, "Mandatory Label\\High Mandatory Level"},
        {0x5000, "Mandatory Label\\System Mandatory Level"},
        {0x7000, "Mandatory Label\\Protected Process Mandatory Level"},
    };
    const char* name = nullptr;
    // The names apply only to these exact shapes. Authority 5 with sub-authorities 32 and 544
    // gives "BUILTIN\Administrators", while the same with a third sub-authority falls through to
    // the text form.
    if (authority == 5 && n == 1)
        name = find_name(nt_authority, sub[0]);
    else if (authority == 5 && n == 2 && sub[0] == 32)
        name = find_name(builtin, sub[1]);
    else if (authority == 16 && n == 1)
        name = find_name(mandatory, sub[0]);
    if (name) return name;

    // Standard text form; only the sub-authorities held are shown.
    char b[32];
    // The widest revision and 48-bit authority ("S-255-281474976710655"), and each "-4294967295",
    // fit in the 32-byte buffer.
    std::snprintf(b, sizeof b, "S-%u-%llu", static_cast<unsigned>(v.u8(SID_REVISION, "SID: revision")),
                  static_cast<unsigned long long>(authority));
    std::string out = b;
    for (int i = 0; i < held; ++i) {
        std::snprintf(b, sizeof b, "-%u", static_cast<unsigned>(sub[i]));
        out += b;
    }
    return out;
}

}  // namespace vantrel
