# Converting on a real Dask cluster: a LocalCluster of worker processes on
# 127.0.0.1 converts a few dozen files (good, cut off and not VORK) in chunks; the
# outputs equal those of a conversion in this process, and the JSON-lines report
# holds one line per file.
import json
import os

import pytest

import vork
import vork.cluster


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.mark.parametrize("format", ["png", "tiff"])
def test_cluster_outputs_equal_single_process_outputs(client, make_page, tmp_path, format):
    sources = []
    for i in range(36):
        path = tmp_path / "in" / ("sub%d" % (i % 3)) / ("page%02d.vork" % i)
        path.parent.mkdir(parents=True, exist_ok=True)
        data = vork.encode(make_page(200 + 13 * i, 150 + 7 * i, i), bottom_up=i % 2 == 1)
        if i == 7:
            data = data[: len(data) // 2]  # cut off: converted as far as it goes
        if i == 11:
            data = b"not a VORK file at all"
        path.write_bytes(data)
        sources.append(str(path))
    report = tmp_path / "report.jsonl"
    reports = vork.cluster.convert(sources, str(tmp_path / "out"), client, format=format,
                                   chunk_size=5, report=str(report))

    assert [r["source"] for r in reports] == sources
    lines = [json.loads(line) for line in report.read_text().splitlines()]
    assert lines == reports
    statuses = {r["source"]: r["status"] for r in reports}
    assert statuses.pop(sources[7]) == "truncated"
    assert statuses.pop(sources[11]) == "failed"
    assert set(statuses.values()) == {"converted"}
    assert {r["worker"] for r in reports} <= set(client.scheduler_info()["workers"])

    local = tmp_path / "local"
    root = os.path.commonpath([os.path.dirname(s) for s in sources])
    pairs = [(s, vork.cluster.output_path(s, root, str(local), format)) for s in sources]
    expected = vork.cluster.convert_chunk(pairs, format)
    for r, e in zip(reports, expected):
        assert r["status"] == e["status"], r
        if r["status"] != "failed":
            with open(r["output"], "rb") as a, open(e["output"], "rb") as b:
                assert a.read() == b.read(), r["output"]
    assert not os.path.exists(reports[11]["output"])
    # Nothing but the outputs: no temporary files left behind.
    written = sorted(os.path.relpath(os.path.join(d, f), tmp_path / "out")
                     for d, _, names in os.walk(tmp_path / "out") for f in names)
    assert len(written) == 35 and not any(os.path.basename(w).startswith(".") for w in written)
