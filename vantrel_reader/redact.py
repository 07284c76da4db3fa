"""Pseudonyms for what identifies people and machines in a saved capture.

Kinds of value (``save --redact users,computer,domains,addresses,
profile-paths,custom=FILE``):

- ``users``: account names of the process records ("CORP\\alice": alice);
- ``profile-paths``: the folder names under \\Users\\ in any text;
- ``computer``: the capturing computer's name;
- ``domains``: the domain part of account names (CORP) and the DNS suffixes
  of the host-name table (corp.example);
- ``addresses``: IP addresses, as stored in network records and the
  host-name table and as text; the host names of the table go too;
- ``custom=FILE``: every line of FILE, as it is.

Each value gets one pseudonym, made from a keyed hash (HMAC-SHA256) of the
value in lower case: with the same key, the same value gets the same
pseudonym in every capture. Names keep their length ("alice" becomes
"u7f3a", "administrator" "user-7f3a9c01"), so that the event records can
be rewritten where the value occurs without moving anything in them: every
size word, offset and extra-details region stays as it was, and the records
stay valid for every reader, whatever their layout. The texts are searched
for in the records' bytes as UTF-16LE and as UTF-8 (any letter case), which
also reaches values in registry data, environment blocks and directory
listings. Addresses become documentation addresses (192.0.2.0/24,
198.51.100.0/24, 203.0.113.0/24; 2001:db8::/32): in network records at
their place in the record, in the host-name table by its key; addresses
written as text become the pseudonym too. An IPv4 pseudonym has the length
of its address as text where a documentation address of that length exists
(9 to 14 characters); in event records, an address whose pseudonym is longer
or shorter keeps its shape with every digit an "x". Loopback and unspecified
addresses stay as they are.

Values shorter than 3 characters are not replaced in event records (they
would match too much): they are listed in the report as kept.
"""

from __future__ import annotations

import hashlib
import hmac
import ipaddress
import json
import re
import secrets
import struct
from typing import (
    IO,
    TYPE_CHECKING,
    Any,
    Dict,
    Iterable,
    Iterator,
    List,
    Optional,
    Sequence,
    Set,
    Tuple,
)

if TYPE_CHECKING:
    from .capture import Capture

KINDS = ("users", "computer", "domains", "addresses", "profile-paths")
PREFIX = {
    "users": "user",
    "profile-paths": "user",
    "computer": "host",
    "domains": "domain",
    "custom": "value",
    "hosts": "host",
}
MIN_LENGTH = 3
# Accounts and domains of the system itself, left as they are.
WELL_KNOWN_DOMAINS = {
    "nt authority",
    "builtin",
    "nt service",
    "window manager",
    "font driver host",
    "iis apppool",
    "nt virtual machine",
}
WELL_KNOWN_PROFILES = {"public", "default", "default user", "all users"}

EVENT_HEADER = 52
EC_NETWORK = 5
NET_FLAGS, NET_SOURCE, NET_DEST = 0, 8, 24
NET_FIXED = 44

_IPV4_TEXT = re.compile(r"(?<![\d.])(?:\d{1,3}\.){3}\d{1,3}(?![\d.])")
_IPV6_TEXT = re.compile(
    r"(?<![0-9A-Fa-f:])(?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?![0-9A-Fa-f:])"
)
_PROFILE_TEXT = re.compile(r"\\users\\([^\\/\x00\r\n\"]{1,64})", re.IGNORECASE)
_PROFILE_UTF16 = re.compile(
    rb"(?i:\\\x00u\x00s\x00e\x00r\x00s\x00\\\x00)((?:(?!\\\x00|/\x00|\x00\x00|\"\x00)[\s\S]{2}){1,64})"
)
_PROFILE_UTF8 = re.compile(rb"(?i:\\users\\)([^\\/\x00\r\n\"]{1,64})")
_DOC_V4_ALL = [
    str(a)
    for n in ("192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24")
    for a in ipaddress.ip_network(n)
]
_DOC_V4_BY_LENGTH: Dict[int, List[str]] = {}
for _a in _DOC_V4_ALL:
    _DOC_V4_BY_LENGTH.setdefault(len(_a), []).append(_a)


