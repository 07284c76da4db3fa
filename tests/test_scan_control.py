"""Long scans under control: Ctrl-C, close() from another thread, a time
budget, and a capture cut shorter while a multi-threaded scan reads it.
Each case runs in a child interpreter, so a fault ends the child only."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from long_captures import LONG_EVENTS as EVENTS

SLOW = ['path', 'regex', '(a|b)*[cd]']  # no match; backtracks through the whole path at every start

CHILD_PRELUDE = r'''
import json, os, signal, sys, threading, time
from vantrel_reader._pml_core import VantrelReaderCore
from vantrel_reader.errors import CaptureError, ScanCancelled, ScanTimeout
path = sys.argv[1]
SLOW = %r
core = VantrelReaderCore(path)
def outcome(call):
    start = time.monotonic()
    try:
        result = call()
        return {'ok': len(result), 'at': time.monotonic(), 'took': time.monotonic() - start}
    except BaseException as exc:
        return {'error': type(exc).__name__, 'message': str(exc), 'at': time.monotonic(),
                'took': time.monotonic() - start}
''' % (SLOW,)


def run_child(body, path, **kwargs):
    proc = subprocess.Popen(
        [sys.executable, '-c', CHILD_PRELUDE + body, path],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )
    return proc


def finish(proc):
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, f'child ended with {proc.returncode}: {err[-3000:]}'
    return json.loads(out.strip().splitlines()[-1])


def test_the_long_capture_reads_as_built(long_capture):
    from vantrel_reader._pml_core import VantrelReaderCore

    core = VantrelReaderCore(long_capture)
    assert core.event_count == EVENTS
    first, last = core.read_events_batch([0, EVENTS - 1], ['path'], 0)
    assert first['path'] == last['path'] == 'a' * 300
    assert core.filter_events(['event_index', '>=', EVENTS - 3], 0) == [
        EVENTS - 3,
        EVENTS - 2,
        EVENTS - 1,
    ]


def test_ctrl_c_stops_a_scan(long_capture):
    proc = run_child(
        '''
print('started', flush=True)
print(json.dumps(outcome(lambda: core.filter_events(SLOW, 0, 2))))
''',
        long_capture,
    )
    assert proc.stdout.readline().strip() == 'started'
    time.sleep(1.0)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    got = finish(proc)
    assert got['error'] == 'KeyboardInterrupt'
    assert got['at'] - sent < 0.5
    assert got['took'] > 0.9  # it was stopped, not finished


def test_close_from_another_thread_stops_a_scan(long_capture):
    got = finish(
        run_child(
            '''
res = {}
def scan():
    res.update(outcome(lambda: core.filter_events(SLOW, 0, 2)))
t = threading.Thread(target=scan)
t.start()
time.sleep(1.0)
start = time.monotonic()
core.close()
closed = time.monotonic()
t.join()
res['close_took'] = closed - start
res['closed_after_scan'] = closed >= res['at']
res['count_after'] = core.event_count
print(json.dumps(res))
''',
            long_capture,
        )
    )
    assert (got['error'], got['message']) == (
        'ScanCancelled',
        'The capture was closed while a scan was running.',
    )
    assert got['close_took'] < 0.5 and got['closed_after_scan'] and got['count_after'] == 0


@pytest.mark.parametrize('threads', [1, 2])
def test_time_budget(long_capture, threads):
    got = finish(
        run_child(
            f'''
res = outcome(lambda: core.filter_events(SLOW, 0, {threads}, timeout=0.5))
res['isinstance'] = [issubclass(ScanTimeout, TimeoutError)]
res['after'] = core.filter_events(['event_index', '<', 2], 0, {threads}, timeout=5)
print(json.dumps(res))
''',
            long_capture,
        )
    )
    assert (got['error'], got['message']) == ('ScanTimeout', 'The scan ran past its time budget.')
    assert 0.5 <= got['took'] < 2.0  # the budget, then the threads' last search
    assert got['after'] == [0, 1]


def test_capture_truncated_during_a_threaded_scan(long_capture, tmp_path):
    # The file is cut while two threads read it: the call ends with the
    # truncation error instead of SIGBUS ending the interpreter, and every
    # later read is refused the same way.
    copy = tmp_path / 'copy.pml'
    copy.write_bytes(open(long_capture, 'rb').read())
    got = finish(
        run_child(
            '''
res = {}
def cut():
    time.sleep(0.5)
    os.truncate(path, 4096)
t = threading.Thread(target=cut)
t.start()
res['scan'] = outcome(lambda: core.filter_events(SLOW, 0, 2))
t.join()
res['batch'] = outcome(lambda: core.read_events_batch([EVENTS_LAST], ['path'], 0))
res['filter'] = outcome(lambda: core.filter_events(['pid', '>', 0], 0, 2))
print(json.dumps(res))
'''.replace('EVENTS_LAST', str(EVENTS - 1)),
            str(copy),
        )
    )
    truncated = ('CaptureError', 'Capture file was truncated while open.')
    for call in ('scan', 'batch', 'filter'):
        assert (got[call]['error'], got[call]['message']) == truncated, call
    assert 0.5 <= got['scan']['took'] < 5, got  # cut while it ran; then it ended quickly


@pytest.mark.parametrize('fields', [['tid', 'duration'], ['path', 'pid']])
@pytest.mark.parametrize('threads', [1, 2])
def test_columns_read_after_a_cut_are_refused(long_capture, tmp_path, threads, fields):
    # Batches filled after the file was cut would read zeros past its end:
    # the stream ends with the truncation error instead of handing them out.
    copy = tmp_path / 'copy.pml'
    copy.write_bytes(open(long_capture, 'rb').read())
    got = finish(
        run_child(
            '''
import vantrel_reader
cap = vantrel_reader.open(path)
stream = cap.to_arrow(fields=FIELDS, batch_size=2048, threads=THREADS)
first = stream.read_next_batch()
seen = {name: set(first.column(name).to_pylist()) for name in FIELDS}
os.truncate(path, 4096)
rows, wrong = first.num_rows, 0
try:
    for batch in stream:
        rows += batch.num_rows
        wrong += sum(v not in seen[name] for name in FIELDS for v in batch.column(name).to_pylist())
    res = {'rows': rows, 'wrong': wrong}
except Exception as exc:
    res = {'rows': rows, 'wrong': wrong, 'message': str(exc)}
print(json.dumps(res))
'''.replace('THREADS', str(threads)).replace('FIELDS', repr(fields)),
            str(copy),
        )
    )
    assert got['wrong'] == 0, got
    assert 'Capture file was truncated while open.' in got.get('message', ''), got
    assert got['rows'] < EVENTS


def test_shrunk_capture_is_a_damaged_capture_for_the_package(
    long_capture, tmp_path, capsys, monkeypatch
):
    import vantrel_reader
    from vantrel_reader import cli
    from vantrel_reader.cli import options

    copy = tmp_path / 'copy.pml'
    copy.write_bytes(open(long_capture, 'rb').read())
    with vantrel_reader.open(copy) as cap:
        os.truncate(copy, 4096)
        with pytest.raises(
            vantrel_reader.CaptureError, match='^Capture file was truncated while open.$'
        ) as err:
            cap.events('path ~ "x"')
        assert not isinstance(err.value, ValueError)

    # The command line opens the capture; it shrinks before the filter runs.
    class ShrinkingCapture(vantrel_reader.Capture):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            os.truncate(self.path, 4096)

    copy.write_bytes(open(long_capture, 'rb').read())
    monkeypatch.setattr(options, 'Capture', ShrinkingCapture)
    assert cli.main(['events', str(copy), '--where', 'path ~ "x"', '--format', 'csv']) == 1
    assert 'Capture file was truncated while open.' in capsys.readouterr().err


@pytest.mark.parametrize('fault', ['other mapping', 'sent'])
def test_sigbus_elsewhere_still_ends_the_process(long_capture, tmp_path, fault):
    # The guard only answers faults inside the captures it maps; any other
    # SIGBUS reaches the handler before it (here the default: the end).
    other = tmp_path / 'other.bin'
    other.write_bytes(bytes(1 << 16))
    proc = subprocess.run(
        [
            sys.executable,
            '-c',
            r'''
import mmap, os, signal, sys
from vantrel_reader._pml_core import VantrelReaderCore
core = VantrelReaderCore(sys.argv[1])
assert core.filter_events(['event_index', '<', 2], 0) == [0, 1]
if sys.argv[3] == 'sent':
    os.kill(os.getpid(), signal.SIGBUS)
else:
    with open(sys.argv[2], 'r+b') as f:
        m = mmap.mmap(f.fileno(), 0)
        os.truncate(sys.argv[2], 0)
        m[40000]  # past the end of the file: SIGBUS
print('survived')
''',
            long_capture,
            str(other),
            fault,
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    ends = {-signal.SIGBUS}
    if 'asan' in os.environ.get('LD_PRELOAD', ''):
        ends.add(-signal.SIGABRT)  # the sanitizer's handler came first, and aborts
    assert proc.returncode in ends, (proc.returncode, proc.stdout, proc.stderr[-2000:])
