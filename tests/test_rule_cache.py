"""The cache of compiled rules: a hunt from the cache finds what a hunt
that compiles every rule finds; a changed rule file is compiled again; a
damaged or untrusted cache file is ignored and written anew; runs at once
do not break each other or the cache."""

import glob
import hashlib
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("sigma")
pytest.importorskip("pyarrow")

from test_hunt import CASES, SKIPPED, build_main, rule_yaml  # noqa: E402

import vantrel_reader  # noqa: E402
from vantrel_reader import hunt  # noqa: E402


@pytest.fixture(scope='module')
def capture(tmp_path_factory):
    path = tmp_path_factory.mktemp('cache_hunt') / 'main.pml'
    build_main().write(path)
    return str(path)


@pytest.fixture
def rules(tmp_path):
    """A folder of every rule of the hunt tests, rules that are skipped, a
    file that does not parse and a correlation rule."""
    d = tmp_path / 'rules'
    (d / 'sub').mkdir(parents=True)
    for i, case in enumerate(CASES):
        name, source, detection = case[:3]
        condition = case[4] if len(case) > 4 else ('keywords' if 'keywords' in detection else 'sel')
        (d / 'sub' / f'case{i:03d}.yml').write_text(rule_yaml(name, source, detection, condition))
    for i, text in enumerate(SKIPPED.values()):
        (d / f'skip{i}.yml').write_text(text)
    (d / 'broken.yml').write_text("title: [unclosed\n")
    (d / 'corr.yml').write_text(
        "title: corr\nname: corr\ncorrelation:\n  type: event_count\n  rules: [x]\n"
        "  group-by: [User]\n  timespan: 1h\n  condition: {gte: 3}\n"
    )
    return d


def cache_files():
    return glob.glob(os.path.join(os.environ['XDG_CACHE_HOME'], 'vantrel_reader', 'rules-*.json'))


def findings(capture, ruleset):
    """Everything a hunt reports: the matches, the rules' lists and counts."""
    with vantrel_reader.open(capture) as cap:
        table = hunt.run(cap, ruleset)
    return (
        table.to_pylist(),
        json.loads(table.schema.metadata[b'vantrel.hunt']),
        ruleset.summary_line,
        ruleset.skipped,
        ruleset.errors,
        ruleset.rules,
    )


def no_compiling(monkeypatch):
    """From here on, compiling a rule file fails the test."""

    def fail(path, text):
        raise AssertionError(f'{path} compiled, not taken from the cache')

    monkeypatch.setattr(hunt, '_parse_file', fail)


def test_cached_rules_find_what_compiled_rules_find(capture, rules, monkeypatch):
    cold = findings(capture, hunt.load_rules(str(rules), cache=False))
    assert cold[0] and cold[3] and cold[4]  # matches, skipped rules and errors to compare
    high = findings(capture, hunt.load_rules(str(rules), min_level='high', cache=False))
    assert not cache_files()
    first = findings(capture, hunt.load_rules(str(rules)))
    (path,) = cache_files()
    assert oct(os.stat(path).st_mode & 0o777) == '0o600'
    no_compiling(monkeypatch)
    second = findings(capture, hunt.load_rules(str(rules)))
    assert first == cold and second == cold
    # the level selection applies to cached rules as to compiled ones
    assert findings(capture, hunt.load_rules(str(rules), min_level='high')) == high
    assert high[0] != cold[0]


def test_the_source_is_the_path_given(capture, rules, monkeypatch):
    hunt.load_rules(str(rules))
    no_compiling(monkeypatch)
    monkeypatch.chdir(rules)
    ruleset = hunt.load_rules('sub')
    assert {r.source for r in ruleset.rules} == {
        os.path.join('sub', n) for n in os.listdir(rules / 'sub')
    }


@pytest.mark.parametrize('same_size', [True, False], ids=['same size and time', 'new size'])
def test_a_changed_rule_file_is_compiled_again(capture, tmp_path, same_size):
    rule = tmp_path / 'r.yml'
    before = rule_yaml('r', 'process_creation', "sel: {Image|endswith: '\\cmd.exe'}\n")
    after = rule_yaml('r', 'process_creation', "sel: {Image|endswith: 'host.exe'}\n")
    if not same_size:
        after = after.replace('host.exe', '\\svchost.exe')
    assert (len(before) == len(after)) == same_size
    rule.write_text(before)
    stamp = os.stat(rule).st_mtime_ns
    old = findings(capture, hunt.load_rules(str(rule)))
    rule.write_text(after)
    if same_size:
        os.utime(rule, ns=(stamp, stamp))
    expected = findings(capture, hunt.load_rules(str(rule), cache=False))
    assert old[0] and expected[0] and old[0] != expected[0]
    assert findings(capture, hunt.load_rules(str(rule))) == expected