class Redactor:
    """Learns the values of a capture and replaces them by pseudonyms."""

    def __init__(
        self, kinds: Iterable[str], key: Optional[bytes] = None, custom: Iterable[str] = ()
    ):
        self.kinds: Set[str] = set(kinds)
        unknown = self.kinds - set(KINDS)
        if unknown:
            raise ValueError(
                f"unknown kind {sorted(unknown)[0]!r}; known: {', '.join(KINDS)}, custom=FILE"
            )
        self.key = key if key is not None else secrets.token_bytes(32)
        self.values: Dict[str, str] = {}  # value in lower case -> kind
        self.kept: Set[str] = set()  # too short to replace in records
        self.addresses: Dict[bytes, bytes] = {}  # 16 address bytes -> pseudonym bytes
        self.address_texts: Dict[str, str] = {}
        for value in custom:
            self._add("custom", value)
        self._compiled: Optional[Tuple[Any, Any, Any]] = None

    @classmethod
    def from_option(cls, text: str, key: Optional[str] = None) -> "Redactor":
        """From the --redact list ("users,computer,custom=FILE") and the
        --redact-key text."""
        kinds: List[str] = []
        custom: List[str] = []
        for item in (part.strip() for part in text.split(",")):
            if not item:
                continue
            if item.startswith("custom="):
                name = item[len("custom=") :]
                try:
                    with open(name, encoding="utf-8") as f:
                        custom += [line.strip() for line in f if line.strip()]
                except OSError as exc:
                    raise ValueError(f"custom={name}: {exc.strerror or exc}") from None
                for value in custom:
                    if len(value) < MIN_LENGTH:
                        raise ValueError(
                            f"custom={name}: {value!r} is shorter than {MIN_LENGTH} characters"
                        )
            else:
                kinds.append(item)
        if not kinds and not custom:
            raise ValueError("name at least one kind: " + ", ".join(KINDS) + ", custom=FILE")
        return cls(kinds, key.encode("utf-8") if key is not None else None, custom)

    # -- values --------------------------------------------------------------

    def _add(self, kind: str, value: str) -> None:
        value = value.strip()
        if not value:
            return
        low = value.lower()
        if len(value) < MIN_LENGTH:
            self.kept.add(value)
        self.values.setdefault(low, kind)
        self._compiled = None

    def _digest(self, kind: str, value: str) -> str:
        return hmac.new(
            self.key, f"{kind}:{value.lower()}".encode("utf-8", "surrogatepass"), hashlib.sha256
        ).hexdigest()

    def pseudonym(self, value: str, length: Optional[int] = None) -> str:
        """The pseudonym of a learnt value, `length` characters long (the
        value's own length by default)."""
        low = value.lower()
        kind = self.values[low]
        n = len(value) if length is None else length
        prefix = PREFIX[kind]
        h = self._digest(PREFIX[kind], low) * 2
        if n >= len(prefix) + 5:
            return f"{prefix}-{h}"[:n]
        return (prefix[0] + h)[:n]

    def _address(self, raw: bytes) -> bytes:
        """Pseudonym of 16 address bytes (IPv4 when the last 12 are zero);
        loopback and unspecified addresses stay."""
        found = self.addresses.get(raw)
        if found is None:
            v4 = raw[4:] == bytes(12)
            addr = ipaddress.ip_address(raw[:4] if v4 else raw)
            if addr.is_loopback or addr.is_unspecified:
                return raw
            h = hmac.new(self.key, b"address:" + (raw[:4] if v4 else raw), hashlib.sha256).digest()
            if v4:
                # One of the same length as text where there is one, so that
                # the address can also be replaced where records hold it as text.
                original = str(ipaddress.IPv4Address(raw[:4]))
                choices = _DOC_V4_BY_LENGTH.get(len(original), _DOC_V4_ALL)
                pseudo = choices[int.from_bytes(h[:4], "big") % len(choices)]
                found = ipaddress.IPv4Address(pseudo).packed + bytes(12)
            else:
                found = bytes.fromhex("20010db8") + h[:12]
                original = str(ipaddress.IPv6Address(raw))
                pseudo = str(ipaddress.IPv6Address(found))
            self.addresses[raw] = found
            self.address_texts[original] = pseudo
        return found

    def _address_text(self, text: str) -> str:
        """The pseudonym of an address written as text; the text itself when
        it is no address (or a loopback or unspecified one)."""
        try:
            addr = ipaddress.ip_address(text)
        except ValueError:
            return text
        if addr.version == 6 and len(re.findall("[0-9A-Fa-f]", text)) < 3:
            return text  # "::" and the like in paths and names
        self._address(addr.packed.ljust(16, b"\0") if addr.version == 4 else addr.packed)
        return self.address_texts.get(str(addr), text)

    def learn(self, cap: "Capture", processes: Iterable[Dict[str, Any]]) -> None:
        """Collects the values to replace from the capture's header, the
        process records that will be written (with their modules) and the
        host-name table (`scan` then searches the event records for profile
        paths)."""
        core = cap.core
        header = core.header_fields()
        if "computer" in self.kinds:
            self._add("computer", header["computer_name"])
        for proc in processes:
            domain, sep, name = proc["user"].rpartition("\\")
            if not (sep and domain.lower() in WELL_KNOWN_DOMAINS):
                if "users" in self.kinds and name:
                    self._add("users", name)
                if "domains" in self.kinds and domain:
                    self._add("domains", domain)
            if "profile-paths" in self.kinds:
                texts = [proc[k] for k in ("image_path", "command_line")]
                texts += [m["path"] for m in proc["modules"]]
                for text in texts:
                    self._learn_profiles(text)
        hosts, _ = core.host_and_port_names()
        for name in hosts.values():
            if "addresses" in self.kinds:
                self._add("hosts", name)
            if "domains" in self.kinds and "." in name:
                self._add("domains", name.split(".", 1)[1])

    def scan(self, records: Iterable[bytes]) -> None:
        """Collects the profile folder names the event records hold, before
        anything is written (so that every place of a name is replaced)."""
        if "profile-paths" not in self.kinds:
            return
        for raw in records:
            for m in _PROFILE_UTF16.finditer(raw):
                name = m.group(1).decode("utf-16-le", "ignore")
                if name and name.lower() not in WELL_KNOWN_PROFILES:
                    self._add("profile-paths", name)
            for m in _PROFILE_UTF8.finditer(raw):
                name = m.group(1).decode("utf-8", "ignore")
                if name and name.lower() not in WELL_KNOWN_PROFILES:
                    self._add("profile-paths", name)

    def _learn_profiles(self, text: str) -> None:
        for m in _PROFILE_TEXT.finditer(text):
            if m.group(1).lower() not in WELL_KNOWN_PROFILES:
                self._add("profile-paths", m.group(1))

    # -- replacing -------------------------------------------------------------

    def _patterns(self) -> Tuple[Any, Any, Any]:
        if self._compiled is None:
            values = sorted((v for v in self.values if len(v) >= MIN_LENGTH), key=len, reverse=True)
            text = (
                re.compile("|".join(re.escape(v) for v in values), re.IGNORECASE)
                if values
                else None
            )
            utf16 = utf8 = None
            if values:
                utf16 = re.compile(b"|".join(_any_case(v, "utf-16-le") for v in values))
                utf8 = re.compile(b"|".join(_any_case(v, "utf-8") for v in values))
            self._compiled = (text, utf16, utf8)
        return self._compiled

    def text(self, value: str) -> str:
        """A text with every learnt value and (with ``addresses``) every
        address replaced."""
        if not value:
            return value
        pattern = self._patterns()[0]
        if pattern is not None:
            value = pattern.sub(lambda m: self.pseudonym(m.group(0)), value)
        if "addresses" in self.kinds:
            value = _IPV4_TEXT.sub(lambda m: self._address_text(m.group(0)), value)
            value = _IPV6_TEXT.sub(lambda m: self._address_text(m.group(0)), value)
        return value

    def header(self, fields: Dict[str, Any]) -> Dict[str, Any]:
        out = dict(fields)
        for key in ("computer_name", "system_root", "service_pack_name"):
            out[key] = self.text(out[key])
        return out

    def process(self, proc: Dict[str, Any]) -> Dict[str, Any]:
        out = {k: self.text(v) if isinstance(v, str) else v for k, v in proc.items()}
        out["modules"] = [
            {k: self.text(v) if isinstance(v, str) else v for k, v in m.items()}
            for m in proc["modules"]
        ]
        return out

    def host(self, key: bytes, name: str) -> Tuple[bytes, str]:
        if "addresses" not in self.kinds:
            return key, self.text(name)
        return self._address(key), self.text(name)

    def record(self, raw: bytes, pointer_size: int) -> bytes:
        """An event record with the values replaced in place."""
        _, utf16, utf8 = self._patterns()
        out = bytearray(raw)
        if utf16 is not None:
            for m in utf16.finditer(raw):
                word = m.group(0).decode("utf-16-le", "surrogatepass")
                units = len(m.group(0)) // 2  # a character beyond U+FFFF takes two
                out[m.start() : m.end()] = self.pseudonym(word, units).encode("utf-16-le")
            for m in utf8.finditer(raw):
                word = m.group(0).decode("utf-8", "replace")
                out[m.start() : m.end()] = self.pseudonym(word, len(m.group(0))).encode("ascii")
        if "addresses" in self.kinds:
            self._record_addresses(out, pointer_size)
        return bytes(out)

    def _record_addresses(self, out: bytearray, p: int) -> None:
        (event_class,) = struct.unpack_from("<I", out, 8)
        if event_class == EC_NETWORK:
            depth, size = struct.unpack_from("<H2xI", out, 40)
            at = EVENT_HEADER + depth * p
            if size >= NET_FIXED and at + NET_FIXED <= len(out):
                for field in (NET_SOURCE, NET_DEST):
                    raw = bytes(out[at + field : at + field + 16])
                    out[at + field : at + field + 16] = self._address(raw)
        # Addresses written as text: the pseudonym when it fits, else the shape.
        for encoding, pattern in _TEXT_ADDRESSES:
            for m in pattern.finditer(bytes(out)):
                text = m.group(0).decode(encoding)
                pseudo = self._address_text(text)
                if pseudo == text:
                    continue
                if len(pseudo) != len(text):
                    pseudo = re.sub(r"[0-9A-Fa-f]", "x", text)
                out[m.start() : m.end()] = pseudo.encode(encoding)

    def blocks(
        self, blocks: Iterable[Tuple[bytes, Sequence[int]]], pointer_size: int
    ) -> Iterator[Tuple[bytes, Sequence[int]]]:
        """Blocks of records (as the saver reads them) with every record
        rewritten; lengths stay."""
        for data, lengths in blocks:
            view = memoryview(data)
            out = []
            at = 0
            for length in lengths:
                out.append(self.record(bytes(view[at : at + length]), pointer_size))
                at += length
            yield b"".join(out), lengths

    # -- report --------------------------------------------------------------

    def mapping(self) -> Dict[str, Dict[str, str]]:
        """{kind: {value: pseudonym}} of everything replaced so far."""
        out: Dict[str, Dict[str, str]] = {}
        for low, kind in sorted(self.values.items()):
            if len(low) >= MIN_LENGTH:
                out.setdefault(kind, {})[low] = self.pseudonym(low)
        if self.address_texts:
            out["addresses"] = dict(sorted(self.address_texts.items()))
        if self.kept:
            out["kept (too short)"] = {v: v for v in sorted(self.kept)}
        return out

    def write_report(self, f: IO[str]) -> None:
        json.dump(self.mapping(), f, indent=2, ensure_ascii=False)
        f.write("\n")


