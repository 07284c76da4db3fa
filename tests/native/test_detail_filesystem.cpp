// File-system event details: every handler, in 32- and 64-bit captures. The
// handler cases are the rows of tests/data/detail_cases.json (shared with the
// Python suite), one test per group and pointer size; the records cut at
// every length are built by the helpers below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "pml_detail.h"
#include "test_bytes.h"
#include "test_detail_cases.h"

using namespace vantrel;

namespace {

struct Path {
    uint16_t word = 0;
    Bytes body;
};
Path wide(const std::string& s) { return {static_cast<uint16_t>(s.size()), Bytes().wide(s)}; }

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

    // Copies into buffers of exactly the given size, so that a sanitizer
    // build catches any read past either range.
    std::string run(uint16_t op, const Bytes& detail, const Bytes& extra = {}, int tz = 0) const {
        const ExactBytes d(detail), x(extra);
        return extract_filesystem_detail_json(detail.empty() ? nullptr : d.data(), d.size(), op,
                                              extra.empty() ? nullptr : x.data(), x.size(), P, tz);
    }

    // The table's rows of one group for this pointer size.
    void run_group(const char* group) const {
        const auto cases = detail_cases("filesystem", group, P);
        ASSERT_FALSE(cases.empty()) << group;
        for (const DetailCase* c : cases)
            EXPECT_EQ(run(c->operation, c->detail(), c->has_extra ? c->extra() : Bytes{}, c->tz_offset), c->expected)
                << c->name;
    }
};

INSTANTIATE_TEST_SUITE_P(PointerSizes, FsDetail, ::testing::Values(4, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 8 ? "x64" : "x86"; });

// The groups of file-system rows in tests/data/detail_cases.json, one test each.
const char* const GROUPS[] = {
    "OperationsWithoutHandlerGiveEmptyObject",
    "RecordOfOneByteStillDispatchesOnSubOperation",
    "AsciiAndWidePathsAreSkippedToTheOperationBytes",
    "ReadWrite",
    "ReadWriteWithShortBlockReadsMissingFieldsAsZero",
    "CreateFile",
    "CreateFileWithoutOperationBytes",
    "CreateFileMapping",
    "QueryOpenAndNetworkOpenInformationGiveTheSamePairs",
    "MdlComplete",
    "CheckIfPossible",
    "AcquireForModWrite",
    "ControlCodes",
    "LockUnlock",
    "QueryAndSetSecurity",
    "QueryInformationClasses",
    "QueryNameInformation",
    "SetInformationClasses",
    "SetBasicInformationShiftsTheEpochByTheOffset",
    "RenameAndLink",
    "QueryInformationVolume",
    "QueryVolumeSizes",
    "QueryDeviceInformationVolume",
    "QueryAttributeInformationVolume",
    "EveryInformationClassFindsItsNames",
    "FilterShiftsTheKeys",
    "AtMostSixNamesAreListed",
    "UnnamedEntriesStillCount",
    "DamagedListings",
    "UnknownClassIsANumberWithoutListing",
    "NotifyChangeDirectory",
    "Families",
    "DamagedRecords",
    "TimeZone",
};

TEST(FsDetailTable, EveryGroupIsRun) {
    for (const DetailCase* c : detail_cases("filesystem")) {
        EXPECT_TRUE(c->pointer_size == 4 || c->pointer_size == 8) << c->name;
        EXPECT_NE(std::find_if(std::begin(GROUPS), std::end(GROUPS),
                               [&](const char* g) { return std::string(g) == c->group; }),
                  std::end(GROUPS))
            << c->group;
    }
}

