/*
 * Holds the fixed name tables of event classes, operations, file-system sub-operations, result
 * codes and read/write categories as constexpr arrays, and serves them two ways. The build_*
 * functions copy the rows into fresh unordered_maps keyed by lut_key. The lookup functions read
 * tables indexed directly by code: SubOpTable, ResultTable and CategoryTable are filled while
 * compiling, and the protocol names and the reverse name-to-code maps are built on the first call.
 * In the operation arrays the position of a name is its operation code, so rows must never be
 * reordered or removed.
 */
#include "pml_consts.h"

#include <array>
#include <cstddef>
#include <iterator>

#include "pml_utils.h"

namespace vantrel {

namespace {

// Indexed by class code, so "Unknown" is class 0 and "Network" is EC_NETWORK; the static_assert
// below fails the build if a class constant is added without a name.
constexpr std::string_view CLASS_NAMES[] = {"Unknown", "Process", "Registry", "File System", "Profiling", "Network"};
static_assert(std::size(CLASS_NAMES) == EC_NETWORK + 1, "a name for every class");

// Operation names by class; the operation code is the index. These are the
// names users see and type in filters, so odd spellings ("RegRestorekey") and
// placeholder names ("Unknown1") are kept letter for letter.
constexpr std::string_view PROCESS_OPS[] = {
    "Process Defined", "Process Create", "Process Exit",  "Thread Create",      "Thread Exit",
    "Load Image",      "Thread Profile", "Process Start", "Process Statistics", "System Statistics",
};
// For example, index 4 is RegSetValue, which CATEGORIES marks as "Write", and index 17 is
// RegQueryKeySecurity, marked "Read Metadata".
constexpr std::string_view REGISTRY_OPS[] = {
    "RegOpenKey",        "RegCreateKey",        "RegCloseKey",    "RegQueryKey",
    "RegSetValue",       "RegQueryValue",       "RegEnumValue",   "RegEnumKey",
    "RegSetInfoKey",     "RegDeleteKey",        "RegDeleteValue", "RegFlushKey",
    "RegLoadKey",        "RegUnloadKey",        "RegRenameKey",   "RegQueryMultipleValueKey",
    "RegSetKeySecurity", "RegQueryKeySecurity", "Unknown1",       "RegRestorekey",
    "Unknown3",
};
// Counted from 0, index 25 is QueryInformationFile, 26 SetInformationFile, 30
// QueryVolumeInformation, 32 DirectoryControl, 37 LockUnlockFile and 47 PlugAndPlay: the
// operations that SUB_OPS and SubOpTable::OPS name, so a shift here silently breaks those rows.
constexpr std::string_view FS_OPS[] = {
    "VolumeDismount",
    "VolumeMount",
    "FASTIO_MDL_WRITE_COMPLETE",
    "WriteFile2",
    "FASTIO_MDL_READ_COMPLETE",
    "ReadFile2",
    "QueryOpen",
    "FASTIO_CHECK_IF_POSSIBLE",
    "IRP_MJ_12",
    "IRP_MJ_11",
    "IRP_MJ_10",
    "IRP_MJ_9",
    "IRP_MJ_8",
    "FASTIO_NOTIFY_STREAM_FO_CREATION",
    "FASTIO_RELEASE_FOR_CC_FLUSH",
    "FASTIO_ACQUIRE_FOR_CC_FLUSH",
    "FASTIO_RELEASE_FOR_MOD_WRITE",
    "FASTIO_ACQUIRE_FOR_MOD_WRITE",
    "FASTIO_RELEASE_FOR_SECTION_SYNCHRONIZATION",
    "CreateFileMapping",
    "CreateFile",
    "CreatePipe",
    "IRP_MJ_CLOSE",
    "ReadFile",
    "WriteFile",
    "QueryInformationFile",
    "SetInformationFile",
    "QueryEAFile",
    "SetEAFile",
    "FlushBuffersFile",
    "QueryVolumeInformation",
    "SetVolumeInformation",
    "DirectoryControl",
    "FileSystemControl",
    "DeviceIoControl",
    "InternalDeviceIoControl",
    "Shutdown",
    "LockUnlockFile",
    "CloseFile",
    "CreateMailSlot",
    "QuerySecurityFile",
    "SetSecurityFile",
    "Power",
    "SystemControl",
    "DeviceChange",
    "QueryFileQuota",
    "SetFileQuota",
    "PlugAndPlay",
};
// Only three names, so profiling operations from 3 up have no name and read as empty.
constexpr std::string_view PROFILING_OPS[] = {
    "Thread Profiling",
    "Process Profiling",
    "Debug Output Profiling",
};
// Also the source of the "TCP ..." and "UDP ..." names in ProtocolNames, one per index.
constexpr std::string_view NETWORK_OPS[] = {
    "Unknown", "Other", "Send", "Receive", "Accept", "Connect", "Disconnect", "Reconnect", "Retransmit", "TCPCopy",
};

// Ties a class code to its operation array; build_operation_lut walks these rows and
// operation_table_name scans them linearly. Class 0 has no row, so it has no operation names.
struct ClassOps {
    uint32_t event_class;
    const std::string_view* names;
    size_t count;
};

// One row per class from EC_PROCESS to EC_NETWORK, each count taken from its array so the bounds
// stay in step with the names.
constexpr ClassOps CLASS_OPS[] = {
    {EC_PROCESS, PROCESS_OPS, std::size(PROCESS_OPS)},
    {EC_REGISTRY, REGISTRY_OPS, std::size(REGISTRY_OPS)},
    {EC_FS, FS_OPS, std::size(FS_OPS)},
    {EC_PROFILING, PROFILING_OPS, std::size(PROFILING_OPS)},
    {EC_NETWORK, NETWORK_OPS, std::size(NETWORK_OPS)},
};

// Keyed by file-system operation code alone, with no class, because only file-system operations
// carry sub-operations.
struct SubOpName {
    uint32_t operation;
    uint32_t sub_operation;
    std::string_view name;
};

// Only the seven file-system operations that carry a sub-operation byte.
constexpr SubOpName SUB_OPS[] = {
    {25, 4, "QueryBasicInformationFile"},
    {25, 5, "QueryStandardInformationFile"},
    {25, 6, "QueryFileInternalInformationFile"},
    {25, 7, "QueryEaInformationFile"},
    {25, 9, "QueryNameInformationFile"},
    {25, 14, "QueryPositionInformationFile"},
    {25, 18, "QueryAllInformationFile"},
    {25, 20, "QueryEndOfFile"},
    {25, 22, "QueryStreamInformationFile"},
    {25, 28, "QueryCompressionInformationFile"},
    {25, 29, "QueryId"},
    {25, 31, "QueryMoveClusterInformationFile"},
    {25, 34, "QueryNetworkOpenInformationFile"},
    {25, 35, "QueryAttributeTagFile"},
    {25, 37, "QueryIdBothDirectory"},
    {25, 39, "QueryValidDataLength"},
    {25, 40, "QueryShortNameInformationFile"},
    {25, 43, "QueryIoPiorityHint"},
    {25, 46, "QueryLinks"},
    {25, 48, "QueryNormalizedNameInformationFile"},
    {25, 49, "QueryNetworkPhysicalNameInformationFile"},
    {25, 50, "QueryIdGlobalTxDirectoryInformation"},
    {25, 51, "QueryIsRemoteDeviceInformation"},
    {25, 52, "QueryAttributeCacheInformation"},
    {25, 53, "QueryNumaNodeInformation"},
    {25, 54, "QueryStandardLinkInformation"},
    {25, 55, "QueryRemoteProtocolInformation"},
    {25, 56, "QueryRenameInformationBypassAccessCheck"},
    {25, 57, "QueryLinkInformationBypassAccessCheck"},
    {25, 58, "QueryVolumeNameInformation"},
    {25, 59, "QueryIdInformation"},
    {25, 60, "QueryIdExtdDirectoryInformation"},
    {25, 62, "QueryHardLinkFullIdInformation"},
    {25, 63, "QueryIdExtdBothDirectoryInformation"},
    {25, 67, "QueryDesiredStorageClassInformation"},
    {25, 68, "QueryStatInformation"},
    {25, 69, "QueryMemoryPartitionInformation"},
    {25, 70, "QuerySatLxInformation"},
    {25, 71, "QueryCaseSensitiveInformation"},
    {25, 72, "QueryLinkInformationEx"},
    {25, 73, "QueryLinkInfomraitonBypassAccessCheck"},
    {25, 74, "QueryStorageReservedIdInformation"},
    {25, 75, "QueryCaseSensitiveInformationForceAccessCheck"},
    {26, 4, "SetBasicInformationFile"},
    {26, 10, "SetRenameInformationFile"},
    {26, 11, "SetLinkInformationFile"},
    {26, 13, "SetDispositionInformationFile"},
    {26, 14, "SetPositionInformationFile"},
    {26, 19, "SetAllocationInformationFile"},
    {26, 20, "SetEndOfFileInformationFile"},
    {26, 22, "SetFileStreamInformation"},
    {26, 23, "SetPipeInformation"},
    {26, 39, "SetValidDataLengthInformationFile"},
    {26, 40, "SetShortNameInformation"},
    {26, 61, "SetReplaceCompletionInformation"},
    {26, 64, "SetDispositionInformationEx"},
    {26, 65, "SetRenameInformationEx"},
    {26, 66, "SetRenameInformationExBypassAccessCheck"},
    {26, 74, "SetStorageReservedIdInformation"},
    {30, 1, "QueryInformationVolume"},
    {30, 2, "QueryLabelInformationVolume"},
    {30, 3, "QuerySizeInformationVolume"},
    {30, 4, "QueryDeviceInformationVolume"},
    {30, 5, "QueryAttributeInformationVolume"},
    {30, 6, "QueryControlInformationVolume"},
    {30, 7, "QueryFullSizeInformationVolume"},
    {30, 8, "QueryObjectIdInformationVolume"},
    {31, 1, "SetControlInformationVolume"},
    {31, 2, "SetLabelInformationVolume"},
    {31, 8, "SetObjectIdInformationVolume"},
    {32, 1, "QueryDirectory"},
    {32, 2, "NotifyChangeDirectory"},
    {37, 1, "LockFile"},
    {37, 2, "UnlockFileSingle"},
    {37, 3, "UnlockFileAll"},
    {37, 4, "UnlockFileByKey"},
    {47, 0, "StartDevice"},
    {47, 1, "QueryRemoveDevice"},
    {47, 2, "RemoveDevice"},
    {47, 3, "CancelRemoveDevice"},
    {47, 4, "StopDevice"},
    {47, 5, "QueryStopDevice"},
    {47, 6, "CancelStopDevice"},
    {47, 7, "QueryDeviceRelations"},
    {47, 8, "QueryInterface"},
    {47, 9, "QueryCapabilities"},
    {47, 10, "QueryResources"},
    {47, 11, "QueryResourceRequirements"},
    {47, 12, "QueryDeviceText"},
    {47, 13, "FilterResourceRequirements"},
    {47, 15, "ReadConfig"},
    {47, 16, "WriteConfig"},
    {47, 17, "Eject"},
    {47, 18, "SetLock"},
    {47, 19, "QueryId2"},
    {47, 20, "QueryPnpDeviceState"},
    {47, 21, "QueryBusInformation"},
    {47, 22, "DeviceUsageNotification"},
    {47, 23, "SurpriseRemoval"},
    {47, 24, "QueryLegacyBusInformation"},
};

// A plain code-to-name row; RESULTS may give the same name to two codes, as with "BAD NETWORK
// PATH" for 0xC00000BE and 0xC00000C1.
struct ResultName {
    uint32_t code;
    std::string_view name;
};

// 0x103 (pending) has an empty name on purpose: such events show neither a
// result nor a duration.
constexpr ResultName RESULTS[] = {
    {0x00000000, "SUCCESS"},
    {0x00000103, ""},
    {0x00000104, "REPARSE"},
    {0x00000105, "MORE ENTRIES"},
    {0x00000108, "OPLOCK BREAK IN PROGRESS"},
    {0x0000010B, "NOTIFY CLEANUP"},
    {0x0000010C, "NOTIFY ENUM DIR"},
    {0x0000012A, "FILE LOCKED WITH ONLY READERS"},
    {0x0000012B, "FILE LOCKED WITH WRITERS"},
    {0x00000215, "OPLOCK SWITCHED TO NEW HANDLE"},
    {0x00000216, "OPLOCK HANDLE CLOSED"},
    {0x00000367, "WAIT FOR OPLOCK"},
    {0x40000016, "PREDEFINED HANDLE"},
    {0x80000002, "DATATYPE MISALIGNMENT"},
    {0x80000005, "BUFFER OVERFLOW"},
    {0x80000006, "NO MORE FILES"},
    {0x80000015, "INVALID EA FLAG"},
    {0x8000001A, "NO MORE ENTRIES"},
    {0xC0000001, "UNSUCCESSFUL"},
    {0xC0000002, "NOT IMPLEMENTED"},
    {0xC0000003, "INVALID INFO CLASS"},
    {0xC0000004, "INFO LENGTH MISMATCH"},
    {0xC0000005, "ACCESS VIOLATION"},
    {0xC0000006, "IN PAGE ERROR"},
    {0xC0000008, "INVALID HANDLE"},
    {0xC000000D, "INVALID PARAMETER"},
    {0xC000000E, "NO SUCH DEVICE"},
    {0xC000000F, "NO SUCH FILE"},
    {0xC0000010, "INVALID DEVICE REQUEST"},
    {0xC0000011, "END OF FILE"},
    {0xC0000012, "WRONG VOLUME"},
    {0xC0000013, "NO MEDIA"},
    {0xC0000015, "NONEXISTENT SECTOR"},
    {0xC0000017, "NO MEMORY"},
    {0xC0000021, "ALREADY COMMITED"},
    {0xC0000022, "ACCESS DENIED"},
    {0xC0000023, "BUFFER TOO SMALL"},
    {0xC0000024, "OBJECT TYPE MISMATCH"},
    {0xC0000032, "DISK CORRUPT"},
    {0xC0000033, "NAME INVALID"},
    {0xC0000034, "NAME NOT FOUND"},
    {0xC0000035, "NAME COLLISION"},
    {0xC0000039, "OBJECT PATH INVALID"},
    {0xC000003A, "PATH NOT FOUND"},
    {0xC000003B, "PATH SYNTAX BAD"},
    {0xC000003C, "DATA OVERRUN"},
    {0xC000003F, "CRC ERROR"},
    {0xC0000043, "SHARING VIOLATION"},
    {0xC0000044, "QUOTA EXCEEDED"},
    {0xC000004F, "EAS NOT SUPPORTED"},
    {0xC0000050, "EA TOO LARGE"},
    {0xC0000051, "NONEXISTENT EA ENTRY"},
    {0xC0000052, "NO EAS ON FILE"},
    {0xC0000053, "EA CORRUPTED ERROR"},
    {0xC0000054, "FILE LOCK CONFLICT"},
    {0xC0000055, "NOT GRANTED"},
    {0xC0000056, "DELETE PENDING"},
    {0xC0000061, "PRIVILEGE NOT HELD"},
    {0xC000006D, "LOGON FAILURE"},
    {0xC000007E, "RANGE NOT LOCKED"},
    {0xC000007F, "DISK FULL"},
    {0xC0000098, "FILE INVALID"},
    {0xC000009A, "INSUFFICIENT RESOURCES"},
    {0xC000009C, "DEVICE DATA ERROR"},
    {0xC000009D, "DEVICE NOT CONNECTED"},
    {0xC00000A2, "MEDIA WRITE PROTECTED"},
    {0xC00000A5, "BAD IMPERSONATION"},
    {0xC00000AB, "INSTANCE NOT AVAILABLE"},
    {0xC00000AC, "PIPE NOT AVAILABLE"},
    {0xC00000AD, "INVALID PIPE STATE"},
    {0xC00000AE, "PIPE BUSY"},
    {0xC00000B0, "PIPE DISCONNECTED"},
    {0xC00000B1, "PIPE CLOSING"},
    {0xC00000B2, "PIPE CONNECTED"},
    {0xC00000B3, "PIPE LISTENING"},
    {0xC00000B4, "INVALID READ MODE"},
    {0xC00000B5, "IO TIMEOUT"},
    {0xC00000BA, "IS DIRECTORY"},
    {0xC00000BB, "NOT SUPPORTED"},
    {0xC00000BD, "DUPLICATE NAME"},
    {0xC00000BE, "BAD NETWORK PATH"},
    {0xC00000C1, "BAD NETWORK PATH"},
    {0xC00000C3, "INVALID NETWORK RESPONSE"},
    {0xC00000C4, "NETWORK ERROR"},
    {0xC00000CC, "BAD NETWORK NAME"},
    {0xC00000D4, "BAD NETWORK NAME"},
    {0xC00000D8, "CANT WAIT"},
    {0xC00000D9, "PIPE EMPTY"},
    {0xC00000DB, "CSC OBJECT PATH NOT FOUND"},
    {0xC00000E2, "OPLOCK NOT GRANTED"},
    {0xC00000EF, "INVALID PARAMETER 1"},
    {0xC00000F0, "INVALID PARAMETER 2"},
    {0xC00000F1, "INVALID PARAMETER 3"},
    {0xC00000F2, "INVALID PARAMETER 4"},
    {0xC00000FB, "REDIRECTOR NOT STARTED"},
    {0xC0000101, "NOT EMPTY"},
    {0xC0000102, "FILE CORRUPT"},
    {0xC0000103, "NOT A DIRECTORY"},
    {0xC0000107, "FILES OPEN"},
    {0xC000010D, "CANNOT IMPERSONATE"},
    {0xC0000120, "CANCELLED"},
    {0xC0000121, "CANNOT DELETE"},
    {0xC0000123, "FILE DELETED"},
    {0xC0000128, "FILE CLOSED"},
    {0xC000012A, "THREAD NOT IN PROCESS"},
    {0xC0000148, "INVALID LEVEL"},
    {0xC000014B, "PIPE BROKEN"},
    {0xC000014C, "REGISTRY CORRUPT"},
    {0xC000014D, "IO FAILED"},
    {0xC000017C, "KEY DELETED"},
    {0xC0000181, "CHILD MUST BE VOLATILE"},
    {0xC0000184, "INVALID DEVICE STATE"},
    {0xC0000185, "IO DEVICE ERROR"},
    {0xC0000188, "LOG FILE FULL"},
    {0xC000019C, "FS DRIVER REQUIRED"},
    {0xC0000205, "INSUFFICIENT SERVER RESOURCES"},
    {0xC0000207, "INVALID ADDRESS COMPONENT"},
    {0xC000020C, "DISCONNECTED"},
    {0xC0000225, "NOT FOUND"},
    {0xC0000243, "USER MAPPED FILE"},
    {0xC0000248, "LOGIN WKSTA RESTRICTION"},
    {0xC0000257, "PATH NOT COVERED"},
    {0xC000026D, "DFS UNAVAILABLE"},
    {0xC0000273, "NO MORE MATCHES"},
    {0xC0000275, "NOT REPARSE POINT"},
    {0xC00002EA, "CANNOT MAKE"},
    {0xC00002F0, "OBJECTID NOT FOUND"},
    {0xC0000388, "DOWNGRADE DETECTED"},
    {0xC0000425, "HIVE UNLOADED"},
    {0xC0000427, "FILE SYSTEM LIMITATION"},
    {0xC0000463, "DEVICE FEATURE NOT SUPPORTED"},
    {0xC000046D, "OBJECT NOT EXTERNALLY BACKED"},
    {0xC0000909, "CANNOT BREAK OPLOCK"},
    {0xC0190001, "TRANSACTIONAL CONFLICT"},
    {0xC0190002, "INVALID TRANSACTION"},
    {0xC0190003, "TRANSACTION_NOT_ACTIVE"},
    {0xC019003E, "EFS NOT ALLOWED IN TRANSACTION"},
    {0xC019003F, "TRANSACTIONAL OPEN NOT ALLOWED"},
    {0xC0190040, "TRANSACTED MAPPING UNSUPPORTED REMOTE"},
    {0xC0190044, "CANNOT EXECUTE FILE IN TRANSACTION"},
    {0xC0190049, "SPARSE NOT ALLOWED IN TRANSACTION"},
    {0xC000A2A1, "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED"},
    {0xC000A2A2, "STATUS_OFFLOAD_WRITE_FLT_NOT_SUPPORTED"},
    {0xC000A2A3, "OFFLOAD READ FILE NOT SUPPORTED"},
    {0xC000A2A4, "OFFLOAD READ FILE NOT SUPPORTED"},
    {0xC01C0004, "FAST IO DISALLOWED"},
};

// A pair that has no row here has no category and reads as an empty view.
struct CategoryRow {
    uint32_t event_class;
    uint32_t operation;
    std::string_view name;
};

// Not every operation is listed: for instance file-system op 23 (ReadFile) is "Read" and op 24
// (WriteFile) is "Write", while op 20 (CreateFile) has no category.
constexpr CategoryRow CATEGORIES[] = {
    {EC_REGISTRY, 0, "Read"},
    {EC_REGISTRY, 1, "Read"},
    {EC_REGISTRY, 3, "Read"},
    {EC_REGISTRY, 5, "Read"},
    {EC_REGISTRY, 6, "Read"},
    {EC_REGISTRY, 7, "Read"},
    {EC_REGISTRY, 15, "Read"},
    {EC_REGISTRY, 4, "Write"},
    {EC_REGISTRY, 9, "Write"},
    {EC_REGISTRY, 10, "Write"},
    {EC_REGISTRY, 14, "Write"},
    {EC_REGISTRY, 8, "Write Metadata"},
    {EC_REGISTRY, 16, "Write Metadata"},
    {EC_REGISTRY, 17, "Read Metadata"},
    {EC_FS, 23, "Read"},
    {EC_FS, 24, "Write"},
    {EC_FS, 25, "Read Metadata"},
    {EC_FS, 40, "Read Metadata"},
    {EC_FS, 27, "Read Metadata"},
    {EC_FS, 26, "Write Metadata"},
    {EC_FS, 41, "Write Metadata"},
    {EC_FS, 28, "Write Metadata"},
};

}  // namespace

// Each name's key is its class in the high 16 bits and its index in the low ones; for example,
// QueryInformationFile, class 3 and op 25, gets 3*65536+25 = 196633.
NameLut build_operation_lut() {
    NameLut lut;
    for (const ClassOps& cls : CLASS_OPS)
        for (size_t op = 0; op < cls.count; ++op)
            lut[lut_key(cls.event_class, static_cast<uint32_t>(op))] = std::string(cls.names[op]);
    return lut;
}

// Key is operation then sub-operation, so (25, 4) becomes 25*65536+4 = 1638404. A repeated pair
// would keep the later row's name.
NameLut build_sub_operation_lut() {
    NameLut lut;
    for (const SubOpName& row : SUB_OPS) lut[lut_key(row.operation, row.sub_operation)] = std::string(row.name);
    return lut;
}

// Keys are the raw result codes, not lut_key values; 0x103 is stored with its empty name so
// callers can tell it apart from a missing code.
NameLut build_error_lut() {
    NameLut lut;
    for (const ResultName& row : RESULTS) lut[row.code] = std::string(row.name);
    return lut;
}

// Same key layout as the operation map, (class << 16) | operation.
NameLut build_category_lut() {
    NameLut lut;
    for (const CategoryRow& row : CATEGORIES) lut[lut_key(row.event_class, row.operation)] = std::string(row.name);
    return lut;
}

// Both the upper-cased name and, when it has spaces, an underscore form point to the same pair, so
// "PROCESS CREATE" and "PROCESS_CREATE" both give (1, 1). If two operations shared a name, the one
// reached last in hash-map order would win.
std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> build_op_name_to_value(const NameLut& op_lut) {
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> map;
    for (const auto& [key, name] : op_lut) {
        // Splits the key back into class and operation; this is exact only because every operation
        // code fits in the low 16 bits.
        const std::pair<uint32_t, uint32_t> value{key >> 16, key & 0xFFFF};
        std::string upper = ascii_upper(name);
        std::string alt = upper;
        for (char& c : alt)
            if (c == ' ') c = '_';
        // Names without spaces give alt == upper, so they are stored once, by the line below.
        if (alt != upper) map[alt] = value;
        map[std::move(upper)] = value;
    }
    return map;
}

std::unordered_map<std::string, uint32_t> build_result_name_to_code(const NameLut& err_lut) {
    std::unordered_map<std::string, uint32_t> map;
    for (const auto& [code, name] : err_lut) {
        // Skips the 0x103 row, whose name is empty, so the empty string never maps to a code.
        if (name.empty()) continue;
        // Hash-map order varies, so a name shared by several codes keeps the
        // lowest one to give the same answer on every build.
        auto [it, inserted] = map.emplace(ascii_upper(name), code);
        // With "BAD NETWORK PATH" the entry ends at 0xC00000BE, whichever of the two codes is
        // visited first.
        if (!inserted && code < it->second) it->second = code;
    }
    return map;
}

// ---------------------------------------------------------------------------
// Lookups on tables built once per process
// ---------------------------------------------------------------------------

namespace {

// The lookup tables are built while compiling, from the rows above.

// Sub-operation names of the seven file-system operations that have them,
// indexed by sub-operation byte; `slot` maps an operation code to its row.
constexpr uint32_t SUB_OP_CODES = 80;  // every sub-operation code of the rows is below
// `slot` turns an operation code below 64 into a row of `names`, with NONE for operations that
// have no sub-operations; for example, operation 30 is OPS[2], so (30, 3) reads names[2][3],
// "QuerySizeInformationVolume".
struct SubOpTable {
    static constexpr uint32_t OPS[] = {25, 26, 30, 31, 32, 37, 47};
    static constexpr uint8_t NONE = 0xFF;
    std::array<uint8_t, 64> slot{};
    std::array<std::array<std::string_view, SUB_OP_CODES>, std::size(OPS)> names{};

