# Converting on a real Dask cluster: a LocalCluster of worker processes on
# 127.0.0.1 converts a few dozen files (good, cut off and not VORK) in chunks; the
# outputs equal those of a conversion in this process, and the JSON-lines report
# holds one line per file. The rules are the vork tool's, checked against the tool
# itself: damaged pages, existing outputs, file modes, exit codes.
import json
import os
import signal
import subprocess
import sys
import time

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

    assert [r["input"] for r in reports] == sources
    lines = [json.loads(line) for line in report.read_text().splitlines()]
    # Written as the chunks come back: every file once, in the order they were done.
    assert sorted(lines, key=lambda r: r["input"]) == sorted(reports, key=lambda r: r["input"])
    outcomes = {r["input"]: r["outcome"] for r in reports}
    assert outcomes.pop(sources[7]) == "partial"
    assert outcomes.pop(sources[11]) == "failed"
    assert set(outcomes.values()) == {"converted"}
    assert {r.worker for r in reports} <= set(client.scheduler_info()["workers"])

    # The tool's conversion of the folder's contents (the trailing slash, as the
    # cluster takes what is below its root): the same bytes and the same records.
    local = tmp_path / "local"
    tool_code, tool_lines = run_tool([str(tmp_path / "in") + "/"], str(local), "--partial",
                                     format=format)
    assert tool_code == vork.cluster.exit_code(reports) == 4
    for r in reports:
        expected = tool_lines[r["input"]]
        assert {k: v for k, v in r.items() if k not in ("output", "ms")} == {
            k: v for k, v in expected.items() if k not in ("output", "ms")}, r
        if r["outcome"] != "failed":
            with open(r["output"], "rb") as a, open(expected["output"], "rb") as b:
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


def run_tool(sources, to, *options, format="png"):
    """The vork tool's conversion: its exit code and its report lines by input."""
    report = to + ".jsonl"
    done = subprocess.run([os.environ["VORK_TOOL"], "convert", *sources, "--to", to,
                           "--format", format, "--report", report, "--quiet", *options],
                          stdout=subprocess.DEVNULL)
    with open(report) as lines:
        by_input = {line["input"]: line for line in map(json.loads, lines) if line["record"] == "page"}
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
        assert [r["outcome"] for r in reports] == statuses, reports
        assert vork.cluster.exit_code(reports) == tool_code == code
        for r in reports:
            assert r["exit_code"] == tool_lines[r["input"]]["exit_code"], r
            assert r["outcome"] == tool_lines[r["input"]]["outcome"], r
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
    assert reports[0]["outcome"] == "converted" and vork.cluster.exit_code(reports) == 0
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


@pytest.mark.parametrize("root, source", [("b", "a/x.vork"), ("rootA/sub", "rootB/x.vork"),
                                          ("a/sub", "a/x.vork"), ("a", "a/../elsewhere/x.vork")])
def test_outputs_never_leave_the_target_folder(client, make_page, tmp_path, monkeypatch, root,
                                               source):
    # A file outside --root would have its output outside --to: it is refused as the
    # tool refuses it (exit 5), by relative and absolute names alike.
    monkeypatch.chdir(tmp_path)
    for folder in ("a/sub", "b", "rootA/sub", "rootB", "elsewhere"):
        os.makedirs(folder, exist_ok=True)
    with open(source, "wb") as file:
        file.write(vork.encode(make_page(40, 30, 1)))
    before = sorted(os.path.join(d, f) for d, _, names in os.walk(".") for f in names)
    for given in ((source, root, "out"), (str(tmp_path / source), str(tmp_path / root),
                                          str(tmp_path / "out"))):
        reports = vork.cluster.convert([given[0]], given[2], client, root=given[1])
        assert [(r["outcome"], r["exit_code"], r["detail"]) for r in reports] == [
            ("failed", 5, vork.cluster.OUTSIDE_MESSAGE)], reports
    after = sorted(os.path.join(d, f) for d, _, names in os.walk(".") for f in names)
    assert after == before


