"""Hostile captures against the commands built on the core: hunting, the
text outputs (CSV, JSON lines, tables), trees, conversion and the viewer.

Every capture is small and made by the project's writer; each names a way a
capture's author could switch off, spoof or exhaust a command. Commands run
in a child interpreter under a CPU-time and address-space ceiling (generous:
they catch blow-ups, they do not measure speed). Expected answers are read
from the writer's own inputs."""

import csv
import io
import json
import os
import resource
import subprocess
import sys

import pytest

from pml_writer import EC_PROCESS, EC_REGISTRY, PmlWriter, REG_SZ, process_start, reg_set_value

MEMORY_BYTES = 2 << 30
SANITIZED = 'libasan' in os.environ.get('LD_PRELOAD', '')
PROCESS_START, REG_SET = 7, 4


def run_limited(args, cpu=60, cwd=None, stdin=None):
    """`python -m vantrel_reader ARGS` in a child under the ceilings."""
    def limits():
        resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu))
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BYTES, MEMORY_BYTES))

    return subprocess.run([sys.executable, '-m', 'vantrel_reader', *args], preexec_fn=limits,
                          capture_output=True, timeout=600, cwd=cwd, input=stdin,
                          env=dict(os.environ, COLUMNS='100'))


def strict_lines(data: bytes):
    """JSON lines as a strict reader takes them: UTF-8 without surrogates,
    lines split on every line break Python knows, each one JSON value
    without lone surrogate escapes."""
    text = data.decode('utf-8')  # strict: no surrogates
    lines = text.splitlines()
    assert len(lines) == text.count('\n')
    values = [json.loads(line) for line in lines]
    for line, value in zip(lines, values):
        json.dumps(value, ensure_ascii=False).encode('utf-8')
    return values


def strict_json(data: bytes):
    value = json.loads(data.decode('utf-8'))
    json.dumps(value, ensure_ascii=False).encode('utf-8')
    return value


def start_capture(processes, events=None):
    """A capture of processes (dicts of Process fields), each with one
    Process Start event unless `events` names the process indexes to give
    one."""
    w = PmlWriter(computer_name='WS-1')
    idx = [w.add_process(**p) for p in processes]
    for i in (idx if events is None else events):
        p = w.processes[i]
        cmd = w.strings[p.command_line][0][:-2].decode('utf-16-le', 'surrogatepass')
        w.add_event(i, EC_PROCESS, PROCESS_START, thread_id=1, timestamp=10_000 * (i + 1),
                    detail=process_start(p.parent_process_id, cmd, 'C:\\'))
    return w


def rule_file(tmp_path, name, detection, source='process_creation', condition='sel'):
    body = ''.join('  ' + line + '\n' for line in detection.splitlines())
    path = tmp_path / f'{name}.yml'
    path.write_text(f"title: {name}\nid: 0b8a4c52-0000-4000-8000-{abs(hash(name)) % 10**12:012d}\n"
                    f"status: test\nlogsource:\n  category: {source}\n  product: windows\n"
                    f"detection:\n{body}  condition: {condition}\nlevel: high\n", encoding='utf-8')
    return str(path)


# -- hunting -----------------------------------------------------------------------

@pytest.fixture
def sigma():
    return pytest.importorskip('sigma')


def test_lone_surrogates_in_process_strings_do_not_switch_hunting_off(sigma, pml_file, tmp_path):
    # An idle process whose user name holds a lone surrogate, and an active
    # one whose image path does: every rule still runs, in every format;
    # the texts are the columns' lossless form.
    w = start_capture([
        dict(process_id=10, process_name='ev\ud800il.exe', image_path='C:\\ev\ud800il.exe',
             user='CORP\\bob', command_line='ev\ud800il.exe -run'),
        dict(process_id=11, process_name='idle.exe', image_path='C:\\idle.exe',
             user='x\udfffy', command_line='idle.exe'),
    ], events=[0])
    path = pml_file(w)
    rules = [rule_file(tmp_path, 'image', 'sel:\n  Image|endswith: il.exe'),
             rule_file(tmp_path, 'user', 'sel:\n  User|contains: bob')]
    for fmt in ('csv', 'jsonl', 'table'):
        got = run_limited(['hunt', path, *rules, '--format', fmt])
        assert got.returncode == 0, got.stderr.decode()
        assert b'2 rules loaded, 2 evaluated, 0 skipped' in got.stderr
        if fmt == 'jsonl':
            lines = strict_lines(got.stdout)
            assert sorted(line['rule_title'] for line in lines) == ['image', 'user']
            assert {line['fields'].get('Image') for line in lines} == {'C:\\ev\\ud800il.exe', None}
        elif fmt == 'csv':
            rows = list(csv.DictReader(io.StringIO(got.stdout.decode('utf-8'))))
            assert sorted(r['rule_title'] for r in rows) == ['image', 'user']
        else:
            assert got.stdout.decode('utf-8').count('ev\\ud800il.exe') == 3


