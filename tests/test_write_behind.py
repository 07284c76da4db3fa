"""Parquet written while the next batches are read: every batch written
once and in order; a failure while reading or while writing, or an
interrupt, stops both sides, leaves no file and no thread behind."""

import threading

import pytest

pa = pytest.importorskip('pyarrow')
pq = pytest.importorskip('pyarrow.parquet')

from vantrel_reader import export  # noqa: E402

SCHEMA = pa.schema([('n', pa.int64()), ('name', pa.dictionary(pa.int32(), pa.string()))])


def batch(i, rows=1000):
    names = pa.array([f'p{(i * rows + k) % 7}' for k in range(rows)]).dictionary_encode()
    return pa.RecordBatch.from_arrays(
        [pa.array(range(i * rows, (i + 1) * rows), pa.int64()), names], schema=SCHEMA
    )


class Batches:
    """A batch stream that raises `error` before batch `at`."""

    def __init__(self, count, error=None, at=None):
        self.schema = SCHEMA
        self.count, self.error, self.at = count, error, at

    def __iter__(self):
        for i in range(self.count):
            if i == self.at:
                raise self.error
            yield batch(i)


def threads_now():
    return {t for t in threading.enumerate() if t.name == 'vantrel-writer'}


def test_every_batch_written_in_order(tmp_path):
    out = tmp_path / 'x.parquet'
    seen = []
    assert export.write_parquet(Batches(9), out, seen.append) == 9000
    table = pq.read_table(out)
    assert table['n'].to_pylist() == list(range(9000))
    assert table['name'].to_pylist() == [f'p{k % 7}' for k in range(9000)]
    assert pq.ParquetFile(out).metadata.num_row_groups == 9 and seen == [1000] * 9


@pytest.mark.parametrize('error', [OSError(28, 'No space left on device'), KeyboardInterrupt()])
def test_a_failed_read_leaves_nothing(tmp_path, error):
    out = tmp_path / 'x.parquet'
    with pytest.raises(type(error)):
        export.write_parquet(Batches(9, error, at=5), out)
    assert list(tmp_path.iterdir()) == [] and not threads_now()


def test_a_failed_write_stops_the_reading(tmp_path):
    read = []

    def source():
        for i in range(1000):
            read.append(i)
            yield i

    def write(item):
        if item == 3:
            raise OSError(28, 'No space left on device')

    with pytest.raises(OSError, match='No space'):
        export.write_behind(write, source())
    # the reader stops within the batches that wait, not at the end
    assert len(read) <= 3 + export.WRITE_BEHIND + 2 and not threads_now()
