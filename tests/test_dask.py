"""The Dask reader on a real local cluster of two worker processes: the rows
of several captures, filtered on the workers, are exactly those of each
capture's own read in this process."""

import os

import pytest

import vantrel_reader

from fleet_captures import host_capture, ns_of_filetime

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("dask.distributed")
vd = pytest.importorskip("vantrel_reader.dask")

WHERE = 'operation == "WriteFile" or pid == 1108'
FIELDS = ["timestamp", "operation", "pid", "process_name", "path", "stacktrace", "virtualized"]


@pytest.fixture(scope="module")
def cluster_client():
    with (
        distributed.LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    root = tmp_path_factory.mktemp("dask")
    written = {}
    for i, (computer, extras) in enumerate(
        [("WS-ALPHA", False), ("WS-BETA", True), ("WS-GAMMA", False)]
    ):
        w, info = host_capture(
            computer, seed=i + 1, events=200 + 50 * i, extras=extras, pid_base=1000 + 100 * i
        )
        written[w.write(root / f"host{i}.pml")] = info
    good, _ = host_capture("WS-DELTA", events=20)
    (root / "damaged.pml").write_bytes(b"PML_" + good.to_bytes()[4:300])
    return root, written


def _expected(written):
    rows = []
    for path, info in sorted(written.items()):
        with vantrel_reader.open(path) as cap:
            for e in cap.events(WHERE, FIELDS):
                rows.append(
                    (
                        os.path.basename(path),
                        info.computer,
                        e["event_index"],
                        ns_of_filetime(info.timestamps[e["event_index"]]),
                        e["operation"],
                        e["pid"],
                        e["process_name"],
                        e["path"],
                        tuple(e["stacktrace"]),
                        e["virtualized"],
                    )
                )
    return sorted(rows)


def _rows(frame):
    return sorted(
        zip(
            frame["capture"],
            frame["computer"],
            frame["event_index"],
            frame["timestamp"].astype("int64"),
            frame["operation"].astype(str),
            frame["pid"],
            frame["process_name"].astype(str),
            frame["path"],
            (tuple(s) for s in frame["stacktrace"]),
            frame["virtualized"],
        )
    )


@pytest.mark.parametrize("partition_events", [None, 37])
def test_cluster_read_equals_single_process_read(cluster_client, captures, partition_events):
    root, written = captures
    with pytest.warns(vd.SkippedCaptureWarning, match="damaged.pml"):
        df = vd.read_captures(
            str(root / "*.pml"), where=WHERE, fields=FIELDS, partition_events=partition_events
        )
    sizes = [len(info.timestamps) for info in written.values()]
    assert df.npartitions == (
        3 if partition_events is None else sum(-(-n // partition_events) for n in sizes)
    )
    frame = df.compute()
    expected = _expected(written)
    assert expected and _rows(frame) == expected
    assert str(frame["timestamp"].dtype) == "datetime64[ns, UTC]"
    assert str(frame["pid"].dtype) == "uint32"
    # the grouping an analyst runs on the cluster
    by_host = df.groupby("computer").size().compute().to_dict()
    assert by_host == {c: sum(1 for r in expected if r[1] == c) for c in {r[1] for r in expected}}


def test_strict_and_bad_arguments(cluster_client, captures):
    root, _ = captures
    with pytest.raises(vantrel_reader.fleet.CaptureError, match="damaged.pml"):
        vd.read_captures([str(root / "damaged.pml"), str(root / "host0.pml")], strict=True)
    with pytest.raises(ValueError):
        vd.read_captures(str(root / "host0.pml"), where="pid ==")
    with pytest.raises(ValueError):
        vd.read_captures(str(root / "host0.pml"), partition_events=0)