// Every row, its record cut at every length and its extra region cut at
// every length: the results stay objects and (under a sanitizer build)
// nothing is read outside either range.
TEST_P(FsDetail, TruncatedRecordsAndRegionsAreDecodedSafely) {
    const std::pair<uint16_t, uint8_t> rows[] = {
        {30, 7},  {30, 4},  {30, 3},  {30, 5},  {30, 1},  {32, 1},  {32, 2}, {26, 4},  {26, 19}, {26, 20},
        {26, 10}, {26, 65}, {26, 66}, {26, 11}, {26, 13}, {26, 64}, {25, 4}, {25, 18}, {25, 5},  {25, 6},
        {25, 34}, {25, 9},  {25, 35}, {23, 0},  {24, 0},  {5, 0},   {3, 0},  {20, 0},  {19, 0},  {6, 0},
        {2, 0},   {4, 0},   {7, 0},   {17, 0},  {33, 0},  {34, 0},  {37, 1}, {40, 0},  {41, 0}};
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

// The same for every record and region of the table.
TEST_P(FsDetail, TableRecordsCutAtEveryLengthStayObjects) {
    for (const DetailCase* c : detail_cases("filesystem", "", P)) {
        const Bytes detail = c->detail(), extra = c->has_extra ? c->extra() : Bytes{};
        for (size_t n = 0; n < detail.size(); ++n) {
            const std::string json = run(c->operation, cut(detail, n), extra, c->tz_offset);
            ASSERT_TRUE(json.front() == '{' && json.back() == '}') << c->name << " " << n;
        }
        for (size_t n = 0; n < extra.size(); ++n) {
            const std::string json = run(c->operation, detail, cut(extra, n), c->tz_offset);
            ASSERT_TRUE(json.front() == '{' && json.back() == '}') << c->name << " x" << n;
        }
    }
}

// ---------------------------------------------------------------------------
// The handler table

class FsDirectory : public FsDetail {};

INSTANTIATE_TEST_SUITE_P(PointerSizes, FsDirectory, ::testing::Values(4, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 8 ? "x64" : "x86"; });

TEST_P(FsDetail, OperationsWithoutHandlerGiveEmptyObject) { run_group("OperationsWithoutHandlerGiveEmptyObject"); }
TEST_P(FsDetail, RecordOfOneByteStillDispatchesOnSubOperation) {
    run_group("RecordOfOneByteStillDispatchesOnSubOperation");
}
TEST_P(FsDetail, AsciiAndWidePathsAreSkippedToTheOperationBytes) {
    run_group("AsciiAndWidePathsAreSkippedToTheOperationBytes");
}
TEST_P(FsDetail, ReadWrite) { run_group("ReadWrite"); }
TEST_P(FsDetail, ReadWriteWithShortBlockReadsMissingFieldsAsZero) {
    run_group("ReadWriteWithShortBlockReadsMissingFieldsAsZero");
}
TEST_P(FsDetail, CreateFile) { run_group("CreateFile"); }
TEST_P(FsDetail, CreateFileWithoutOperationBytes) { run_group("CreateFileWithoutOperationBytes"); }
TEST_P(FsDetail, CreateFileMapping) { run_group("CreateFileMapping"); }
TEST_P(FsDetail, QueryOpenAndNetworkOpenInformationGiveTheSamePairs) {
    run_group("QueryOpenAndNetworkOpenInformationGiveTheSamePairs");
}
TEST_P(FsDetail, MdlComplete) { run_group("MdlComplete"); }
TEST_P(FsDetail, CheckIfPossible) { run_group("CheckIfPossible"); }
TEST_P(FsDetail, AcquireForModWrite) { run_group("AcquireForModWrite"); }
TEST_P(FsDetail, ControlCodes) { run_group("ControlCodes"); }
TEST_P(FsDetail, LockUnlock) { run_group("LockUnlock"); }
TEST_P(FsDetail, QueryAndSetSecurity) { run_group("QueryAndSetSecurity"); }
TEST_P(FsDetail, QueryInformationClasses) { run_group("QueryInformationClasses"); }
TEST_P(FsDetail, QueryNameInformation) { run_group("QueryNameInformation"); }
TEST_P(FsDetail, SetInformationClasses) { run_group("SetInformationClasses"); }
TEST_P(FsDetail, SetBasicInformationShiftsTheEpochByTheOffset) {
    run_group("SetBasicInformationShiftsTheEpochByTheOffset");
}
TEST_P(FsDetail, RenameAndLink) { run_group("RenameAndLink"); }
TEST_P(FsDetail, QueryInformationVolume) { run_group("QueryInformationVolume"); }
TEST_P(FsDetail, QueryVolumeSizes) { run_group("QueryVolumeSizes"); }
TEST_P(FsDetail, QueryDeviceInformationVolume) { run_group("QueryDeviceInformationVolume"); }
TEST_P(FsDetail, QueryAttributeInformationVolume) { run_group("QueryAttributeInformationVolume"); }
TEST_P(FsDirectory, EveryInformationClassFindsItsNames) { run_group("EveryInformationClassFindsItsNames"); }
TEST_P(FsDirectory, FilterShiftsTheKeys) { run_group("FilterShiftsTheKeys"); }
TEST_P(FsDirectory, AtMostSixNamesAreListed) { run_group("AtMostSixNamesAreListed"); }
TEST_P(FsDirectory, UnnamedEntriesStillCount) { run_group("UnnamedEntriesStillCount"); }
TEST_P(FsDirectory, DamagedListings) { run_group("DamagedListings"); }
TEST_P(FsDirectory, UnknownClassIsANumberWithoutListing) { run_group("UnknownClassIsANumberWithoutListing"); }
TEST_P(FsDetail, NotifyChangeDirectory) { run_group("NotifyChangeDirectory"); }
// The cases the Python suite also reads through whole captures.
TEST_P(FsDetail, Families) { run_group("Families"); }
TEST_P(FsDetail, DamagedRecords) { run_group("DamagedRecords"); }
TEST_P(FsDetail, TimeZone) { run_group("TimeZone"); }

}  // namespace