def test_a_link_in_the_target_folder_carries_no_write_out(client, make_page, tmp_path):
    # out/sub -> ../outside, and out/b.png -> ../outside/victim.txt with overwrite: the
    # tool's rule (a link out of the output folder is not followed, exit 5, and a link
    # named as the output is replaced, never its target), whatever made the link.
    data = vork.encode(make_page(40, 30, 1))
    for name in ("src/sub/a.vork", "src/b.vork"):
        os.makedirs(tmp_path / os.path.dirname(name), exist_ok=True)
        (tmp_path / name).write_bytes(data)
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "victim.txt").write_bytes(b"keep me")
    (tmp_path / "out").mkdir()
    os.symlink("../outside", tmp_path / "out" / "sub")
    os.symlink("../outside/victim.txt", tmp_path / "out" / "b.png")
    sources = [str(tmp_path / "src/sub/a.vork"), str(tmp_path / "src/b.vork")]
    reports = vork.cluster.convert(sources, str(tmp_path / "out"), client, root=str(tmp_path / "src"),
                                   overwrite=True)
    by_input = {os.path.basename(r["input"]): r for r in reports}
    assert by_input["a.vork"]["exit_code"] == 5, reports
    assert "link out of the output folder" in by_input["a.vork"]["detail"]
    assert by_input["b.vork"]["outcome"] == "converted", reports
    assert sorted(os.listdir(tmp_path / "outside")) == ["victim.txt"]
    assert (tmp_path / "outside" / "victim.txt").read_bytes() == b"keep me"
    assert not os.path.islink(tmp_path / "out" / "b.png")


def test_a_second_file_for_one_output_is_refused(client, make_page, tmp_path):
    data = vork.encode(make_page(40, 30, 1))
    (tmp_path / "x.vork").write_bytes(data)
    (tmp_path / "x").write_bytes(data)
    sources = [str(tmp_path / "x.vork"), str(tmp_path / "x")]
    reports = vork.cluster.convert(sources, str(tmp_path / "out"), client)
    assert [r["outcome"] for r in reports] == ["converted", "failed"]
    assert reports[1]["exit_code"] == 5 and "already made from " + sources[0] in reports[1]["detail"]


def test_workers_started_in_another_folder_get_absolute_paths(make_page, tmp_path, monkeypatch):
    # A scheduler and a worker started by hand from / (not a LocalCluster, whose
    # workers share the client's folder); the client names files and --to relatively.
    distributed = pytest.importorskip("distributed")
    scheduler_file = tmp_path / "scheduler.json"
    started = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                 "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                 "--scheduler-file", str(scheduler_file)], cwd="/",
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        while not scheduler_file.exists():
            assert started[0].poll() is None, "the scheduler did not start"
            time.sleep(0.05)
        started.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                         "--scheduler-file", str(scheduler_file), "--nthreads", "1",
                                         "--no-dashboard", "--no-nanny"], cwd="/",
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=30) as client:
            client.wait_for_workers(1, timeout=30)
            monkeypatch.chdir(tmp_path)
            os.makedirs("in/sub")
            image = make_page(60, 40, 2)
            for name in ("in/a.vork", "in/sub/b.vork"):
                with open(name, "wb") as file:
                    file.write(vork.encode(image))
            reports = vork.cluster.convert(["in/a.vork", "in/sub/b.vork"], "rel-out", client)
    finally:
        for process in reversed(started):
            process.terminate()
            process.wait(timeout=30)
    assert [(r["input"], r["output"], r["outcome"]) for r in reports] == [
        ("in/a.vork", "rel-out/a.png", "converted"), ("in/sub/b.vork", "rel-out/sub/b.png", "converted")]
    assert np.array_equal(black_pixels(tmp_path / "rel-out/sub/b.png"), image)


