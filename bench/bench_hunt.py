"""Hunting speed: a generated set of about 2,000 Sigma rules over a
2,000,000-event capture, against running each rule as its own scan.

    python bench/bench_hunt.py [CAPTURE] [--rules N] [--events N] [--single K]

The capture is the filter benchmark's (bench/make_large_capture.py), with
process starts and outgoing TCP connections added to its pool of events so
that every log source the rules use has events; it is written to
/tmp/vantrel_bench_hunt.pml on first use. The rules take the common shapes
of public Windows rule sets: lists of `endswith` image names,
`contains` command-line fragments with parent-image selections and
filters, registry paths with `Details` values, file names, loaded images,
destination ports and host names. A few of them match.

`--single K` also runs K of the rules one by one, each reading its own
events again (one scan per rule), and extrapolates to the whole set.
"""

import argparse
import os
import random
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..'))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'tests'))

import make_large_capture as mlc  # noqa: E402

import vantrel_reader  # noqa: E402
from vantrel_reader import hunt  # noqa: E402

from pml_writer import EC_NETWORK, EC_PROCESS, network_detail, process_start  # noqa: E402

DEFAULT_PATH = '/tmp/vantrel_bench_hunt.pml'

CMD_FRAGMENTS = [
    '-enc',
    '-nop',
    'hidden',
    'bypass',
    'downloadstring',
    'iex',
    'frombase64string',
    'invoke-webrequest',
    'certutil',
    '-urlcache',
    'regsvr32',
    '/s',
    'scrobj.dll',
    'mshta',
    'javascript:',
    'vssadmin',
    'delete shadows',
    'wmic',
    'shadowcopy',
    'bcdedit',
    'recoveryenabled',
    'schtasks',
    '/create',
    'net user',
    '/add',
    'reg add',
    'currentversion\\run',
    'rundll32',
    'comsvcs',
    'minidump',
    'procdump',
    'lsass',
    'sekurlsa',
    'whoami /all',
    'nltest',
    '/domain_trusts',
    'adfind',
    'bitsadmin',
    '/transfer',
    'cmstp',
    '/ni',
    'msiexec',
    '/q',
    'http://',
    '--id=7',
]
IMAGES = [
    'powershell.exe',
    'pwsh.exe',
    'cmd.exe',
    'wscript.exe',
    'cscript.exe',
    'mshta.exe',
    'rundll32.exe',
    'regsvr32.exe',
    'certutil.exe',
    'bitsadmin.exe',
    'wmic.exe',
    'schtasks.exe',
    'msiexec.exe',
    'installutil.exe',
    'regasm.exe',
    'msbuild.exe',
    'cmstp.exe',
    'odbcconf.exe',
    'forfiles.exe',
    'hh.exe',
    'outlook.exe',
    'winword.exe',
    'excel.exe',
    'teams.exe',
    'chrome.exe',
    'python.exe',
    'svchost.exe',
    'lsass.exe',
]
REG_KEYS = [
    '\\CurrentVersion\\Run\\',
    '\\CurrentVersion\\RunOnce\\',
    '\\Services\\',
    '\\Policies\\Microsoft\\Windows Defender\\',
    '\\Winlogon\\Userinit',
    '\\Image File Execution Options\\',
    '\\Environment\\',
    '\\Classes\\CLSID\\',
    '\\Office\\16.0\\Common',
    '\\Cryptography\\Defaults',
    '\\Shell\\MuiCache',
]
FILE_PARTS = [
    '\\Temp\\',
    '\\AppData\\Roaming\\',
    '\\Startup\\',
    '\\Users\\Public\\',
    '\\ProgramData\\',
    '\\Windows\\Tasks\\',
    '\\System32\\',
    '\\Cache_Data\\',
    '\\Recent\\',
    '\\Scans\\',
]
EXTS = ['.exe', '.dll', '.ps1', '.vbs', '.hta', '.bat', '.lnk', '.pf', '.tmp', '.db']
HOSTS = [
    '.ru',
    '.top',
    '.xyz',
    'pastebin.com',
    'ngrok.io',
    'transfer.sh',
    'raw.githubusercontent.com',
    'discord.com',
    'example.com',
    '.onion',
]
PORTS = [4444, 1337, 8443, 8080, 3389, 5985, 22, 23, 443, 53, 6667, 9001]


def _add_pool_events():
    """Process starts and TCP connects in the capture's pool of events."""
    original = mlc.payload_pool

    def pool(rnd, *args, **kwargs):
        fs, reg, other = original(rnd, *args, **kwargs)
        for i in range(200):
            other.append(
                (
                    EC_PROCESS,
                    7,
                    process_start(
                        1000 + 4 * (i % 100),
                        f'"x.exe" {rnd.choice(CMD_FRAGMENTS)}',
                        'C:\\Users\\alice\\',
                    ),
                )
            )
            other.append(
                (
                    EC_NETWORK,
                    5,
                    network_detail(
                        '10.0.0.9', 50000 + i, f'198.51.100.{i % 250 + 1}', rnd.choice(PORTS)
                    ),
                )
            )
        return fs, reg, other

    mlc.payload_pool = pool


def quote(text):
    return "'" + text.replace("'", "''") + "'"


def yaml_list(values):
    return '[' + ', '.join(quote(v) for v in values) + ']'


def images(rnd, lo, hi):
    return yaml_list(['\\' + x for x in rnd.sample(IMAGES, rnd.randint(lo, hi))])