    // The order matters: every slot is first set to NONE, then the seven operations get their
    // rows, and only then can the SUB_OPS rows be placed through `slot`. sub_ops_fit guarantees
    // that no row lands on NONE.
    constexpr SubOpTable() {
        for (uint8_t& s : slot) s = NONE;
        for (size_t i = 0; i < std::size(OPS); ++i) slot[OPS[i]] = static_cast<uint8_t>(i);
        for (const SubOpName& row : SUB_OPS) names[slot[row.operation]][row.sub_operation] = row.name;
    }
};

// Runs only while compiling, and rejects a row whose operation is outside OPS or whose
// sub-operation code would index past SUB_OP_CODES.
constexpr bool sub_ops_fit() {
    for (const SubOpName& row : SUB_OPS) {
        bool known = false;
        for (uint32_t op : SubOpTable::OPS) known = known || op == row.operation;
        if (!known || row.sub_operation >= SUB_OP_CODES) return false;
    }
    return true;
}
static_assert(sub_ops_fit(), "sub-operation rows name one of the seven operations and a code below SUB_OP_CODES");

// Built while compiling, so lookups need no start-up work and no locking.
constexpr SubOpTable SUB_OP_TABLE{};

// Result names in an open-addressed table: a few instructions a lookup, as
// batch reads and result rules ask once per event.
struct ResultTable {
    // SIZE must stay a power of two, because both the probe step and home() depend on it: the mask
    // wraps the index, and a shift of 23 leaves 9 bits, 0 to 511.
    static constexpr size_t SIZE = 512;  // a power of two, well above the 146 codes
    struct Slot {
        // Code 0 is SUCCESS, a real entry, so `used` rather than a zero code marks a free slot.
        uint32_t code = 0;
        bool used = false;
        std::string_view name;
    };
    std::array<Slot, SIZE> slots{};