def forged(body):
    """A cache file's bytes: the digest line, then the body."""
    return hashlib.sha256(body).hexdigest().encode() + b'\n' + body


def entries_with(path, change):
    """The cache file's bytes with `change` applied to its entries, digest
    made to match."""
    with open(path, 'rb') as f:
        digest, _, body = f.read().partition(b'\n')
    doc = json.loads(body)
    change(doc['entries'])
    return forged(json.dumps(doc).encode())


def bad_tree(entries):
    for entry in entries.values():
        for outcome in entry['value']:
            if outcome[0] == 'rule':
                outcome[1][8] = ['leaf', 'image_path', ['str', 'sideways', 'x', False]]


def no_rules(entries):
    for entry in entries.values():
        entry['value'] = [['error', 'forged']]


DAMAGE = {
    'garbage': lambda path: b'\x00\xff not json at all',
    'truncated': lambda path: open(path, 'rb').read()[:-100],
    'digest wrong': lambda path: open(path, 'rb').read().replace(b'"rule"', b'"rulE"', 1),
    'valid JSON, wrong shape': lambda path: forged(b'[1, 2, 3]'),
    'a condition of no known shape': lambda path: entries_with(path, bad_tree),
    'empty': lambda path: b'',
}


@pytest.mark.parametrize('damage', DAMAGE.values(), ids=list(DAMAGE))
def test_a_damaged_cache_file_is_ignored_and_written_anew(capture, rules, damage):
    cold = findings(capture, hunt.load_rules(str(rules), cache=False))
    hunt.load_rules(str(rules))
    (path,) = cache_files()
    data = damage(path)
    with open(path, 'wb') as f:
        f.write(data)
    assert findings(capture, hunt.load_rules(str(rules))) == cold
    assert open(path, 'rb').read() != data  # rebuilt
    assert findings(capture, hunt.load_rules(str(rules))) == cold


def test_a_cache_others_may_write_is_not_trusted(capture, rules):
    cold = findings(capture, hunt.load_rules(str(rules), cache=False))
    hunt.load_rules(str(rules))
    (path,) = cache_files()
    forgery = entries_with(path, no_rules)
    for mode, folder_mode in ((0o600, 0o700), (0o620, 0o700), (0o602, 0o700), (0o600, 0o770)):
        with open(path, 'wb') as f:
            f.write(forgery)
        os.chmod(path, mode)
        os.chmod(os.path.dirname(path), folder_mode)
        got = findings(capture, hunt.load_rules(str(rules)))
        os.chmod(os.path.dirname(path), 0o700)
        if (mode, folder_mode) == (0o600, 0o700):
            # well formed and private: taken as it is (the forgery shows)
            assert got[4][0][1] == 'forged'
        else:
            assert got == cold


def test_runs_at_once_share_the_cache(capture, rules, monkeypatch):
    cold = subprocess.run(
        [sys.executable, '-m', 'vantrel_reader', 'hunt', capture, str(rules), '--format', 'jsonl'],
        capture_output=True,
        text=True,
        env={**os.environ, 'XDG_CACHE_HOME': str(rules.parent / 'elsewhere')},
    )
    assert cold.returncode == 0, cold.stderr
    runs = [
        subprocess.Popen(
            [sys.executable, '-m', 'vantrel_reader', 'hunt', capture, str(rules)]
            + ['--format', 'jsonl'],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(3)
    ]
    for run in runs:
        out, err = run.communicate(timeout=300)
        assert run.returncode == 0, err
        assert (out, err) == (cold.stdout, cold.stderr)
    (path,) = cache_files()
    assert not glob.glob(os.path.join(os.path.dirname(path), '.*.part'))
    expected = findings(capture, hunt.load_rules(str(rules), cache=False))
    no_compiling(monkeypatch)
    assert findings(capture, hunt.load_rules(str(rules))) == expected


def test_no_cache_folder_to_be_had(capture, rules, tmp_path, monkeypatch):
    """A cache folder that cannot be made costs the cache, not the hunt."""
    blocker = tmp_path / 'a_file'
    blocker.write_text('')
    monkeypatch.setenv('XDG_CACHE_HOME', str(blocker))
    cold = findings(capture, hunt.load_rules(str(rules), cache=False))
    assert findings(capture, hunt.load_rules(str(rules))) == cold
    assert blocker.read_text() == ''


def test_no_cache_on_the_command_line(capture, rules):
    command = [sys.executable, '-m', 'vantrel_reader', 'hunt', capture, str(rules)]
    cold = subprocess.run(command + ['--no-cache'], capture_output=True, text=True)
    assert cold.returncode == 0, cold.stderr
    assert not cache_files()
    warm = [subprocess.run(command, capture_output=True, text=True) for _ in range(2)]
    assert cache_files()
    assert [(r.stdout, r.stderr) for r in warm] == [(cold.stdout, cold.stderr)] * 2
