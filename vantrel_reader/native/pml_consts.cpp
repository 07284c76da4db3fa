#include "pml_consts.h"

#include <cstddef>
#include <iterator>

#include "pml_utils.h"

namespace vantrel {

namespace {

// Operation names by class; the operation code is the index. These are the
// names users see and type in filters, so odd spellings ("RegRestorekey") and
// placeholder names ("Unknown1") are kept letter for letter.
const char* const PROCESS_OPS[] = {
    "Process Defined", "Process Create", "Process Exit", "Thread Create", "Thread Exit",
    "Load Image", "Thread Profile", "Process Start", "Process Statistics", "System Statistics",
};
const char* const REGISTRY_OPS[] = {
    "RegOpenKey", "RegCreateKey", "RegCloseKey", "RegQueryKey", "RegSetValue", "RegQueryValue",
    "RegEnumValue", "RegEnumKey", "RegSetInfoKey", "RegDeleteKey", "RegDeleteValue",
    "RegFlushKey", "RegLoadKey", "RegUnloadKey", "RegRenameKey", "RegQueryMultipleValueKey",
    "RegSetKeySecurity", "RegQueryKeySecurity", "Unknown1", "RegRestorekey", "Unknown3",
};
const char* const FS_OPS[] = {
    "VolumeDismount", "VolumeMount", "FASTIO_MDL_WRITE_COMPLETE", "WriteFile2",
    "FASTIO_MDL_READ_COMPLETE", "ReadFile2", "QueryOpen", "FASTIO_CHECK_IF_POSSIBLE",
    "IRP_MJ_12", "IRP_MJ_11", "IRP_MJ_10", "IRP_MJ_9", "IRP_MJ_8",
    "FASTIO_NOTIFY_STREAM_FO_CREATION", "FASTIO_RELEASE_FOR_CC_FLUSH",
    "FASTIO_ACQUIRE_FOR_CC_FLUSH", "FASTIO_RELEASE_FOR_MOD_WRITE",
    "FASTIO_ACQUIRE_FOR_MOD_WRITE", "FASTIO_RELEASE_FOR_SECTION_SYNCHRONIZATION",
    "CreateFileMapping", "CreateFile", "CreatePipe", "IRP_MJ_CLOSE", "ReadFile", "WriteFile",
    "QueryInformationFile", "SetInformationFile", "QueryEAFile", "SetEAFile",
    "FlushBuffersFile", "QueryVolumeInformation", "SetVolumeInformation", "DirectoryControl",
    "FileSystemControl", "DeviceIoControl", "InternalDeviceIoControl", "Shutdown",
    "LockUnlockFile", "CloseFile", "CreateMailSlot", "QuerySecurityFile", "SetSecurityFile",
    "Power", "SystemControl", "DeviceChange", "QueryFileQuota", "SetFileQuota", "PlugAndPlay",
};
const char* const PROFILING_OPS[] = {
    "Thread Profiling", "Process Profiling", "Debug Output Profiling",
};
const char* const NETWORK_OPS[] = {
    "Unknown", "Other", "Send", "Receive", "Accept", "Connect", "Disconnect", "Reconnect",
    "Retransmit", "TCPCopy",
};

struct ClassOps {
    uint32_t event_class;
    const char* const* names;
    size_t count;
};

const ClassOps CLASS_OPS[] = {
    {EC_PROCESS, PROCESS_OPS, std::size(PROCESS_OPS)},
    {EC_REGISTRY, REGISTRY_OPS, std::size(REGISTRY_OPS)},
    {EC_FS, FS_OPS, std::size(FS_OPS)},
    {EC_PROFILING, PROFILING_OPS, std::size(PROFILING_OPS)},
    {EC_NETWORK, NETWORK_OPS, std::size(NETWORK_OPS)},
};

struct SubOpName {
    uint32_t operation;
    uint32_t sub_operation;
    const char* name;
};

// Only the seven file-system operations that carry a sub-operation byte.
const SubOpName SUB_OPS[] = {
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

struct ResultName {
    uint32_t code;
    const char* name;
};

// 0x103 (pending) has an empty name on purpose: such events show neither a
// result nor a duration.
const ResultName RESULTS[] = {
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

struct CategoryRow {
    uint32_t event_class;
    uint32_t operation;
    const char* name;
};

const CategoryRow CATEGORIES[] = {
    {EC_REGISTRY, 0, "Read"},  {EC_REGISTRY, 1, "Read"},  {EC_REGISTRY, 3, "Read"},
    {EC_REGISTRY, 5, "Read"},  {EC_REGISTRY, 6, "Read"},  {EC_REGISTRY, 7, "Read"},
    {EC_REGISTRY, 15, "Read"},
    {EC_REGISTRY, 4, "Write"}, {EC_REGISTRY, 9, "Write"}, {EC_REGISTRY, 10, "Write"},
    {EC_REGISTRY, 14, "Write"},
    {EC_REGISTRY, 8, "Write Metadata"}, {EC_REGISTRY, 16, "Write Metadata"},
    {EC_REGISTRY, 17, "Read Metadata"},
    {EC_FS, 23, "Read"},
    {EC_FS, 24, "Write"},
    {EC_FS, 25, "Read Metadata"}, {EC_FS, 40, "Read Metadata"}, {EC_FS, 27, "Read Metadata"},
    {EC_FS, 26, "Write Metadata"}, {EC_FS, 41, "Write Metadata"}, {EC_FS, 28, "Write Metadata"},
};


}  // namespace

NameLut build_operation_lut() {
    NameLut lut;
    for (const ClassOps& cls : CLASS_OPS)
        for (size_t op = 0; op < cls.count; ++op)
            lut[lut_key(cls.event_class, static_cast<uint32_t>(op))] = cls.names[op];
    return lut;
}

NameLut build_sub_operation_lut() {
    NameLut lut;
    for (const SubOpName& row : SUB_OPS) lut[lut_key(row.operation, row.sub_operation)] = row.name;
    return lut;
}

NameLut build_error_lut() {
    NameLut lut;
    for (const ResultName& row : RESULTS) lut[row.code] = row.name;
    return lut;
}

NameLut build_category_lut() {
    NameLut lut;
    for (const CategoryRow& row : CATEGORIES) lut[lut_key(row.event_class, row.operation)] = row.name;
    return lut;
}

std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> build_op_name_to_value(
    const NameLut& op_lut) {
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> map;
    for (const auto& [key, name] : op_lut) {
        const std::pair<uint32_t, uint32_t> value{key >> 16, key & 0xFFFF};
        std::string upper = ascii_upper(name);
        std::string alt = upper;
        for (char& c : alt)
            if (c == ' ') c = '_';
        if (alt != upper) map[alt] = value;
        map[std::move(upper)] = value;
    }
    return map;
}

std::unordered_map<std::string, uint32_t> build_result_name_to_code(const NameLut& err_lut) {
    std::unordered_map<std::string, uint32_t> map;
    for (const auto& [code, name] : err_lut) {
        if (name.empty()) continue;
        // Hash-map order varies, so a name shared by several codes keeps the
        // lowest one to give the same answer on every build.
        auto [it, inserted] = map.emplace(ascii_upper(name), code);
        if (!inserted && code < it->second) it->second = code;
    }
    return map;
}

}  // namespace vantrel