    // The 32-bit product wraps modulo 2^32 before the shift; code 0 always lands in slot 0.
    static constexpr size_t home(uint32_t code) { return (code * 0x9E3779B1u) >> 23; }  // top 9 bits
    constexpr ResultTable() {
        for (const ResultName& row : RESULTS) {
            size_t i = home(row.code);
            while (slots[i].used && slots[i].code != row.code) i = (i + 1) & (SIZE - 1);
            slots[i].code = row.code;
            slots[i].used = true;
            slots[i].name = row.name;
        }
    }
    // Stops at the first free slot. This ends because the table has far fewer rows than slots, so
    // a free slot always exists. 0x103 is found with an empty name, and an unlisted code gives
    // null.
    const Slot* find(uint32_t code) const {
        for (size_t i = home(code);; i = (i + 1) & (SIZE - 1)) {
            const Slot& s = slots[i];
            if (!s.used) return nullptr;
            if (s.code == code) return &s;
        }
    }
};

constexpr ResultTable RESULT_TABLE{};

// Categories by class and operation.
constexpr uint32_t CATEGORY_OPS = 64;

// Checked at compile time so that CategoryTable's constructor cannot index outside its class or
// operation range.
constexpr bool categories_fit() {
    for (const CategoryRow& row : CATEGORIES)
        if (row.event_class > EC_NETWORK || row.operation >= CATEGORY_OPS) return false;
    return true;
}
static_assert(categories_fit(), "category rows index a table of CATEGORY_OPS operations a class");

struct CategoryTable {
    // One row per class code, 0 to EC_NETWORK; class 0 and every unlisted pair keep an empty view.
    std::array<std::array<std::string_view, CATEGORY_OPS>, EC_NETWORK + 1> names{};
    constexpr CategoryTable() {
        for (const CategoryRow& row : CATEGORIES) names[row.event_class][row.operation] = row.name;
    }
};

constexpr CategoryTable CATEGORY_TABLE{};

// "TCP Send", "UDP Send", ...: the network operations with their protocol.
struct ProtocolNames {
    // Built at run time because the names are concatenated std::string values, not literals.
    std::array<std::string, std::size(NETWORK_OPS)> tcp, udp;
    ProtocolNames() {
        for (size_t op = 0; op < std::size(NETWORK_OPS); ++op) {
            tcp[op] = "TCP " + std::string(NETWORK_OPS[op]);
            udp[op] = "UDP " + std::string(NETWORK_OPS[op]);
        }
    }
};

// A function-local static, built on the first call with thread-safe initialization and never
// destroyed before exit, so the views that protocol_operation_name returns stay valid.
const ProtocolNames& protocol_names() {
    static const ProtocolNames names;
    return names;
}

}  // namespace

std::string_view event_class_name(uint32_t event_class) {
    // Any class from 6 up gives an empty view.
    return event_class < std::size(CLASS_NAMES) ? CLASS_NAMES[event_class] : std::string_view();
}

// An exact, case-sensitive scan, so "File System" matches but "file system" or "FileSystem" gives
// -1; "Unknown" gives 0.
int event_class_code(std::string_view name) {
    for (size_t c = 0; c < std::size(CLASS_NAMES); ++c)
        if (CLASS_NAMES[c] == name) return static_cast<int>(c);
    return -1;
}

std::string_view operation_table_name(uint32_t event_class, uint32_t operation) {
    for (const ClassOps& cls : CLASS_OPS)
        if (cls.event_class == event_class) return operation < cls.count ? cls.names[operation] : std::string_view();
    return {};
}

std::string_view sub_operation_name(uint32_t operation, uint32_t sub_operation) {
    // Both bounds are checked before indexing; for example, (25, 74) reads
    // "QueryStorageReservedIdInformation", and a gap such as (25, 8) reads the default empty view.
    if (operation >= SUB_OP_TABLE.slot.size() || sub_operation >= SUB_OP_CODES) return {};
    const uint8_t slot = SUB_OP_TABLE.slot[operation];
    return slot == SubOpTable::NONE ? std::string_view() : SUB_OP_TABLE.names[slot][sub_operation];
}

std::string_view protocol_operation_name(NetProtocol protocol, uint32_t operation) {
    // Any protocol other than NONE and TCP reads the UDP names.
    if (protocol == NetProtocol::NONE || operation >= std::size(NETWORK_OPS)) return {};
    const ProtocolNames& names = protocol_names();
    return protocol == NetProtocol::TCP ? names.tcp[operation] : names.udp[operation];
}

bool find_result_name(uint32_t result_code, std::string_view& name) {
    // The open-addressed probe of RESULT_TABLE; `name` is left untouched when the code is absent.
    const ResultTable::Slot* slot = RESULT_TABLE.find(result_code);
    if (slot == nullptr) return false;
    name = slot->name;
    return true;
}

std::string_view table_category(uint32_t event_class, uint32_t operation) {
    // Checked against the same bounds as categories_fit, so a class above EC_NETWORK or an
    // operation from 64 up gives empty.
    if (event_class > EC_NETWORK || operation >= CATEGORY_OPS) return {};
    return CATEGORY_TABLE.names[event_class][operation];
}

const std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>& operation_codes_by_name() {
    // Built once on first use from a fresh operation map, which is thrown away after the reverse
    // map is made.
    static const auto map = build_op_name_to_value(build_operation_lut());
    return map;
}

const std::unordered_map<std::string, uint32_t>& result_codes_by_name() {
    // Built the same way from the result map, so the empty name of 0x103 is never a key.
    static const auto map = build_result_name_to_code(build_error_lut());
    return map;
}

}  // namespace vantrel