def test_a_rule_set_that_fails_to_load_is_reported(sigma, pml_file, tmp_path):
    # A YAML alias bomb: nine levels of ten aliases stand for a billion
    # values. It is refused in bounded time and memory and named, and the
    # good rule beside it still runs.
    levels = ['a0: &a0 ["x"]'] + [f'a{i}: &a{i} [' + ', '.join([f'*a{i - 1}'] * 10) + ']'
                                   for i in range(1, 10)]
    bomb = tmp_path / 'bomb.yml'
    bomb.write_text('title: bomb\nlogsource: {category: process_creation, product: windows}\n'
                    'detection:\n  sel:\n    CommandLine|contains: *a9\n  condition: sel\n'
                    + 'x-anchors:\n' + ''.join(f'  {line}\n' for line in levels))
    # anchors must come before their use: put them first
    text = bomb.read_text().split('x-anchors:\n')
    bomb.write_text('x-anchors:\n' + text[1] + text[0])
    good = rule_file(tmp_path, 'good', 'sel:\n  Image|endswith: a.exe')
    path = pml_file(start_capture([dict(process_name='a.exe', image_path='C:\\a.exe',
                                        command_line='a.exe')]))
    got = run_limited(['hunt', path, str(bomb), good, '--format', 'jsonl'], cpu=30)
    err = got.stderr.decode()
    assert got.returncode == 0, err
    assert f'{bomb}: more than 1,000,000 values once its YAML aliases are expanded' in err
    assert '1 rules loaded, 1 evaluated, 0 skipped' in err
    assert [line['rule_title'] for line in strict_lines(got.stdout)] == ['good']


def test_many_contains_terms_are_matched_in_one_pass(sigma, pml_file, tmp_path):
    # 80,000 terms over four 100,000-character command lines: one term per
    # fourth command line is there.
    terms = [f'tok{i:06d}x' for i in range(80_000)]
    filler = 'abcdefghij' * 10_000
    lines = [filler[:50_000] + (terms[i * 20_000 + 7] if i % 2 == 0 else 'none') + filler[:50_000]
             for i in range(4)]
    w = start_capture([dict(process_id=100 + i, process_name=f'p{i}.exe', image_path=f'C:\\p{i}.exe',
                            command_line=line) for i, line in enumerate(lines)])
    rule = tmp_path / 'many.yml'
    rule.write_text('title: many\nlogsource: {category: process_creation, product: windows}\n'
                    'detection:\n  sel:\n    CommandLine|contains:\n'
                    + ''.join(f'      - {t}\n' for t in terms) + '  condition: sel\nlevel: low\n')
    got = run_limited(['hunt', pml_file(w), str(rule), '--format', 'jsonl'], cpu=90)
    assert got.returncode == 0, got.stderr.decode()
    found = sorted(line['process_name'] for line in strict_lines(got.stdout))
    assert found == ['p0.exe', 'p2.exe']


@pytest.mark.parametrize('every', [False, True])
def test_contains_lists_match_like_one_search_per_term(sigma, pml_file, tmp_path, every):
    # The multi-pattern matcher against Python's `in`, any letter case,
    # overlapping terms, |all too.
    import vantrel_reader
    cmds = ['Run ABC then xyz', 'abcabc', 'nothing', 'XYZ-ab', 'bcxy zz', '']
    terms = ['abc', 'xyz', 'bcx', 'ab', 'zz']
    w = start_capture([dict(process_id=i + 1, process_name=f'p{i}.exe', command_line=c)
                       for i, c in enumerate(cmds)])
    mod = '|contains|all' if every else '|contains'
    rule = rule_file(tmp_path, 'terms', f'sel:\n  CommandLine{mod}:\n'
                     + ''.join(f'    - {t}\n' for t in terms))
    with vantrel_reader.open(pml_file(w)) as cap:
        got = sorted(cap.hunt(rule)['process_name'].to_pylist())
    test = all if every else any
    assert got == sorted(f'p{i}.exe' for i, c in enumerate(cmds) if c
                         and test(t in c.lower() for t in terms))


def test_rules_over_their_budget_are_skipped_with_the_reason(sigma, pml_file, tmp_path):
    import vantrel_reader
    w = start_capture([dict(process_name='a.exe', image_path='C:\\a.exe', command_line='a')])
    rules = [rule_file(tmp_path, 'one', 'sel:\n  Image|endswith: a.exe'),
             rule_file(tmp_path, 'two', 'sel:\n  CommandLine: a')]
    with vantrel_reader.open(pml_file(w)) as cap:
        t = cap.hunt(rules, rule_seconds=0)
        assert t.num_rows == 0
        report = json.loads(t.schema.metadata[b'vantrel.hunt'])
        assert report['skipped_here'] == [['one', 'took longer than 0 s'],
                                          ['two', 'took longer than 0 s']]
        assert cap.hunt(rules).num_rows == 2
    got = run_limited(['hunt', pml_file(w), *rules, '--rule-seconds', '0'])
    assert got.returncode == 0
    assert b'  skipped: one: took longer than 0 s\n  skipped: two: took longer than 0 s\n' in got.stderr
