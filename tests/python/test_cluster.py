# Converting on a real Dask cluster: a LocalCluster of worker processes on
# 127.0.0.1 converts a few dozen files (good, cut off and not VORK) in chunks; the
# outputs equal those of a conversion in this process, and the JSON-lines report
# holds one line per file. The rules are the vork tool's, checked against the tool
# itself: damaged pages, existing outputs, file modes, exit codes.
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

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


@pytest.mark.parametrize("format", ["png", "tiff", "pbm"])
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
                                   chunk_size=5, report=str(report), partial=True)

    assert [r["source"] for r in reports] == sources
    lines = [json.loads(line) for line in report.read_text().splitlines()]
    assert lines == reports
    statuses = {r["source"]: r["status"] for r in reports}
    assert statuses.pop(sources[7]) == "partial"
    assert statuses.pop(sources[11]) == "failed"
    assert set(statuses.values()) == {"converted"}
    assert {r["worker"] for r in reports} <= set(client.scheduler_info()["workers"])

    local = tmp_path / "local"
    root = os.path.commonpath([os.path.dirname(s) for s in sources])
    pairs = [(s, vork.cluster.output_path(s, root, str(local), format)) for s in sources]
    expected = vork.cluster.convert_chunk(pairs, format, partial=True)
    for r, e in zip(reports, expected):
        assert r["status"] == e["status"], r
        if r["status"] != "failed":
            with open(r["output"], "rb") as a, open(e["output"], "rb") as b:
                assert a.read() == b.read(), r["output"]
    assert not os.path.exists(reports[11]["output"])
    # The cut page is marked partial where the format keeps a description.
    with Image.open(reports[7]["output"]) as cut:
        stored = (~np.asarray(cut))[::-1]  # page 7 is bottom-up: its rows as stored
        assert not stored[reports[7]["rows_intact"]:].any()
        if format == "pbm":  # a comment, the header's second line
            with open(reports[7]["output"], "rb") as pbm:
                note = pbm.read().split(b"\n")[1].decode()[len("# "):]
        else:
            note = cut.info["Description"] if format == "png" else cut.tag_v2[270]
    assert note.startswith("partial page (truncated): data ends early in row %d"
                           % reports[7]["rows_intact"])
    # Nothing but the outputs: no temporary files left behind.
    written = sorted(os.path.relpath(os.path.join(d, f), tmp_path / "out")
                     for d, _, names in os.walk(tmp_path / "out") for f in names)
    assert len(written) == 35 and not any(os.path.basename(w).startswith(".") for w in written)


def umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def run_tool(sources, to, *options):
    """The vork tool's conversion: its exit code and its report lines by input."""
    report = to + ".jsonl"
    done = subprocess.run([os.environ["VORK_TOOL"], "convert", *sources, "--to", to,
                           "--format", "png", "--report", report, "--quiet", *options],
                          stdout=subprocess.DEVNULL)
    with open(report) as lines:
        by_input = {line["input"]: line for line in map(json.loads, lines)}
    os.unlink(report)
    return done.returncode, by_input


def black_pixels(path):
    with Image.open(path) as image:
        return ~np.asarray(image)


def test_cluster_follows_the_tools_rules(client, make_page, make_invalid, tmp_path):
    image = make_page(230, 140, 21)
    cut = vork.encode(image, black_index=1)  # rows not reached are black unless whitened
    inputs = {"good.vork": vork.encode(image), "cut.vork": cut[: len(cut) // 2],
              "invalid.vork": make_invalid(), "garbage.vork": b"not a VORK file at all"}
    for name, data in inputs.items():
        (tmp_path / name).write_bytes(data)
    sources = [str(tmp_path / name) for name in inputs]
    ours, theirs = str(tmp_path / "cluster"), str(tmp_path / "tool")
    good, cut_out = os.path.join(ours, "good.png"), os.path.join(ours, "cut.png")

    # The same batch three times, each with the tool beside it: (options, status
    # by file, batch exit code).
    runs = [
        ({}, ["converted", "failed", "failed", "failed"], 4),
        ({}, ["failed", "failed", "failed", "failed"], 5),  # good.png exists now
        ({"partial": True, "skip_existing": True}, ["skipped", "partial", "partial", "failed"], 4),
    ]
    for options, statuses, code in runs:
        reports = vork.cluster.convert(sources, ours, client, chunk_size=1, **options)
        flags = ["--" + name.replace("_", "-") for name in options]
        tool_code, tool_lines = run_tool(sources, theirs, *flags)
        assert [r["status"] for r in reports] == statuses, reports
        assert vork.cluster.exit_code(reports) == tool_code == code
        for r in reports:
            assert r["exit_code"] == tool_lines[r["source"]]["exit_code"], r
            assert r["status"] == tool_lines[r["source"]]["outcome"], r
    assert reports[1]["verdict"] == "truncated" and reports[2]["verdict"] == "invalid"

    # Written as any new file is, and the partial pages as the tool writes them.
    assert sorted(os.listdir(ours)) == ["cut.png", "good.png", "invalid.png"]
    for name in os.listdir(ours):
        assert os.stat(os.path.join(ours, name)).st_mode & 0o777 == 0o666 & ~umask(), name
        assert np.array_equal(black_pixels(os.path.join(ours, name)),
                              black_pixels(os.path.join(theirs, name))), name
    intact = reports[1]["rows_intact"]
    assert not black_pixels(cut_out)[intact:].any()

    # overwrite replaces, keeping the mode of the file replaced.
    with open(good, "wb") as stale:
        stale.write(b"stale")
    os.chmod(good, 0o640)
    reports = vork.cluster.convert(sources[:1], ours, client, overwrite=True)
    assert reports[0]["status"] == "converted" and vork.cluster.exit_code(reports) == 0
    assert os.stat(good).st_mode & 0o777 == 0o640
    assert np.array_equal(black_pixels(good), image)
    with pytest.raises(ValueError):
        vork.cluster.convert(sources, ours, client, overwrite=True, skip_existing=True)


def test_command_line_summary_and_exit_code(make_page, tmp_path):
    # Its own LocalCluster of one worker: the summary counts damaged pages apart
    # and the exit code is the tool's for the worst file.
    data = vork.encode(make_page(120, 80, 3))
    (tmp_path / "good.vork").write_bytes(data)
    (tmp_path / "cut.vork").write_bytes(data[: len(data) // 2])
    sources = [str(tmp_path / "good.vork"), str(tmp_path / "cut.vork")]
    command = [sys.executable, "-m", "vork.cluster", "--workers", "1", "--to", str(tmp_path / "out")]
    done = subprocess.run(command + sources, capture_output=True, text=True)
    assert done.returncode == 7, done.stderr
    assert done.stdout.startswith("converted: 1 of 2 files")
    assert "\nfailed: 1\n  %s: truncated: data ends early" % sources[1] in done.stdout
    done = subprocess.run(command + ["--partial", "--overwrite"] + sources, capture_output=True,
                          text=True)
    assert done.returncode == 7, done.stderr
    assert "partial: 1 (damaged" in done.stdout and "failed" not in done.stdout
    assert sorted(os.listdir(tmp_path / "out")) == ["cut.png", "good.png"]
