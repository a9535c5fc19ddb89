"""Converting many VORK files on a Dask cluster.

Each task takes a chunk of files (so that a task is worth sending), decodes each
with the library, writes the output under a hidden temporary name in the target
folder and renames it when complete (a reader never sees half a file), and
returns one report per file. The reports are gathered into one JSON-lines file.

    from dask.distributed import Client
    import vork.cluster
    client = Client("tcp://scheduler.example:8786")
    reports = vork.cluster.convert(files, "out/", client, format="png",
                                   report="out/report.jsonl")

or from the shell (without --scheduler a LocalCluster of worker processes on
127.0.0.1 is started):

    python3 -m vork.cluster --scheduler tcp://scheduler.example:8786 \\
        --to out/ --format tiff --report out/report.jsonl archive/*.vork

Every worker needs the package (the same build) and the files at the same
paths, as on a shared file system. Outputs keep their path below `root` (by
default the files' common folder) with the format's extension. A report is a
dict: source, output, status ("converted", "truncated" or "failed"), detail,
width, height, seconds, worker (its address).
"""
import argparse
import json
import os
import socket
import sys
import tempfile
import time

FORMATS = {"png": ".png", "tiff": ".tif", "pbm": ".pbm"}


def output_path(source, root, to, format):
    relative = os.path.relpath(os.path.abspath(source), root)
    stem, extension = os.path.splitext(relative)
    if extension.lower() != ".vork":
        stem = relative
    return os.path.join(to, stem + FORMATS[format])


def _write_atomically(path, write):
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(handle, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _save(result, file, format):
    from PIL import Image

    width, height = result["width"], result["height"]
    image = Image.frombuffer("1", (width, height), result["pixels"], "raw", "1;I", 0, 1)
    if format == "tiff":
        image.save(file, format="TIFF", compression="group4")
    elif format == "png":
        image.save(file, format="PNG", optimize=False)
    else:
        image.save(file, format="PPM")  # mode "1" is written as a binary PBM (P4)


def _worker_name():
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return socket.gethostname()  # not on a Dask worker


def convert_file(source, output, format):
    """Converts one file; returns its report (never raises for a bad file)."""
    from . import _vork

    started = time.perf_counter()
    report = {"source": source, "output": output, "status": "failed", "detail": "",
              "width": None, "height": None, "seconds": None, "worker": _worker_name()}
    try:
        result = _vork.decode(source, packed=True)
        report["width"], report["height"] = result["width"], result["height"]
        if result["width"] == 0 or result["height"] == 0:
            raise ValueError("the header gives an empty image")
        _write_atomically(output, lambda file: _save(result, file, format))
        if result["truncated"]:
            report["status"] = "truncated"
            report["detail"] = "data ends early in row %d of %d" % (result["rows_intact"],
                                                                     result["height"])
        else:
            report["status"] = "converted"
    except (_vork.Error, OSError, ValueError) as error:
        report["detail"] = str(error)
    report["seconds"] = round(time.perf_counter() - started, 6)
    return report


def convert_chunk(pairs, format):
    """One task: (source, output) pairs in, their reports out, in order."""
    return [convert_file(source, output, format) for source, output in pairs]


def chunks(items, size):
    return [items[i:i + size] for i in range(0, len(items), size)]


def convert(files, to, client, format="png", root=None, chunk_size=16, report=None):
    """Converts `files` into folder `to` on the cluster behind `client`.

    Returns the reports in the order of `files`; with `report` also writes them,
    one JSON object a line, to that path (atomically)."""
    if format not in FORMATS:
        raise ValueError("format must be one of %s" % ", ".join(sorted(FORMATS)))
    files = [os.fspath(f) for f in files]
    if not files:
        return []
    if root is None:
        root = os.path.commonpath([os.path.dirname(os.path.abspath(f)) for f in files])
    outputs = [output_path(f, root, to, format) for f in files]
    if len(set(outputs)) != len(outputs):
        raise ValueError("two files would be written to the same output; give another root")
    pending = client.map(convert_chunk, chunks(list(zip(files, outputs)), chunk_size),
                         format=format, pure=False)
    reports = [r for chunk in client.gather(pending) for r in chunk]
    if report is not None:
        _write_atomically(report, lambda file: file.write(
            "".join(json.dumps(r, sort_keys=True) + "\n" for r in reports).encode()))
    return reports


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vork.cluster",
                                     description="Convert VORK files on a Dask cluster.")
    parser.add_argument("files", nargs="+")
    parser.add_argument("--to", required=True, help="output folder")
    parser.add_argument("--format", default="png", choices=sorted(FORMATS))
    parser.add_argument("--scheduler", help="address of a running scheduler, "
                        "e.g. tcp://10.0.0.5:8786; default: a LocalCluster on 127.0.0.1")
    parser.add_argument("--workers", type=int, default=os.cpu_count(),
                        help="worker processes of the LocalCluster")
    parser.add_argument("--chunk-size", type=int, default=16, help="files per task")
    parser.add_argument("--root", help="outputs keep their path below this folder")
    parser.add_argument("--report", help="JSON-lines report to write")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    try:
        started = time.perf_counter()
        reports = convert(args.files, args.to, client, args.format, args.root, args.chunk_size,
                          args.report)
        seconds = time.perf_counter() - started
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    failed = [r for r in reports if r["status"] == "failed"]
    done = len(reports) - len(failed)
    print("converted: %d of %d files in %.2f s (%.1f files/s)" % (
        done, len(reports), seconds, done / seconds if seconds > 0 else 0.0))
    for r in failed:
        print("  failed: %s: %s" % (r["source"], r["detail"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