def make_rule(i, rnd):
    shape = rnd.choices(
        ['img', 'cmd', 'reg', 'file', 'load', 'net'], weights=[20, 30, 20, 15, 7, 8]
    )[0]
    level = rnd.choice(['low', 'medium', 'medium', 'high', 'high', 'critical'])
    if shape == 'img':
        cat = 'process_creation'
        det = (
            f"  selection:\n    Image|endswith: {images(rnd, 2, 8)}\n"
            f"    CommandLine|contains: {yaml_list(rnd.sample(CMD_FRAGMENTS, rnd.randint(1, 4)))}\n"
            "  condition: selection\n"
        )
    elif shape == 'cmd':
        cat = 'process_creation'
        rnd.randrange(20)  # keeps the generated rule set as it was
        det = (
            f"  selection_parent:\n    ParentImage|endswith: {images(rnd, 1, 5)}\n"
            f"  selection_cli:\n    CommandLine|contains|all: "
            f"{yaml_list(rnd.sample(CMD_FRAGMENTS, rnd.randint(1, 3)))}\n"
            f"  filter:\n    Image|startswith: 'C:\\Program Files\\Vendor{rnd.randrange(20)}\\'\n"
            "  condition: all of selection_* and not filter\n"
        )
    elif shape == 'reg':
        cat = rnd.choice(['registry_set', 'registry_set', 'registry_event'])
        det = (
            f"  selection:\n    TargetObject|contains: {quote(rnd.choice(REG_KEYS))}\n"
            f"    Details: {yaml_list(['DWORD (0x%08x)' % rnd.randrange(100) for _ in range(2)])}\n"
            "  condition: selection\n"
        )
    elif shape == 'file':
        cat = 'file_event'
        det = (
            f"  selection:\n    TargetFilename|contains: {quote(rnd.choice(FILE_PARTS))}\n"
            f"    TargetFilename|endswith: {yaml_list(rnd.sample(EXTS, rnd.randint(1, 3)))}\n"
            f"  filter:\n    Image|endswith: {quote(rnd.choice(IMAGES))}\n"
            "  condition: selection and not filter\n"
        )
    elif shape == 'load':
        cat = 'image_load'
        dlls = ['\\' + rnd.choice(mlc.NAMES) + str(rnd.randrange(1000)) + '.dll' for _ in range(3)]
        det = f"  selection:\n    ImageLoaded|endswith: {yaml_list(dlls)}\n  condition: selection\n"
    else:
        cat = 'network_connection'
        det = (
            f"  selection:\n    DestinationPort: {rnd.sample(PORTS, rnd.randint(1, 3))}\n"
            f"    Initiated: 'true'\n"
            f"  selection_host:\n    DestinationHostname|endswith: {quote(rnd.choice(HOSTS))}\n"
            "  condition: 1 of selection*\n"
        )
    return (
        f"title: Bench rule {i} ({shape})\nid: 00000000-0000-4000-8000-{i:012d}\n"
        f"status: test\nlogsource:\n  category: {cat}\n  product: windows\n"
        f"detection:\n{det}level: {level}\ntags: [attack.t{1000 + i % 600}]\n"
    )


def write_rules(folder, n, seed=7):
    rnd = random.Random(seed)
    for i in range(n):
        with open(os.path.join(folder, f'rule_{i:05d}.yml'), 'w', encoding='utf-8') as f:
            f.write(make_rule(i, rnd))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('capture', nargs='?', default=DEFAULT_PATH)
    ap.add_argument('--events', type=int, default=2_000_000)
    ap.add_argument('--rules', type=int, default=2000)
    ap.add_argument('--single', type=int, default=40, help='rules run one by one (0: none)')
    args = ap.parse_args()
    if not os.path.exists(args.capture):
        _add_pool_events()
        t = time.perf_counter()
        mlc.write_capture(args.capture, args.events)
        print(f'wrote {args.capture}: {args.events:,} events in {time.perf_counter() - t:.1f} s')

    with tempfile.TemporaryDirectory() as folder, vantrel_reader.open(args.capture) as cap:
        write_rules(folder, args.rules)
        t0 = time.perf_counter()
        ruleset = hunt.load_rules(folder)
        t1 = time.perf_counter()
        matches = hunt.run(cap, ruleset)
        t2 = time.perf_counter()
        sources = {r.log_source for r in ruleset.rules}
        tables = hunt.source_tables(cap, sources)
        t3 = time.perf_counter()
        print(f'{len(cap):,} events; {ruleset.summary_line}')
        print(f'load rules   {t1 - t0:6.1f} s')
        print(
            f'hunt         {t2 - t1:6.1f} s  ({matches.num_rows:,} matches, '
            f'{len(set(matches["rule_id"].to_pylist()))} rules matched)'
        )
        print(
            f'  of which reading the events of {len(sources)} log sources: {t3 - t2:.1f} s '
            f'({sum(t.num_rows for t in tables.values()):,} rows)'
        )
        if args.single:
            subset = random.Random(1).sample(ruleset.rules, min(args.single, len(ruleset.rules)))
            t4 = time.perf_counter()
            for rule in subset:
                one = hunt.RuleSet()
                one.rules, one.loaded = [rule], 1
                hunt.run(cap, one)
            per_rule = (time.perf_counter() - t4) / len(subset)
            print(
                f'one scan per rule: {per_rule:.2f} s a rule over {len(subset)} rules, '
                f'about {per_rule * len(ruleset.rules):,.0f} s for the whole set'
            )


if __name__ == '__main__':
    main()