def _any_case(value: str, encoding: str) -> bytes:
    """A bytes pattern matching the encoded value in any letter case."""
    parts = []
    for ch in value:
        forms = {ch.lower(), ch.upper()}
        encoded = {f.encode(encoding, "surrogatepass") for f in forms if len(f) == 1}
        encoded.add(ch.encode(encoding, "surrogatepass"))
        alts = sorted(encoded)
        parts.append(
            re.escape(alts[0])
            if len(alts) == 1
            else b"(?:" + b"|".join(re.escape(a) for a in alts) + b")"
        )
    return b"".join(parts)


_HEX16 = rb"[0-9A-Fa-f]\x00"
# Addresses as text in record bytes: (encoding, pattern).
_TEXT_ADDRESSES = (
    ("ascii", re.compile(rb"(?<![\d.])(?:\d{1,3}\.){3}\d{1,3}(?![\d.])")),
    ("utf-16-le", re.compile(rb"(?:\d\x00){1,3}(?:\.\x00(?:\d\x00){1,3}){3}")),
    (
        "ascii",
        re.compile(rb"(?<![0-9A-Fa-f:])(?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?![0-9A-Fa-f:])"),
    ),
    ("utf-16-le", re.compile(rb"(?:(?:" + _HEX16 + rb"){0,4}:\x00){2,7}(?:" + _HEX16 + rb"){0,4}")),
)


__all__ = ["KINDS", "Redactor"]
