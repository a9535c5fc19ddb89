# One verdict per file, whoever reads it: one table of files (whole, cut inside
# the header at several lengths, cut in the data, invalid, empty, headers with a
# side of 0, foreign, over the memory bound, names that are not UTF-8 or hold a
# newline) through the tool's JSON (check --json, convert --report), the Python
# module (decode, check_file, convert_file), the cluster on a LocalCluster and on
# a scheduler with workers started in another folder, and Pillow. The records of
# the module and the cluster are the tool's, field for field, and the cluster's
# outputs are the tool's, byte for byte, in every format.
import json
import os
import struct
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image, UnidentifiedImageError

import vork
import vork.cluster
import vork.pillow

MEMORY = 256 << 20  # the bound every front end gets here, and what huge.vork exceeds


def table(make_page, make_invalid):
    """(name as bytes, content, the verdict every front end gives it)."""
    whole = vork.encode(make_page(160, 90, 8))
    huge = bytearray(vork.encode(np.zeros((30, 40), bool), bottom_up=True))
    huge[16:20] = struct.pack("<HH", 60000, 60000)  # a 430 MiB page, kept whole (bottom-up) to hash
    side = b"VORK" + bytes(12)
    return [
        (b"complete.vork", whole, "complete"),
        (b"header-4.vork", whole[:4], "truncated"),
        (b"header-13.vork", whole[:13], "truncated"),
        (b"header-23.vork", whole[:23], "truncated"),
        (b"cut-data.vork", whole[: len(whole) // 2], "truncated"),
        (b"invalid.vork", make_invalid(), "invalid"),
        (b"empty.vork", b"", "empty"),
        (b"13x0.vork", side + bytes([13, 0, 0, 0, 1, 0, 0, 0]), "no-image"),
        (b"0x3.vork", side + bytes([0, 0, 3, 0, 1, 0, 0, 0]), "no-image"),
        (b"foreign.vork", b"%PDF-1.4 not a page at all", "not-vork"),
        (b"huge.vork", bytes(huge), "over-memory-limit"),
        (b"caf\xe9.vork", vork.encode(make_page(70, 50, 9), black_index=1), "complete"),
        (b"new\nline.vork", whole[: len(whole) // 3], "truncated"),
    ]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    from conftest import invalid_file, page

    folder = tmp_path_factory.mktemp("parity")
    rows = table(page, invalid_file)
    os.makedirs(os.path.join(os.fsencode(folder), b"files"))
    for name, content, _ in rows:
        with open(os.path.join(os.fsencode(folder), b"files", name), "wb") as file:
            file.write(content)
    return folder, {os.fsdecode(name): verdict for name, _, verdict in rows}


def shown(record, field):
    """A record's name as the file system has it (a str, surrogate escapes and all)."""
    raw = record.get(field + "_bytes")
    return os.fsdecode(bytes.fromhex(raw) if raw is not None else record[field].encode())


def tool(*arguments):
    done = subprocess.run([os.environ["VORK_TOOL"], *arguments], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    return done.returncode, done.stdout


def tool_convert(folder, format, *options, to="tool"):
    """`vork convert` of the table into out/TO-FORMAT: its records by file name, its exit code."""
    out = os.path.join(folder, "out", to + "-" + format + "".join(options))
    report = out + ".jsonl"
    code, _ = tool("convert", os.path.join(folder, "files", ""), "--to", out, "--format", format,
                   "--partial", "--jobs", "1", "--max-memory", str(MEMORY), "--report", report,
                   "--quiet", *options)
    with open(report, encoding="utf-8") as lines:
        records = [r for r in map(json.loads, lines) if r["record"] == "page"]
    return {os.path.basename(shown(r, "input")): r for r in records}, code


def without(record, *fields):
    return {k: v for k, v in record.items() if k not in fields + tuple(f + "_bytes" for f in fields)}


def pillow_verdict(path):
    """The verdict Pillow gives: the plugin's, or Pillow's own when it refuses first."""
    try:
        with Image.open(path) as image:
            image.load()
            return image.info["vork_status"]
    except Image.DecompressionBombError:
        return "over-memory-limit"  # Pillow's own memory bound, before the plugin decodes
    except vork.pillow.VorkOpenError as error:
        return error.verdict
    except UnidentifiedImageError:
        return "not VORK to Pillow"  # no magic: no plugin of ours was asked
    except OSError as error:
        return error.verdict


def test_the_tool_the_module_and_pillow_give_one_verdict(files, load_truncated):
    folder, expected = files
    paths = {name: os.path.join(str(folder), "files", name) for name in expected}
    code, out = tool("check", "--json", "--hash", "--jobs", "2", "--quiet",
                     os.path.join(str(folder), "files"))
    checked = {os.path.basename(shown(r, "path")): r
               for r in map(json.loads, out.decode("utf-8").splitlines()) if r["record"] == "page"}
    converted, _ = tool_convert(str(folder), "png", to="beside-module")
    assert code == 9 and set(checked) == set(converted) == set(expected)

    for name, verdict in expected.items():
        path = paths[name]
        assert checked[name]["verdict"] == converted[name]["verdict"] == verdict, name
        try:
            decoded = vork.decode(path, max_memory=MEMORY).verdict
        except vork.Error as error:
            decoded = error.verdict
        assert decoded == verdict, name
        # The module's records are the tool's lines, field for field.
        check = vork.check_file(path, hash=True, max_memory=MEMORY)
        assert check == checked[name], name
        output = os.path.join(str(folder), "out", "module", name.replace(".vork", ".png"))
        os.makedirs(os.path.dirname(output), exist_ok=True)
        record = vork.convert_file(path, output, partial=True, max_memory=MEMORY)
        assert without(record, "output", "ms") == without(converted[name], "output", "ms"), name
        if record["outcome"] != "failed":
            with open(output, "rb") as ours, open(shown(converted[name], "output"), "rb") as theirs:
                assert ours.read() == theirs.read(), name
        expected_by_pillow = "not VORK to Pillow" if verdict in ("empty", "not-vork") else verdict
        assert pillow_verdict(path) == expected_by_pillow, name


FORMATS = [("png", ()), ("tiff", ()), ("pbm", ()), ("pdf", ()), ("pdf", ("--pdfa",))]


def assert_same_as_the_tool(reports, converted, expected, names, ignored=("output", "ms")):
    """The cluster's records are the tool's but for `ignored`, its outputs the tool's bytes."""
    assert [os.path.basename(shown(r, "input")) for r in reports] == names
    for r in reports:
        name = os.path.basename(shown(r, "input"))
        assert r["verdict"] == expected[name], name
        assert without(r, *ignored) == without(converted[name], *ignored), name
        if r["outcome"] != "failed":
            with open(shown(r, "output"), "rb") as ours:
                with open(shown(converted[name], "output"), "rb") as theirs:
                    assert ours.read() == theirs.read(), (name, r["output"])


def test_the_cluster_writes_what_the_tool_writes(files):
    distributed = pytest.importorskip("distributed")
    folder, expected = files
    names = sorted(expected)
    sources = [os.path.join(str(folder), "files", name) for name in names]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        for format, options in FORMATS:
            converted, code = tool_convert(str(folder), format, *options, to="beside-cluster")
            to = os.path.join(str(folder), "out", "cluster-" + format + "".join(options))
            reports = vork.cluster.convert(sources, to, client, format=format, chunk_size=3,
                                           partial=True, pdfa=bool(options), max_memory=MEMORY)
            assert vork.cluster.exit_code(reports) == code == 9
            assert_same_as_the_tool(reports, converted, expected, names)


def test_workers_in_another_folder_write_what_the_tool_writes(files, monkeypatch):
    # A scheduler and two workers started by hand from /; the client names the
    # files and the output folder relatively, from its own folder.
    distributed = pytest.importorskip("distributed")
    folder, expected = files
    scheduler_file = os.path.join(str(folder), "scheduler.json")
    quiet = dict(cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host",
                                 "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file",
                                 scheduler_file], **quiet)]
    try:
        while not os.path.exists(scheduler_file):
            assert started[0].poll() is None, "the scheduler did not start"
            time.sleep(0.05)
        for _ in range(2):
            started.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                             "--scheduler-file", scheduler_file, "--nthreads", "1",
                                             "--no-dashboard", "--no-nanny"], **quiet))
        with distributed.Client(scheduler_file=scheduler_file, timeout=30) as client:
            client.wait_for_workers(2, timeout=30)
            monkeypatch.chdir(folder)
            names = sorted(expected)
            converted, code = tool_convert(".", "tiff", to="beside-workers")
            reports = vork.cluster.convert([os.path.join("files", n) for n in names],
                                           "out/remote", client, format="tiff", chunk_size=2,
                                           partial=True, max_memory=MEMORY)
            # Both workers were there to take chunks; under load one may take them all.
            assert len(client.scheduler_info()["workers"]) == 2
            assert {r.worker for r in reports if r.worker}
    finally:
        for process in reversed(started):
            process.terminate()
            process.wait(timeout=30)
    assert vork.cluster.exit_code(reports) == code == 9
    for r in reports:
        # Named as the client gave them; the tool's names are its own walk's.
        assert shown(r, "input").startswith("files/") and r["output"].startswith("out/remote/")
        assert shown(converted[os.path.basename(shown(r, "input"))], "input") == \
            os.path.join(".", shown(r, "input"))
    assert_same_as_the_tool(reports, converted, expected, names, ("input", "output", "ms"))
