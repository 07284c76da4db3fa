// File-system event details: every handler, in 32- and 64-bit captures,
// built from byte records assembled by the helpers below.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pml_detail.h"
#include "test_bytes.h"

using namespace vantrel;

namespace {

// Operation codes of the file-system class.
constexpr uint16_t OP_WRITE_FILE2 = 3, OP_READ_FILE2 = 5, OP_QUERY_OPEN = 6, OP_MDL_WRITE_COMPLETE = 2,
                   OP_MDL_READ_COMPLETE = 4, OP_CHECK_IF_POSSIBLE = 7, OP_ACQUIRE_MOD_WRITE = 17,
                   OP_CREATE_FILE_MAPPING = 19, OP_CREATE_FILE = 20, OP_READ_FILE = 23, OP_WRITE_FILE = 24,
                   OP_QUERY_INFO = 25, OP_SET_INFO = 26, OP_QUERY_VOLUME = 30, OP_DIRECTORY = 32,
                   OP_FSCTL = 33, OP_IOCTL = 34, OP_LOCK_UNLOCK = 37, OP_QUERY_SECURITY = 40,
                   OP_SET_SECURITY = 41;

constexpr uint64_t EPOCH = 116444736000000000ULL;  // 1970-01-01 as a FILETIME

struct Path {
    uint16_t word = 0;
    Bytes body;
};
Path wide(const std::string& s) { return {static_cast<uint16_t>(s.size()), Bytes().wide(s)}; }
Path ascii(const std::string& s) { return {static_cast<uint16_t>(0x8000 | s.size()), Bytes().ascii(s)}; }

// A file-system detail record: sub-operation, 3 unread bytes, the I/O block
// (padded with zeros to 5 * P + 20 bytes), path size word, 2 unread bytes,
// path text, then the operation's own bytes.
Bytes record(int p, uint8_t sub_op, Bytes io, const Path& path = {}, const Bytes& tail = {}) {
    const size_t io_size = 5 * p + 20;
    EXPECT_LE(io.size(), io_size);
    io.resize(io_size);
    return Bytes{sub_op, 0xEE, 0xEE, 0xEE}.raw(io).u16(path.word).u16(0xEEEE).raw(path.body).raw(tail);
}

class FsDetail : public ::testing::TestWithParam<int> {
protected:
    int P = GetParam();
    bool wide64() const { return P == 8; }
    // Offset inside the I/O block: in 32-bit captures, in 64-bit captures.
    size_t at(size_t o32, size_t o64) const { return wide64() ? o64 : o32; }

