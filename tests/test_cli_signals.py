"""A command stopped by a signal (Ctrl-C, SIGTERM, SIGHUP) removes what it
was writing and ends with 128 + the signal's number; errors name the file
asked for, never the temporary one written on its way; compressed text
outputs hold exactly the plain output."""

import gzip
import os
import signal
import subprocess
import sys
import time

import pyarrow as pa
import pytest

from vantrel_reader.cli import main

SAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'samples', 'sample.pml'
)
STOP = [
    (signal.SIGINT, 'interrupted'),
    (signal.SIGTERM, 'stopped by SIGTERM'),
    (signal.SIGHUP, 'stopped by SIGHUP'),
]


@pytest.fixture
def capture_path():
    return SAMPLE


def start(args, cwd):
    return subprocess.Popen(
        [sys.executable, '-m', 'vantrel_reader', *args],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def wait_for(predicate, seconds=60.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def stopped_state(pid):
    """True once the process is held by SIGSTOP."""
    with open(f'/proc/{pid}/stat') as f:
        return f.read().rsplit(')', 1)[1].split()[0] == 'T'


@pytest.mark.parametrize('signum, message', STOP)
@pytest.mark.parametrize('command', ['events', 'report'])
def test_a_stopped_command_leaves_no_file(long_capture, tmp_path, signum, message, command):
    out = tmp_path / ('out.html' if command == 'report' else 'out.csv')
    proc = start([command, long_capture, '-o', str(out)], tmp_path)
    if command == 'events':
        # stopped while the file is being written
        busy = lambda: bool(os.listdir(tmp_path))  # noqa: E731
    else:
        # in the middle of the summaries: the capture is open (mapped)
        busy = lambda: long_capture in open(f'/proc/{proc.pid}/maps').read()  # noqa: E731
    assert wait_for(busy), 'the command never got to work'
    # held still while the signal is sent, so that a fast machine cannot
    # finish the command between the check and the signal
    os.kill(proc.pid, signal.SIGSTOP)
    assert wait_for(lambda: stopped_state(proc.pid))
    assert proc.poll() is None and busy(), 'the command finished before it could be stopped'
    proc.send_signal(signum)
    os.kill(proc.pid, signal.SIGCONT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 128 + signum, err
    assert err.splitlines()[-1] == f'vantrel-reader: error: {message}'
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize('target', ['missing/x.csv', 'missing/x.csv.gz'])
def test_errors_name_the_file_asked_for(capture_path, tmp_path, capsys, target):
    out = tmp_path / target
    assert main(['events', capture_path, '--output', str(out)]) == 1
    err = capsys.readouterr().err
    assert str(out) in err and '.part' not in err
    assert not (tmp_path / 'missing').exists()


def read_plain(path):
    with open(path, 'rb') as f:
        return f.read()


def decompress(path):
    if path.endswith('.gz'):
        with gzip.open(path, 'rb') as f:
            return f.read()
    with pa.CompressedInputStream(pa.OSFile(path), 'zstd') as f:
        return f.read()


@pytest.mark.parametrize('codec', ['.gz', '.zst'])
@pytest.mark.parametrize(
    'fmt, suffix',
    [('csv', '.csv'), ('jsonl', '.jsonl'), ('ecs', '.jsonl'), ('timesketch', '.jsonl')],
)
def test_compressed_text_outputs(capture_path, tmp_path, codec, fmt, suffix):
    plain = str(tmp_path / f'plain{suffix}')
    packed = str(tmp_path / f'packed{suffix}{codec}')
    assert main(['events', capture_path, '--format', fmt, '-o', plain]) == 0
    args = ['events', capture_path, '-o', packed]
    if fmt in ('ecs', 'timesketch'):
        args += ['--format', fmt]
    assert main(args) == 0
    assert decompress(packed) == read_plain(plain)
    assert read_plain(packed) != read_plain(plain)


def test_compressed_export_from_the_api(capture_path, tmp_path):
    import vantrel_reader

    with vantrel_reader.open(capture_path) as cap:
        cap.to_csv(str(tmp_path / 'a.csv'))
        cap.to_jsonl(str(tmp_path / 'a.jsonl.zst'))
        cap.to_jsonl(str(tmp_path / 'b.jsonl'))
        cap.to_csv(str(tmp_path / 'a.csv.gz'))
    assert decompress(str(tmp_path / 'a.csv.gz')) == read_plain(tmp_path / 'a.csv')
    assert decompress(str(tmp_path / 'a.jsonl.zst')) == read_plain(tmp_path / 'b.jsonl')


@pytest.mark.parametrize(
    'output, words',
    [
        ('x.xlsx', '.xlsx is not a format written here'),
        ('x', 'a name without a suffix is not a format written here'),
        ('x.csv.bz2', 'compressed as .gz or .zst'),
        ('x.parquet.gz', 'Parquet files are compressed inside'),
    ],
)
def test_output_names_that_are_refused(capture_path, tmp_path, capsys, output, words):
    os.chdir(tmp_path)
    assert main(['events', capture_path, '--output', output]) == 2
    err = capsys.readouterr().err
    assert err.count('\n') == 1 and words in err
    assert os.listdir(tmp_path) == []


def test_a_folder_given_as_a_capture(tmp_path, capsys):
    assert main(['info', str(tmp_path)]) == 1
    err = capsys.readouterr().err
    assert 'this is a folder, not a capture file' in err
    assert os.path.join(str(tmp_path), '*.pml') in err
