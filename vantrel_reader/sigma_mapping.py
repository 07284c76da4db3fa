"""Which events of a capture each Sigma log source stands for, and which
column of those events each Sigma field reads.

One table, `LOG_SOURCES`, says it all (the README shows the same table):
per Windows log source the operations that make up its events and, per
Sigma field, the capture column that answers it. A Sigma field that is not
listed for a log source is one the capture cannot provide (hashes,
signatures, original file names): Sigma treats it as absent. Only events
whose result is "SUCCESS" count: what failed did not happen.

Columns:

- `image_path`, `command_line`, `pid`, `parent_pid`, `user`, `integrity`,
  `company`, `description`, `version`: the process of the event;
- `parent_image_path`, `parent_command_line`: its parent process (from the
  process table);
- `path`: the event's path (file, image, registry key as recorded);
- `current_directory`: the "Current directory" of a Process Start;
- `new_name`: the new name of a rename ("FileName" of the detail);
- `registry_key`: the key path with the hive written the way Sigma rules
  write it (`HKLM\\`, `HKU\\`, `HKCR\\`; the capture's own `HKCU\\` stays);
- `registry_details`: the value written, the way Sigma rules expect it:
  `DWORD (0x00000001)`, `QWORD (0x00000000-0x00000001)`, the text of
  string values, `Binary Data`, `(Empty)`;
- `event_type`: `SetValue`, `CreateKey`, `DeleteKey`, `DeleteValue`,
  `RenameKey`;
- `protocol` (`tcp`, `udp`), `initiated` (`true`, `false`),
  `source_ip`, `source_port`, `source_hostname`, `destination_ip`,
  `destination_port`, `destination_hostname`: the endpoints of a network
  event; the local end is the source. The ip columns hold the address
  (IPv6 in its short form), the hostname columns the name the capture
  recorded for it (absent when it recorded none), the port columns the
  port number, also where the capture shows a service name.
"""

from __future__ import annotations

from typing import Dict, NamedTuple, Tuple


class LogSource(NamedTuple):
    operations: Tuple[str, ...]  # operation texts as the reader shows them
    fields: Dict[str, str]  # Sigma field -> capture column
    category: str = ""  # the event's category must be this ("" = any)


_PROCESS = {"Image": "image_path", "ProcessId": "pid", "User": "user"}

_PROCESS_CREATION = {
    "Image": "image_path",
    "CommandLine": "command_line",
    "ParentImage": "parent_image_path",
    "ParentCommandLine": "parent_command_line",
    "ProcessId": "pid",
    "ParentProcessId": "parent_pid",
    "User": "user",
    "IntegrityLevel": "integrity",
    "CurrentDirectory": "current_directory",
    "Company": "company",
    "Description": "description",
    "FileVersion": "version",
}

_FILE = dict(_PROCESS, TargetFilename="path")

_REGISTRY = dict(
    _PROCESS, TargetObject="registry_key", Details="registry_details", EventType="event_type"
)

_NETWORK = dict(
    _PROCESS,
    Protocol="protocol",
    Initiated="initiated",
    SourceIp="source_ip",
    SourcePort="source_port",
    SourceHostname="source_hostname",
    DestinationIp="destination_ip",
    DestinationPort="destination_port",
    DestinationHostname="destination_hostname",
)

_DELETE_OPS = ("SetDispositionInformationFile", "SetDispositionInformationEx")
_RENAME_OPS = (
    "SetRenameInformationFile",
    "SetRenameInformationEx",
    "SetRenameInformationExBypassAccessCheck",
)

LOG_SOURCES: Dict[str, LogSource] = {
    "process_creation": LogSource(("Process Start",), _PROCESS_CREATION),
    "process_termination": LogSource(("Process Exit",), dict(_PROCESS)),
    "image_load": LogSource(("Load Image",), dict(_PROCESS, ImageLoaded="path")),
    # a file created or overwritten: CreateFile with a "Write" category
    "file_event": LogSource(("CreateFile",), _FILE, category="Write"),
    # any file opened
    "file_access": LogSource(("CreateFile",), dict(_FILE, FileName="path")),
    # a delete disposition set on the file
    "file_delete": LogSource(_DELETE_OPS, _FILE, category="Write"),
    "file_rename": LogSource(
        _RENAME_OPS, dict(_PROCESS, SourceFilename="path", TargetFilename="new_name")
    ),
    # file times set (creation time changed and the like)
    "file_change": LogSource(("SetBasicInformationFile",), _FILE),
    "registry_set": LogSource(("RegSetValue",), _REGISTRY),
    # a key created (RegCreateKey that created a new key)
    "registry_add": LogSource(("RegCreateKey",), _REGISTRY, category="Write"),
    "registry_delete": LogSource(("RegDeleteKey", "RegDeleteValue"), _REGISTRY, category="Write"),
    "registry_event": LogSource(
        ("RegSetValue", "RegCreateKey", "RegDeleteKey", "RegDeleteValue", "RegRenameKey"),
        _REGISTRY,
        category="Write",
    ),
    "network_connection": LogSource(("TCP Connect", "TCP Accept", "UDP Send"), _NETWORK),
}

EVENT_TYPES = {
    "RegSetValue": "SetValue",
    "RegCreateKey": "CreateKey",
    "RegDeleteKey": "DeleteKey",
    "RegDeleteValue": "DeleteValue",
    "RegRenameKey": "RenameKey",
}

# Key path prefixes as the capture may record them -> as Sigma rules write them.
HIVES = (
    ("\\REGISTRY\\MACHINE", "HKLM"),
    ("\\REGISTRY\\USER", "HKU"),
    ("HKEY_LOCAL_MACHINE", "HKLM"),
    ("HKEY_USERS", "HKU"),
    ("HKEY_CURRENT_USER", "HKCU"),
    ("HKEY_CLASSES_ROOT", "HKCR"),
    ("HKEY_CURRENT_CONFIG", "HKCC"),
)

# Columns of whole numbers (every other column is text).
INT_COLUMNS = frozenset({"pid", "parent_pid", "source_port", "destination_port"})