def test_verdicts_are_the_librarys_and_exit_codes_the_tools(client, make_page, make_invalid,
                                                             tmp_path):
    data = vork.encode(make_page(120, 80, 4))
    inputs = {"good.vork": data, "cut-data.vork": data[: len(data) // 2],
              "cut-header-10.vork": data[:10], "cut-header-22.vork": data[:22],
              "invalid.vork": make_invalid(), "empty.vork": b"", "short.vork": b"NOPE",
              "13x0.vork": b"VORK" + bytes(12) + bytes([13, 0, 0, 0, 1, 0, 0, 0]),
              "0x3.vork": b"VORK" + bytes(12) + bytes([0, 0, 3, 0, 1, 0, 0, 0]),
              "foreign.vork": b"%PDF-1.4 not a page at all"}
    expected = {"good.vork": "complete", "cut-data.vork": "truncated",
                "cut-header-10.vork": "truncated", "cut-header-22.vork": "truncated",
                "invalid.vork": "invalid", "empty.vork": "empty", "short.vork": "not-vork",
                "13x0.vork": "no-image", "0x3.vork": "no-image", "foreign.vork": "not-vork",
                "missing.vork": "unreadable"}
    for name, content in inputs.items():
        (tmp_path / name).write_bytes(content)
    sources = [str(tmp_path / name) for name in expected]
    reports = vork.cluster.convert(sources, str(tmp_path / "cluster"), client, chunk_size=3)
    tool_code, tool_lines = run_tool(sources, str(tmp_path / "tool"))
    for name, r in zip(expected, reports):
        assert r["verdict"] == expected[name], r
        assert r["exit_code"] == tool_lines[r["input"]]["exit_code"], r
    assert vork.cluster.exit_code(reports) == tool_code == 3


def test_names_that_are_not_utf8_as_the_tool_writes_them(client, make_page, tmp_path, capfdbinary):
    data = vork.encode(make_page(50, 30, 5))
    names = [b"caf\xe9.vork", b"x\xe2\x82y.vork", b"plain.vork"]
    for name in names:
        with open(os.path.join(os.fsencode(tmp_path), name), "wb") as file:
            file.write(data[: len(data) // 2] if name == names[0] else data)
    sources = [os.fsdecode(os.path.join(os.fsencode(tmp_path), name)) for name in names]
    report = tmp_path / "cluster.jsonl"
    reports = vork.cluster.convert(sources, str(tmp_path / "out"), client, report=str(report))
    # The tool's record, field for field: names that are not UTF-8 shown with
    # U+FFFD, their bytes beside them.
    _, tool_lines = run_tool(sources, str(tmp_path / "out"), "--skip-existing")
    lines = [json.loads(line) for line in report.read_text(encoding="utf-8").splitlines()]
    tool_fields = sorted((t["input"], t.get("input_bytes"), t["output"], t.get("output_bytes"))
                         for t in tool_lines.values())
    ours = sorted((line["input"], line.get("input_bytes"), line["output"], line.get("output_bytes"))
                  for line in lines)
    assert ours == tool_fields
    assert sorted(("\ufffd" in shown, raw is None) for shown, raw, _, _ in ours) == [
        (False, True), (True, False), (True, False)]
    vork.cluster._print(vork.cluster.summary(reports, 1.0))
    assert b"\n  " + os.fsencode(sources[0]) + b": truncated: " in capfdbinary.readouterr().out


@pytest.mark.parametrize("signal_number, code", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_signal_stops_the_run_in_order(make_page, tmp_path, signal_number, code):
    # The report has its lines as files are done; after the signal no chunk starts,
    # the running ones finish, the summary so far is printed and the code is the tool's.
    data = vork.encode(make_page(200, 150, 6))
    sources = []
    for i in range(400):
        sources.append(str(tmp_path / "in" / ("p%03d.vork" % i)))
        os.makedirs(os.path.dirname(sources[-1]), exist_ok=True)
        with open(sources[-1], "wb") as file:
            file.write(data)
    report, out = tmp_path / "report.jsonl", tmp_path / "out"
    run = subprocess.Popen([sys.executable, "-m", "vork.cluster", "--workers", "1", "--chunk-size",
                            "1", "--to", str(out), "--report", str(report), *sources],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    while not (report.exists() and report.read_bytes().count(b"\n") >= 2):
        assert run.poll() is None, run.communicate()
        time.sleep(0.01)
    run.send_signal(signal_number)
    stdout, stderr = run.communicate(timeout=60)
    assert run.returncode == code, stderr
    lines = [json.loads(line) for line in report.read_text().splitlines()]
    done = len(lines)
    assert stdout.startswith("converted: %d of 400 files" % done), stdout
    assert ("\ninterrupted: %d files not started\n" % (400 - done)) in stdout and done < 400
    assert {line["outcome"] for line in lines} == {"converted"}
    written = sorted(os.listdir(out))
    assert written == sorted(os.path.basename(line["output"]) for line in lines)  # no temporary files


def test_command_line_does_what_the_tool_does(make_page, tmp_path, monkeypatch):
    # The same options on both command lines (a list of names, a shard, PDF with a
    # guessed resolution, a report): the same files taken, the same bytes, the
    # same records and the same summary but for the time.
    import re

    monkeypatch.chdir(tmp_path)
    os.makedirs("in/sub")
    names = ["in/a4-%d.vork" % i for i in range(5)] + ["in/sub/odd.vork", "in/cut.vork"]
    for i, name in enumerate(names):
        data = vork.encode(make_page(827, 1169, i) if "odd" not in name else make_page(300, 200, i))
        with open(name, "wb") as file:
            file.write(data[: len(data) // 2] if "cut" in name else data)
    with open("list.txt", "w") as listing:
        listing.write("\n".join(names) + "\n\n")

    def run(command, to, shard):
        done = subprocess.run(command + ["--files-from", "list.txt", "--to", to, "--format", "pdf",
                                         "--dpi", "auto", "--shard", shard, "--report", to + ".jsonl"],
                              capture_output=True, text=True)
        with open(to + ".jsonl") as lines:
            records = {r["input"]: r for r in map(json.loads, lines) if r["record"] == "page"}
        summary = re.sub(r" in [0-9.]+ s(, [0-9.]+ files/s)?", "", done.stdout)
        return done.returncode, records, summary

    taken = []
    for shard in ("1/2", "2/2"):
        tool = run([os.environ["VORK_TOOL"], "convert", "--jobs", "1", "--quiet"], "tool", shard)
        ours = run([sys.executable, "-m", "vork.cluster", "--workers", "1"], "cluster", shard)
        for report in ("tool.jsonl", "cluster.jsonl"):
            os.unlink(report)
        assert ours[0] == tool[0]
        assert ours[2] == tool[2] and "resolution (--dpi auto): " in tool[2]
        assert set(ours[1]) == set(tool[1])
        for name, record in ours[1].items():
            assert {k: v for k, v in record.items() if k not in ("output", "ms")} == {
                k: v for k, v in tool[1][name].items() if k not in ("output", "ms")}
            assert record["output"] == "cluster/" + name.replace(".vork", ".pdf")
            if record["outcome"] == "converted":
                with open(record["output"], "rb") as a, open(tool[1][name]["output"], "rb") as b:
                    assert a.read() == b.read(), name
        taken += ours[1]
    assert sorted(taken) == sorted(names)  # every file in one share


def test_a_torn_report_is_mended_before_the_cluster_appends(client, make_page, tmp_path, capfd):
    # As the tool does: the fragment a full disk left is cut away, and said so, so that
    # the first new line does not join it.
    source = tmp_path / "p.vork"
    source.write_bytes(vork.encode(make_page(40, 24, 1)))
    report = tmp_path / "report.jsonl"
    report.write_bytes(b'{"record": "page", "input": "old.vork"}\n{"record": "pa')
    vork.cluster.convert([str(source)], str(tmp_path / "out"), client, report=str(report))
    assert "its last line was torn (14 bytes" in capfd.readouterr().err
    lines = report.read_bytes().split(b"\n")
    assert lines[-1] == b""
    assert [json.loads(line)["input"] for line in lines[:-1]] == ["old.vork", str(source)]


def test_a_chunk_keeps_its_files_order_around_a_folder_that_cannot_be_made(make_page, tmp_path):
    # A task's files go through one batch whose outputs are named after their syncs;
    # a file refused before (its folder blocked by a file) keeps its place among them.
    to = tmp_path / "out"
    to.mkdir()
    (to / "blocked").write_bytes(b"a file where a folder should be")
    jobs = []
    for i, folder in enumerate(["a", "blocked", "b", "a"]):
        source = tmp_path / ("page%d.vork" % i)
        source.write_bytes(vork.encode(make_page(120, 80, i)))
        output = to / folder / ("page%d.pbm" % i)
        jobs.append((str(source), str(output), "page%d.vork" % i, "shown%d.pbm" % i, "page%d.vork" % i))
    options = dict(to=str(to), format="pbm", dpi=None, partial=False, overwrite=False,
                   skip_existing=False, max_memory=vork.DEFAULT_MAX_MEMORY, hash=True, pdfa=False,
                   created=None, ocr=False, ocr_lang="eng", ocr_sidecar=None)
    _, lines = vork.cluster.convert_chunk(jobs, options)
    records = [json.loads(line) for line, _ in lines]
    assert [r["output"] for r in records] == ["shown%d.pbm" % i for i in range(4)]
    assert [r["outcome"] for r in records] == ["converted", "failed", "converted", "converted"]
    assert "cannot make the folder" in records[1]["detail"]
    for i in (0, 2, 3):
        assert records[i]["bytes"] == os.path.getsize(jobs[i][1])
    assert not [name for _, _, names in os.walk(to) for name in names if name.startswith(".vork-tmp-")]