    // Copies into buffers of exactly the given size, so that a sanitizer
    // build catches any read past either range.
    std::string run(uint16_t op, const Bytes& detail, const Bytes& extra = {}, int tz = 0) const {
        const ExactBytes d(detail), x(extra);
        return extract_filesystem_detail_json(detail.empty() ? nullptr : d.data(), d.size(), op,
                                              extra.empty() ? nullptr : x.data(), x.size(), P, tz);
    }
};

INSTANTIATE_TEST_SUITE_P(PointerSizes, FsDetail, ::testing::Values(4, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 8 ? "x64" : "x86"; });

// ---------------------------------------------------------------------------
// Dispatch and the record prefix

TEST_P(FsDetail, OperationsWithoutHandlerGiveEmptyObject) {
    // Listed operations with unlisted classes, and operations without any row.
    const std::pair<uint16_t, uint8_t> unhandled[] = {
        {OP_QUERY_INFO, 7}, {OP_SET_INFO, 5}, {OP_QUERY_VOLUME, 2}, {OP_DIRECTORY, 3}, {21, 0}, {0, 0}, {99, 1}};
    for (const auto& [op, sub] : unhandled)
        EXPECT_EQ(run(op, record(P, sub, {}, wide("C:\\a"), Bytes(64, 0x11)), Bytes(64, 0x22)), "{}") << op;
}

TEST_P(FsDetail, RecordOfOneByteStillDispatchesOnSubOperation) {
    EXPECT_EQ(run(OP_SET_INFO, {13}), R"({"Delete": "False"})");
    EXPECT_EQ(run(OP_DIRECTORY, {2}), R"({"Filter": "0x0"})");
    EXPECT_EQ(run(OP_LOCK_UNLOCK, {}), R"({"Offset": "0", "Length": "0"})");
    EXPECT_EQ(run(OP_CHECK_IF_POSSIBLE, {1}), "{}");
}

TEST_P(FsDetail, AsciiAndWidePathsAreSkippedToTheOperationBytes) {
    for (const Path& path : {ascii("C:\\x.bin"), wide("C:\\x.bin"), Path{}}) {
        EXPECT_EQ(run(OP_SET_INFO, record(P, 20, {}, path, Bytes().u32(77))), "{}")
            << "a 4-byte tail is too short for the 8-byte end of file";
        Bytes tail;
        put_le(tail, 0, 77, 8);
        EXPECT_EQ(run(OP_SET_INFO, record(P, 20, {}, path, tail)), R"({"EndOfFile": "77"})");
    }
}

// Every row, its record cut at every length and its extra region cut at
// every length: the results stay objects and (under a sanitizer build)
// nothing is read outside either range.
TEST_P(FsDetail, TruncatedRecordsAndRegionsAreDecodedSafely) {
    const std::pair<uint16_t, uint8_t> rows[] = {
        {30, 7},  {30, 4},  {30, 3},  {30, 5},  {30, 1},  {32, 1},  {32, 2},  {26, 4},  {26, 19}, {26, 20},
        {26, 10}, {26, 65}, {26, 66}, {26, 11}, {26, 13}, {26, 64}, {25, 4},  {25, 18}, {25, 5},  {25, 6},
        {25, 34}, {25, 9},  {25, 35}, {23, 0},  {24, 0},  {5, 0},   {3, 0},   {20, 0},  {19, 0},  {6, 0},
        {2, 0},   {4, 0},   {7, 0},   {17, 0},  {33, 0},  {34, 0},  {37, 1},  {40, 0},  {41, 0}};
    Bytes io(5 * P + 20);
    for (size_t i = 0; i < io.size(); ++i) io[i] = static_cast<uint8_t>(0x31 + 7 * i);
    Bytes tail(80, 0x7F);
    tail[4] = 12;  // a SID length for CreateFile
    Bytes extra(160);
    for (size_t i = 0; i < extra.size(); ++i) extra[i] = static_cast<uint8_t>(i * 13);
    put_le(extra, 0, 24, 4);   // listing chain: next entry 24 bytes on
    put_le(extra, 12, 40, 4);  // name lengths of both entries
    put_le(extra, 60, 40, 4);
    put_le(extra, 84, 40, 4);
    for (const auto& [op, sub] : rows) {
        const Bytes full = record(P, sub, io, wide("C:\\dir\\file.txt"), tail);
        for (size_t n = 0; n <= full.size(); ++n) {
            const std::string json = run(op, cut(full, n), extra);
            ASSERT_TRUE(json.front() == '{' && json.back() == '}') << op << "/" << int(sub) << " " << n;
        }
        for (size_t n = 0; n <= extra.size(); ++n) {
            const std::string json = run(op, full, cut(extra, n));
            ASSERT_TRUE(json.front() == '{' && json.back() == '}') << op << "/" << int(sub) << " x" << n;
        }
    }
}

// ---------------------------------------------------------------------------
// Reads and writes

TEST_P(FsDetail, ReadWrite) {
    struct Case {
        uint32_t flags;
        uint32_t length;
        int64_t offset;
        Bytes extra;
        const char* expected;
    };
    const Case cases[] = {
        {0, 4096, 8192, {}, R"({"Offset": "8192", "Length": "4096"})"},
        {0, 4096, -1, {}, R"({"Offset": "-1", "Length": "4096"})"},
        {0, 4096, 0, Bytes().u32(512), R"({"Offset": "0", "Length": "512"})"},    // bytes transferred
        {0, 4096, 0, {0, 2, 0}, R"({"Offset": "0", "Length": "4096"})"},          // region too short
        {0x400001, 1, 0, {}, R"({"Offset": "0", "Length": "1", "I/O Flags": "Non-cached, Write Through"})"},
        {0x100, 1, 0, {}, R"({"Offset": "0", "Length": "1"})"},                    // outside the flag mask
        {0x4, 1, 0, {}, R"({"Offset": "0", "Length": "1"})"},                      // no name: no key
        {1u << 17, 1, 0, {}, R"({"Offset": "0", "Length": "1", "Priority": "Very Low"})"},
        {3u << 17, 1, 0, {}, R"({"Offset": "0", "Length": "1", "Priority": "Normal"})"},
        {5u << 17, 1, 0, {}, R"({"Offset": "0", "Length": "1", "Priority": "Critical"})"},
        {6u << 17, 1, 0, {}, R"({"Offset": "0", "Length": "1", "Priority": "0x6"})"},
        {(7u << 17) | 2, 1, 0, {}, R"({"Offset": "0", "Length": "1", "I/O Flags": "Paging I/O", "Priority": "0x7"})"},
    };
    for (const Case& c : cases) {
        Bytes io;
        put_le(io, 4, c.flags, 4);
        put_le(io, 12, c.length, 4);
        put_le(io, at(20, 28), static_cast<uint64_t>(c.offset), 8);
        for (uint16_t op : {OP_READ_FILE, OP_WRITE_FILE, OP_READ_FILE2, OP_WRITE_FILE2})
            EXPECT_EQ(run(op, record(P, 0, io, wide("C:\\f")), c.extra), c.expected) << op;
    }
}

TEST_P(FsDetail, ReadWriteWithShortBlockReadsMissingFieldsAsZero) {
    Bytes io;
    put_le(io, 4, 0, 4);
    put_le(io, 12, 300, 4);
    put_le(io, at(20, 28), 99, 8);
    const Bytes rec = record(P, 0, io);
    EXPECT_EQ(run(OP_READ_FILE, cut(rec, 4 + at(27, 35))), R"({"Offset": "0", "Length": "300"})");
    EXPECT_EQ(run(OP_READ_FILE, cut(rec, 4 + 15)), R"({"Offset": "0", "Length": "0"})");
}

// ---------------------------------------------------------------------------
// CreateFile

struct CreateArgs {
    uint32_t access = 0;
    uint32_t options = 0;
    uint8_t disposition = 0;
    uint16_t attributes = 0;
    uint16_t share = 0;
    uint32_t allocation = 0;
    Bytes sid;  // impersonation SID, none when empty
    uint8_t sid_len_override = 0;
};

Bytes create_record(int p, const CreateArgs& a) {
    const bool x64 = p == 8;
    Bytes io;
    put_le(io, x64 ? 20 : 16, a.options | (uint32_t{a.disposition} << 24), 4);
    put_le(io, x64 ? 28 : 20, a.attributes, 2);
    put_le(io, x64 ? 30 : 22, a.share, 2);
    put_le(io, x64 ? 52 : 36, a.allocation, 4);
    Bytes tail = Bytes().u32(a.access).u8(a.sid_len_override ? a.sid_len_override : a.sid.size());
    if (!a.sid.empty()) tail.zeros(3).raw(a.sid);
    return record(p, 0, io, wide("C:\\dir\\new.txt"), tail);
}

Bytes system_sid() {  // S-1-5-18
    return Bytes{1, 1, 0, 0, 0, 0, 0, 5}.u32(18);
}

TEST_P(FsDetail, CreateFile) {
    struct Case {
        CreateArgs args;
        Bytes extra;
        const char* expected;
    };
    const Case cases[] = {
        {{0x80100080, 0x60, 1, 0x80, 7, 4096, {}, 0}, Bytes().u32(1),
         R"({"Desired Access": "Generic Read, Read Attributes, Synchronize", "Disposition": "Open", )"
         R"("Options": "Synchronous IO Non-Alert, Non-Directory File", "Attributes": "N", )"
         R"("ShareMode": "Read, Write, Delete", "AllocationSize": "n/a", "OpenResult": "Opened"})"},
        {{0, 0, 2, 0, 0, 0, {}, 0}, {},
         R"({"Desired Access": "None 0x0", "Disposition": "Create", "Options": "", "Attributes": "n/a", )"
         R"("ShareMode": "None", "AllocationSize": 0})"},
        {{0x1F01FF, 0x1, 9, 0x21, 8, 65536, {}, 0}, Bytes().u32(7),
         R"({"Desired Access": "All Access", "Disposition": "9", "Options": "Directory", "Attributes": "RA", )"
         R"("ShareMode": "0x8", "AllocationSize": 65536, "OpenResult": "<unknown>"})"},
        // An impersonation SID replaces the open result.
        {{0x00100001, 0x40000, 5, 0x10, 1, 0, system_sid(), 0}, Bytes().u32(2),
         R"({"Desired Access": "Read Data/List Directory, Synchronize", "Disposition": "OverwriteIf", )"
         R"("Options": "0x40000", "Attributes": "D", "ShareMode": "Read", "AllocationSize": 0, )"
         R"("Impersonating": "NT AUTHORITY\\SYSTEM"})"},
        // A SID that does not fit in the record shows nothing, not even the open result.
        {{0x00100001, 0, 3, 0, 0, 0, system_sid(), 16}, Bytes().u32(2),
         R"({"Desired Access": "Read Data/List Directory, Synchronize", "Disposition": "OpenIf", )"
         R"("Options": "", "Attributes": "n/a", "ShareMode": "None", "AllocationSize": 0})"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(OP_CREATE_FILE, create_record(P, c.args), c.extra), c.expected);
}

TEST_P(FsDetail, CreateFileWithoutOperationBytes) {
    CreateArgs a;
    a.disposition = 1;
    const Bytes full = create_record(P, a);
    // Nothing after the path: access 0, no SID; the I/O block is whole.
    EXPECT_EQ(run(OP_CREATE_FILE, cut(full, full.size() - 5)),
              R"({"Desired Access": "None 0x0", "Disposition": "Open", "Options": "", "Attributes": "n/a", )"
              R"("ShareMode": "None", "AllocationSize": "n/a"})");
}

// ---------------------------------------------------------------------------
// CreateFileMapping, QueryOpen, fast I/O

TEST_P(FsDetail, CreateFileMapping) {
    struct Case {
        uint32_t sync, protection;
        size_t keep;  // bytes of the record kept, 0 for all
        const char* expected;
    };
    const Case cases[] = {
        {1, 0x204, 0, R"({"SyncType": "SyncTypeCreateSection", "PageProtection": "PAGE_READWRITE|PAGE_NOCACHE"})"},
        {2, 0x30, 0, R"({"SyncType": "SyncTypeCloseSection", "PageProtection": "PAGE_EXECUTE"})"},
        {7, 0x400, 0, R"({"SyncType": "SyncType7"})"},  // no low protection bits
        {1, 0x4, 4 + 12, R"({"SyncType": "SyncTypeOther"})"},  // block ends before both fields
        {1, 0x4, 4 + 23, R"({"SyncType": "SyncTypeCreateSection"})"},
    };
    for (const Case& c : cases) {
        Bytes io;
        put_le(io, 12, c.sync, 4);
        put_le(io, 20, c.protection, 4);
        const Bytes rec = record(P, 0, io, wide("C:\\m.dll"));
        EXPECT_EQ(run(OP_CREATE_FILE_MAPPING, c.keep ? cut(rec, c.keep) : rec), c.expected);
    }
}

Bytes network_open_record() {
    Bytes x;
    put_le(x, 0, EPOCH, 8);
    put_le(x, 8, 0, 8);
    put_le(x, 16, EPOCH + 36000000000ULL, 8);  // one hour later
    put_le(x, 24, 0, 8);
    put_le(x, 32, 8192, 8);
    put_le(x, 40, 5000, 8);
    put_le(x, 48, 0x20, 4);
    return x;
}

TEST_P(FsDetail, QueryOpenAndNetworkOpenInformationGiveTheSamePairs) {
    const char* expected =
        R"({"CreationTime": "1/1/1970 1:00:00 AM", "LastAccessTime": "n/a", "LastWriteTime": "1/1/1970 2:00:00 AM", )"
        R"("ChangeTime": "n/a", "AllocationSize": "8192", "EndOfFile": "5000", "FileAttributes": "A"})";
    const Bytes x = network_open_record();
    EXPECT_EQ(run(OP_QUERY_OPEN, record(P, 0, {}), x, 3600), expected);
    EXPECT_EQ(run(OP_QUERY_INFO, record(P, 34, {}), x, 3600), expected);
    EXPECT_EQ(run(OP_QUERY_OPEN, record(P, 0, {}), cut(x, 51)), "{}");
    EXPECT_EQ(run(OP_QUERY_INFO, record(P, 34, {}), cut(x, 51)), "{}");
}

TEST_P(FsDetail, MdlComplete) {
    Bytes io;
    if (wide64()) {
        put_le(io, 12, 0xFFFFA00012345678ULL, 8);
    } else {
        put_le(io, 12, 0x8A1B2C3D, 4);
        put_le(io, 16, 0xFFFFFFFF, 4);  // beyond the 32-bit pointer
    }
    const char* expected = wide64() ? R"({"MDL": "0xffffa00012345678"})" : R"({"MDL": "0x8a1b2c3d"})";
    const Bytes rec = record(P, 0, io);
    for (uint16_t op : {OP_MDL_WRITE_COMPLETE, OP_MDL_READ_COMPLETE}) {
        EXPECT_EQ(run(op, rec), expected);
        EXPECT_EQ(run(op, cut(rec, 4 + 12 + P)), expected);
        EXPECT_EQ(run(op, cut(rec, 4 + 12 + P - 1)), "{}");
    }
}

TEST_P(FsDetail, CheckIfPossible) {
    Bytes io;
    put_le(io, 12, static_cast<uint64_t>(-5), 8);
    put_le(io, 20, 100, 8);
    for (uint32_t check : {1u, 0u, 2u}) {
        put_le(io, 36, check, 4);
        const Bytes rec = record(P, 0, io);
        const std::string op = check == 1 ? "Read" : "Write";
        EXPECT_EQ(run(OP_CHECK_IF_POSSIBLE, rec), R"({"Operation": ")" + op + R"(", "Offset": "-5", "Length": "100"})");
        EXPECT_EQ(run(OP_CHECK_IF_POSSIBLE, cut(rec, 4 + 40)), run(OP_CHECK_IF_POSSIBLE, rec));
        EXPECT_EQ(run(OP_CHECK_IF_POSSIBLE, cut(rec, 4 + 39)), "{}");
    }
}

TEST_P(FsDetail, AcquireForModWrite) {
    EXPECT_EQ(run(OP_ACQUIRE_MOD_WRITE, record(P, 0, {}, wide("C:\\p"), Bytes().u32(0xFFFFFFFF))),
              R"({"EndingOffset": "4294967295"})");
    EXPECT_EQ(run(OP_ACQUIRE_MOD_WRITE, record(P, 0, {}, wide("C:\\p"), {1, 2, 3})), "{}");
}

// ---------------------------------------------------------------------------
// File-system and device control

TEST_P(FsDetail, ControlCodes) {
    struct Case {
        uint32_t code;
        const char* expected;
    };
    const Case cases[] = {
        {0x11C017, R"({"Control": "FSCTL_PIPE_TRANSCEIVE", "WriteLength": "10", "ReadLength": "4000000000"})"},
        {0x4D0008, R"({"Control": "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"})"},
        {0x4D0014, R"({"Control": "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"})"},
        {0x9C040, R"({"Control": "FSCTL_SET_COMPRESSION"})"},
        {0x220004, R"j({"Control": "0x220004 (Device:0x22 Function:1 Method: 0)"})j"},
        {0xFFFFFFFF, R"j({"Control": "0xffffffff (Device:0xffff Function:4095 Method: 3)"})j"},
    };
    for (const Case& c : cases) {
        Bytes io;
        put_le(io, 8, 10, 4);
        put_le(io, 12, 4000000000u, 4);
        put_le(io, at(20, 28), c.code, 4);
        for (uint16_t op : {OP_FSCTL, OP_IOCTL}) EXPECT_EQ(run(op, record(P, 0, io)), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Lock and unlock

TEST_P(FsDetail, LockUnlock) {
    const size_t k = 4 * P + 12;
    Bytes io;
    put_le(io, 3 * P + 4, 100, 8);
    io.resize(k + 2);
    io[k] = 0;      // fail immediately
    io[k + 1] = 1;  // exclusive
    Bytes tail;
    put_le(tail, 0, static_cast<uint64_t>(-50), 8);
    const Bytes rec = record(P, 1, io, wide("C:\\l"), tail);

    EXPECT_EQ(run(OP_LOCK_UNLOCK, rec),
              R"({"Exclusive": "True", "Offset": "100", "Length": "-50", "Fail Immediately": "False"})");
    for (uint8_t sub : {2, 3, 4}) {
        Bytes other = rec;
        other[0] = sub;
        EXPECT_EQ(run(OP_LOCK_UNLOCK, other), R"({"Offset": "100", "Length": "-50"})");
    }
    // Block cut before the flags: both false; before the offset: 0; no path, no length.
    EXPECT_EQ(run(OP_LOCK_UNLOCK, cut(rec, 4 + k + 1)),
              R"({"Exclusive": "False", "Offset": "100", "Length": "0", "Fail Immediately": "False"})");
    EXPECT_EQ(run(OP_LOCK_UNLOCK, cut(rec, 4 + 3 * P + 11)),
              R"({"Exclusive": "False", "Offset": "0", "Length": "0", "Fail Immediately": "False"})");
}

// ---------------------------------------------------------------------------
// Security information

TEST_P(FsDetail, QueryAndSetSecurity) {
    struct Case {
        uint32_t info;
        const char* expected;
    };
    const Case cases[] = {
        {0x5, R"({"Information": "Owner, DACL"})"},
        {0x21000, R"({"Information": "Backup, Unprotected SACL"})"},
        {0x800, "{}"},
        {0, "{}"},
    };
    for (const Case& c : cases) {
        Bytes io;
        put_le(io, 12, c.info, 4);
        for (uint16_t op : {OP_QUERY_SECURITY, OP_SET_SECURITY}) {
            const Bytes rec = record(P, 0, io);
            EXPECT_EQ(run(op, rec), c.expected);
            EXPECT_EQ(run(op, cut(rec, 4 + 16)), c.expected);
            EXPECT_EQ(run(op, cut(rec, 4 + 15)), "{}");
        }
    }
}

// ---------------------------------------------------------------------------
// QueryInformationFile classes (record in the extra region)

TEST_P(FsDetail, QueryInformationClasses) {
    Bytes basic(36, 0);
    Bytes all(56, 0);
    put_le(all, 0, EPOCH, 8);
    put_le(all, 32, 0x10, 4);
    put_le(all, 40, 4096, 8);
    put_le(all, 48, 18446744073709551615ULL, 8);
    Bytes standard;
    put_le(standard, 0, 8192, 8);
    put_le(standard, 8, 100, 8);
    put_le(standard, 16, 3, 4);
    standard.u8(1).u8(0);
    // The link count does not fit; the flags are bytes 16 and 17.
    const Bytes standard18 = cut(standard, 16).u8(0).u8(1);
    Bytes internal;
    put_le(internal, 0, 0xABC, 8);
    Bytes tag;
    put_le(tag, 0, 0x400, 4);
    put_le(tag, 4, 0xA000000C, 4);

    struct Case {
        uint8_t cls;
        Bytes extra;
        const char* expected;
    };
    const Case cases[] = {
        {4, basic,
         R"({"CreationTime": "n/a", "LastAccessTime": "n/a", "LastWriteTime": "n/a", "ChangeTime": "n/a", )"
         R"("FileAttributes": "n/a"})"},
        {4, cut(basic, 35), "{}"},
        {18, all,
         R"({"CreationTime": "1/1/1970 12:00:00 AM", "LastAccessTime": "n/a", "LastWriteTime": "n/a", )"
         R"("ChangeTime": "n/a", "FileAttributes": "D", "AllocationSize": "4096", )"
         R"("EndOfFile": "18446744073709551615"})"},
        {18, cut(all, 55), "{}"},
        {5, standard,
         R"({"AllocationSize": "8192", "EndOfFile": "100", "NumberOfLinks": "3", "DeletePending": "True", )"
         R"("Directory": "False"})"},
        {5, standard18,
         R"({"AllocationSize": "8192", "EndOfFile": "100", "NumberOfLinks": "0", "DeletePending": "False", )"
         R"("Directory": "True"})"},
        {5, cut(standard, 17), "{}"},
        {6, internal, R"({"IndexNumber": "0xabc"})"},
        {6, cut(internal, 7), "{}"},
        {35, tag, R"({"Attributes": "RP", "ReparseTag": "0xa000000c"})"},
        {35, cut(tag, 7), "{}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(OP_QUERY_INFO, record(P, c.cls, {}, wide("C:\\q")), c.extra), c.expected) << int(c.cls);
}

TEST_P(FsDetail, QueryNameInformation) {
    auto name_info = [](uint32_t len, const std::string& text) {
        return Bytes().u32(len).wide(text);
    };
    struct Case {
        Bytes extra;
        const char* expected;
    };
    const Case cases[] = {
        {name_info(16, "\\dir\\f.c"), R"({"Name": "\\dir\\f.c"})"},
        {cut(name_info(5, "abc"), 9), R"({"Name": "ab"})"},     // 5 bytes: two whole characters
        {name_info(100, "abc"), R"({"Name": "abc"})"},         // longer than the region: what is there
        {cut(name_info(100, "abc"), 5), "{}"},                  // one byte left
        {name_info(1, "abc"), "{}"},
        {name_info(0, "abc"), "{}"},
        {Bytes().u32(8), "{}"},
        {{8, 0, 0}, "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(OP_QUERY_INFO, record(P, 9, {}), c.extra), c.expected);
}

// ---------------------------------------------------------------------------
// SetInformationFile classes (record after the path)

TEST_P(FsDetail, SetInformationClasses) {
    Bytes basic(36, 0);
    Bytes basic_set = basic;
    put_le(basic_set, 16, EPOCH, 8);
    put_le(basic_set, 32, 0x2020, 4);
    Bytes size;
    put_le(size, 0, static_cast<uint64_t>(-2), 8);

    struct Case {
        uint8_t cls;
        Bytes tail;
        const char* expected;
    };
    const Case cases[] = {
        {4, basic,
         R"({"CreationTime": "1/1/1601 12:00:00 AM", "LastAccessTime": "1/1/1601 12:00:00 AM", )"
         R"("LastWriteTime": "1/1/1601 12:00:00 AM", "ChangeTime": "1/1/1601 12:00:00 AM", "FileAttributes": "n/a"})"},
        {4, basic_set,
         R"({"CreationTime": "1/1/1601 12:00:00 AM", "LastAccessTime": "1/1/1601 12:00:00 AM", )"
         R"("LastWriteTime": "1/1/1970 12:00:00 AM", "ChangeTime": "1/1/1601 12:00:00 AM", "FileAttributes": "ANCI"})"},
        {4, cut(basic, 35), "{}"},
        {19, size, R"({"AllocationSize": "-2"})"},
        {19, cut(size, 7), "{}"},
        {20, size, R"({"EndOfFile": "-2"})"},
        {20, cut(size, 7), "{}"},
        {13, {1}, R"({"Delete": "True"})"},
        {13, {0}, R"({"Delete": "False"})"},
        {13, {}, R"({"Delete": "False"})"},
        {64, Bytes().u32(0x2), R"({"Delete": "False"})"},
        {64, Bytes().u32(0x3), R"({"Delete": "True"})"},
        {64, {1, 0, 0}, R"({"Delete": "False"})"},  // flags do not fit: read as 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(OP_SET_INFO, record(P, c.cls, {}, wide("C:\\s"), c.tail)), c.expected) << int(c.cls);
}

TEST_P(FsDetail, SetBasicInformationShiftsTheEpochByTheOffset) {
    EXPECT_EQ(run(OP_SET_INFO, record(P, 4, {}, {}, Bytes(36, 0)), {}, 7200),
              R"({"CreationTime": "1/1/1601 2:00:00 AM", "LastAccessTime": "1/1/1601 2:00:00 AM", )"
              R"("LastWriteTime": "1/1/1601 2:00:00 AM", "ChangeTime": "1/1/1601 2:00:00 AM", "FileAttributes": "n/a"})");
}

// Flag, padding to the pointer size, root handle, name length, UTF-16 name.
Bytes rename_info(int p, uint8_t replace, uint32_t len, const std::string& name) {
    Bytes b(2 * p, 0xCC);
    b[0] = replace;
    return b.u32(len).wide(name);
}

TEST_P(FsDetail, RenameAndLink) {
    struct Case {
        Path path;
        Bytes tail;
        const char* expected;
    };
    const Case cases[] = {
        {wide("C:\\dir\\a.txt"), rename_info(P, 1, 10, "b.txt"),
         R"({"ReplaceIfExists": "True", "FileName": "C:\\dir\\b.txt"})"},
        {ascii("C:\\d\\a"), rename_info(P, 0, 10, "b.txt"), R"({"ReplaceIfExists": "False", "FileName": "C:\\d\\b.txt"})"},
        {wide("C:\\dir\\a.txt"), rename_info(P, 0, 24, "\\??\\C:\\x.txt"),
         R"({"ReplaceIfExists": "False", "FileName": "\\??\\C:\\x.txt"})"},
        {wide("a.txt"), rename_info(P, 0, 10, "b.txt"), R"({"ReplaceIfExists": "False", "FileName": "b.txt"})"},
        {wide("C:\\dir\\a.txt"), rename_info(P, 0, 1, "b"), R"({"ReplaceIfExists": "False", "FileName": ""})"},
        {wide("C:\\dir\\a.txt"), rename_info(P, 1, 0, ""), R"({"ReplaceIfExists": "True"})"},
        {wide("C:\\dir\\a.txt"), rename_info(P, 1, 12, "b.txt"), R"({"ReplaceIfExists": "True"})"},  // name cut short
        {wide("C:\\dir\\a.txt"), cut(rename_info(P, 1, 10, "b.txt"), 2 * P + 3), R"({"ReplaceIfExists": "True"})"},
        {wide("C:\\dir\\a.txt"), {}, "{}"},
    };
    for (const Case& c : cases)
        for (uint8_t cls : {10, 65, 66, 11})
            EXPECT_EQ(run(OP_SET_INFO, record(P, cls, {}, c.path, c.tail)), c.expected) << int(cls);
}

// ---------------------------------------------------------------------------
// QueryVolumeInformation classes

Bytes volume_info(uint64_t time, uint32_t serial, uint32_t label_len, uint8_t objects, const std::string& label) {
    return Bytes().u64(time).u32(serial).u32(label_len).u8(objects).u8(0).wide(label);
}

TEST_P(FsDetail, QueryInformationVolume) {
    struct Case {
        Bytes extra;
        const char* expected;
    };
    const char* head = R"({"VolumeCreationTime": "1/1/1970 12:00:00 AM", "VolumeSerialNumber": "1A2B-3C4D", )";
    const Case cases[] = {
        {volume_info(EPOCH, 0x1A2B3C4D, 8, 1, "DATA"), R"("SupportsObjects": "True", "VolumeLabel": "DATA"})"},
        {cut(volume_info(EPOCH, 0x1A2B3C4D, 100, 0, "ABC"), 23), R"("SupportsObjects": "False", "VolumeLabel": "AB"})"},
        {volume_info(EPOCH, 0x1A2B3C4D, 5, 0, "ABC"), R"("SupportsObjects": "False", "VolumeLabel": "AB"})"},
        {volume_info(EPOCH, 0x1A2B3C4D, 0, 0, "ABC"), R"("SupportsObjects": "False", "VolumeLabel": ""})"},
        {cut(volume_info(EPOCH, 0x1A2B3C4D, 4, 2, "AB"), 17), R"("SupportsObjects": "True", "VolumeLabel": ""})"},
        {cut(volume_info(EPOCH, 0x1A2B3C4D, 4, 0, "AB"), 19), R"("SupportsObjects": "False", "VolumeLabel": ""})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(OP_QUERY_VOLUME, record(P, 1, {}), c.extra), std::string(head) + c.expected);
    EXPECT_EQ(run(OP_QUERY_VOLUME, record(P, 1, {}), cut(volume_info(EPOCH, 1, 0, 0, ""), 16)), "{}");
    EXPECT_EQ(run(OP_QUERY_VOLUME, record(P, 1, {}), volume_info(0, 0x0000000F, 0, 0, "")),
              R"({"VolumeCreationTime": "1/1/1601 12:00:00 AM", "VolumeSerialNumber": "0000-000F", )"
              R"("SupportsObjects": "False", "VolumeLabel": ""})");
}

TEST_P(FsDetail, QueryVolumeSizes) {
    Bytes size;
    put_le(size, 0, 1000000, 8);
    put_le(size, 8, 250000, 8);
    put_le(size, 16, 8, 4);
    put_le(size, 20, 512, 4);
    Bytes full;
    put_le(full, 0, 1000000, 8);
    put_le(full, 8, 200000, 8);
    put_le(full, 16, 250000, 8);
    put_le(full, 24, 8, 4);
    put_le(full, 28, 4096, 4);
    const Bytes rec3 = record(P, 3, {}), rec7 = record(P, 7, {});
    EXPECT_EQ(run(OP_QUERY_VOLUME, rec3, size),
              R"({"TotalAllocationUnits": "1000000", "AvailableAllocationUnits": "250000", )"
              R"("SectorsPerAllocationUnit": "8", "BytesPerSector": "512"})");
    EXPECT_EQ(run(OP_QUERY_VOLUME, rec3, cut(size, 23)), "{}");
    EXPECT_EQ(run(OP_QUERY_VOLUME, rec7, full),
              R"({"TotalAllocationUnits": "1000000", "CallerAvailableAllocationUnits": "200000", )"
              R"("ActualAvailableAllocationUnits": "250000", "SectorsPerAllocationUnit": "8", "BytesPerSector": "4096"})");
    EXPECT_EQ(run(OP_QUERY_VOLUME, rec7, cut(full, 31)), "{}");
}

TEST_P(FsDetail, QueryDeviceInformationVolume) {
    struct Case {
        uint32_t type, characteristics;
        const char* expected;
    };
    const Case cases[] = {
        {7, 0x21, R"({"DeviceType": "Disk", "Characteristics": "Removable, Mounted"})"},
        {1, 0xFF00, R"({"DeviceType": "Beep"})"},
        {45, 0x80, R"({"DeviceType": "ACPI", "Characteristics": "Secure Open"})"},
        {0x2E, 0, R"({"DeviceType": "0x2e"})"},
        {0, 0x10, R"({"DeviceType": "0x0", "Characteristics": "Remote"})"},
    };
    for (const Case& c : cases) {
        const Bytes x = Bytes().u32(c.type).u32(c.characteristics);
        EXPECT_EQ(run(OP_QUERY_VOLUME, record(P, 4, {}), x), c.expected);
        EXPECT_EQ(run(OP_QUERY_VOLUME, record(P, 4, {}), cut(x, 7)), "{}");
    }
}

TEST_P(FsDetail, QueryAttributeInformationVolume) {
    auto attr_info = [](uint32_t attrs, int32_t max_len, uint32_t name_len, const std::string& name) {
        return Bytes().u32(attrs).u32(static_cast<uint32_t>(max_len)).u32(name_len).wide(name);
    };
    struct Case {
        Bytes extra;
        const char* expected;
    };
    const Case cases[] = {
        {attr_info(0x3, 255, 8, "NTFS"),
         R"({"FileSystemAttributes": "Case Preserved, Case Sensitive", "MaximumComponentNameLength": "255", )"
         R"("FileSystemName": "NTFS"})"},
        {attr_info(0x700, -1, 0, "NTFS"), R"({"FileSystemAttributes": "0x700", "MaximumComponentNameLength": "-1"})"},
        {attr_info(0x20703, 0, 10, "NTFS"),  // name longer than the region
         R"({"FileSystemAttributes": "Case Preserved, Case Sensitive, EFS, 0x700", "MaximumComponentNameLength": "0"})"},
        {attr_info(0, 12, 6, "FAT"),
         R"({"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "12", "FileSystemName": "FAT"})"},
        {cut(attr_info(0x3, 255, 0, ""), 11), "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(OP_QUERY_VOLUME, record(P, 5, {}), c.extra), c.expected);
}

// ---------------------------------------------------------------------------
// DirectoryControl

struct DirLayout {
    uint32_t cls;
    const char* name;
    size_t name_len_at, name_at;
};
const DirLayout DIR_LAYOUTS[] = {
    {1, "FileDirectoryInformation", 60, 64},        {2, "FileFullDirectoryInformation", 60, 68},
    {3, "FileBothDirectoryInformation", 60, 94},    {12, "FileNamesInformation", 8, 12},
    {37, "FileIdBothDirectoryInformation", 60, 104}, {38, "FileIdFullDirectoryInformation", 60, 80},
};

// A chain of entries, each aligned to 8 bytes; the last one ends the chain.
Bytes listing(const DirLayout& l, const std::vector<std::string>& names) {
    Bytes x;
    for (size_t i = 0; i < names.size(); ++i) {
        const size_t e = x.size();
        const size_t entry = (l.name_at + 2 * names[i].size() + 7) / 8 * 8;
        x.resize(e + entry, 0xDD);
        put_le(x, e, i + 1 < names.size() ? static_cast<uint32_t>(entry) : 0, 4);
        put_le(x, e + 4, static_cast<uint32_t>(i), 4);
        put_le(x, e + l.name_len_at, static_cast<uint32_t>(2 * names[i].size()), 4);
        const Bytes n = Bytes().wide(names[i]);
        std::copy(n.begin(), n.end(), x.begin() + e + l.name_at);
    }
    return x;
}

class FsDirectory : public FsDetail {
protected:
    Bytes query(uint32_t cls, const Path& filter = {}) const {
        Bytes io;
        put_le(io, at(20, 28), cls, 4);
        Bytes tail;
        if (filter.word != 0) tail.u16(filter.word).raw(filter.body);
        return record(P, 1, io, wide("C:\\dir"), tail);
    }
};

INSTANTIATE_TEST_SUITE_P(PointerSizes, FsDirectory, ::testing::Values(4, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 8 ? "x64" : "x86"; });

TEST_P(FsDirectory, EveryInformationClassFindsItsNames) {
    for (const DirLayout& l : DIR_LAYOUTS) {
        const std::string head = std::string(R"({"FileInformationClass": ")") + l.name + "\"";
        EXPECT_EQ(run(OP_DIRECTORY, query(l.cls), listing(l, {"one.txt", "two"})),
                  head + R"(, "1": "one.txt", "2": "two"})");
        EXPECT_EQ(run(OP_DIRECTORY, query(l.cls)), head + "}");
    }
}

TEST_P(FsDirectory, FilterShiftsTheKeys) {
    const DirLayout& l = DIR_LAYOUTS[0];
    const Bytes x = listing(l, {".", "..", "a.txt"});
    EXPECT_EQ(run(OP_DIRECTORY, query(1, wide("*.txt")), x),
              R"({"FileInformationClass": "FileDirectoryInformation", "Filter": "*.txt", "2": ".", "3": "..", "4": "a.txt"})");
    EXPECT_EQ(run(OP_DIRECTORY, query(1, ascii("*.txt")), x),
              R"({"FileInformationClass": "FileDirectoryInformation", "Filter": "*.txt", "2": ".", "3": "..", "4": "a.txt"})");
    EXPECT_EQ(run(OP_DIRECTORY, query(1), x),
              R"({"FileInformationClass": "FileDirectoryInformation", "1": ".", "2": "..", "3": "a.txt"})");
    // A filter whose text does not fit in the record is left out.
    const Bytes cut_filter = query(1, wide("*.txt"));
    EXPECT_EQ(run(OP_DIRECTORY, cut(cut_filter, cut_filter.size() - 1), x),
              R"({"FileInformationClass": "FileDirectoryInformation", "1": ".", "2": "..", "3": "a.txt"})");
}

TEST_P(FsDirectory, AtMostSixNamesAreListed) {
    const Bytes x = listing(DIR_LAYOUTS[3], {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    EXPECT_EQ(run(OP_DIRECTORY, query(12), x),
              R"({"FileInformationClass": "FileNamesInformation", "1": "a", "2": "b", "3": "c", "4": "d", )"
              R"("5": "e", "6": "f"})");
    EXPECT_EQ(run(OP_DIRECTORY, query(12, wide("*")), x),
              R"({"FileInformationClass": "FileNamesInformation", "Filter": "*", "2": "a", "3": "b", "4": "c", )"
              R"("5": "d", "6": "e", "7": "f"})");
}

TEST_P(FsDirectory, UnnamedEntriesStillCount) {
    EXPECT_EQ(run(OP_DIRECTORY, query(12), listing(DIR_LAYOUTS[3], {"a", "", "c"})),
              R"({"FileInformationClass": "FileNamesInformation", "1": "a", "3": "c"})");
    // Seven entries with one unnamed: six names still fit.
    EXPECT_EQ(run(OP_DIRECTORY, query(12), listing(DIR_LAYOUTS[3], {"a", "", "c", "d", "e", "f", "g"})),
              R"({"FileInformationClass": "FileNamesInformation", "1": "a", "3": "c", "4": "d", "5": "e", )"
              R"("6": "f", "7": "g"})");
}

TEST_P(FsDirectory, DamagedListings) {
    const DirLayout& l = DIR_LAYOUTS[3];
    const char* head = R"({"FileInformationClass": "FileNamesInformation")";
    Bytes past_end = listing(l, {"a", "b", "c"});
    put_le(past_end, 0, 0xFFFFFFF8, 4);  // the first entry points far past the region
    Bytes name_too_long = listing(l, {"a", "b", "c"});
    put_le(name_too_long, 16 + 8, 200, 4);  // second name does not fit: skipped
    const Bytes three = listing(l, {"a", "b", "c"});
    struct Case {
        Bytes extra;
        const char* rest;
    };
    const Case cases[] = {
        {past_end, R"(, "1": "a"})"},
        {name_too_long, R"(, "1": "a", "3": "c"})"},
        {cut(three, 16 + 11), R"(, "1": "a"})"},  // second entry's fixed part cut off
        {cut(three, 16 + 8), R"(, "1": "a"})"},   // 8 bytes left: the walk goes on, the fixed part does not fit
        {cut(three, 7), "}"},                      // region under 8 bytes: no walk
    };
    for (const Case& c : cases) EXPECT_EQ(run(OP_DIRECTORY, query(12), c.extra), std::string(head) + c.rest);
}

TEST_P(FsDirectory, UnknownClassIsANumberWithoutListing) {
    EXPECT_EQ(run(OP_DIRECTORY, query(99), listing(DIR_LAYOUTS[3], {"a"})), R"({"FileInformationClass": 99})");
    EXPECT_EQ(run(OP_DIRECTORY, query(99, wide("*.c")), listing(DIR_LAYOUTS[3], {"a"})),
              R"({"FileInformationClass": 99, "Filter": "*.c"})");
}

TEST_P(FsDetail, NotifyChangeDirectory) {
    struct Case {
        uint32_t filter;
        const char* expected;
    };
    const Case cases[] = {
        {0, R"({"Filter": "0x0"})"},
        {0x3, R"({"Filter": "FILE_NOTIFY_CHANGE_FILE_NAME, FILE_NOTIFY_CHANGE_DIR_NAME"})"},
        {0x880, R"({"Filter": "FILE_NOTIFY_CHANGE_STREAM_WRITE"})"},
        {0x80, R"({"Filter": "0x80"})"},
    };
    for (const Case& c : cases) {
        Bytes io;
        put_le(io, at(16, 20), c.filter, 4);
        EXPECT_EQ(run(OP_DIRECTORY, record(P, 2, io, wide("C:\\w"))), c.expected);
    }
}

}  // namespace
