"""Converting many VORK files on a Dask cluster.

Each task takes a chunk of files (so that a task is worth sending), decodes each
with the library, writes the output under a hidden temporary name in the target
folder and renames it when complete (a reader never sees half a file), and
returns one report per file. The reports can be appended to a JSON-lines file.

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
default the files' common folder) with the format's extension.

The rules are the `vork convert` tool's: an existing output is never replaced
unless overwrite=True (skip_existing=True leaves it and counts the file as
skipped, which makes running the same conversion again a resume); a damaged
file (data ending early, invalid data) writes nothing unless partial=True, which
writes the rows recovered, the rest white, marked partial in the PNG tEXt
Description, the TIFF ImageDescription or a PBM comment; outputs get the mode a
new file gets (0666 less the umask). A report is a dict: source, output, status
("converted", "partial", "skipped" or "failed"), verdict ("complete",
"truncated", "invalid", "not-vork", "unreadable", "no-memory",
"over-memory-limit"; None when the file was not read), detail, width, height,
rows_intact, exit_code (the tool's code for that file), seconds, worker (its
address). exit_code(reports) is the tool's code for the batch: its worst file's.
"""
import argparse
import errno
import json
import os
import socket
import sys
import tempfile
import time

FORMATS = {"png": ".png", "tiff": ".tif", "pbm": ".pbm"}

# The vork tool's exit codes (its README's table), which scripts rely on.
EXIT_OK = 0
EXIT_USAGE = 2
EXIT_UNREADABLE = 3
EXIT_INVALID_DATA = 4
EXIT_CANNOT_WRITE = 5
EXIT_TRUNCATED = 7
EXIT_NO_MEMORY = 8
EXIT_OVER_MEMORY_LIMIT = 9

# A verdict's exit code, and the verdict of each library error code.
_VERDICT_EXIT = {"complete": EXIT_OK, "truncated": EXIT_TRUNCATED, "invalid": EXIT_INVALID_DATA,
                 "not-vork": EXIT_INVALID_DATA, "unreadable": EXIT_UNREADABLE,
                 "no-memory": EXIT_NO_MEMORY, "over-memory-limit": EXIT_OVER_MEMORY_LIMIT}
_ERROR_VERDICT = {"not-vork": "not-vork", "invalid-data": "invalid", "unreadable": "unreadable",
                  "no-memory": "no-memory", "over-memory-limit": "over-memory-limit"}
# Worst first, as the tool ranks them: what left a file's state unknown (8, 9, 3),
# an output not made (5), what the file itself is (4, 7), then success.
_SEVERITY = [EXIT_NO_MEMORY, EXIT_OVER_MEMORY_LIMIT, EXIT_UNREADABLE, EXIT_CANNOT_WRITE,
             EXIT_INVALID_DATA, EXIT_TRUNCATED, EXIT_OK]

EXISTS_MESSAGE = "the output exists; overwrite (--overwrite) replaces it"


def exit_code(reports):
    """The tool's exit code for a batch: that of its worst file."""
    codes = {r["exit_code"] for r in reports}
    return next((code for code in _SEVERITY if code in codes), EXIT_OK)


def output_path(source, root, to, format):
    relative = os.path.relpath(os.path.abspath(source), root)
    stem, extension = os.path.splitext(relative)
    if extension.lower() != ".vork":
        stem = relative
    return os.path.join(to, stem + FORMATS[format])


_umask = None


def _creation_mask():
    # Read without changing it where Linux shows it: os.umask() sets the mask, and
    # a thread creating a file meanwhile would get the wrong one.
    global _umask
    if _umask is None:
        try:
            with open("/proc/self/status") as status:
                _umask = next(int(line.split()[1], 8) for line in status if line.startswith("Umask:"))
        except (OSError, StopIteration, ValueError):
            _umask = os.umask(0o022)
            os.umask(_umask)
    return _umask


def _rename_no_replace(temporary, path):
    # A hard link fails on an existing name: no race between a check and the rename.
    try:
        os.link(temporary, path)
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP):
            raise
        # A file system without hard links: checked, then renamed.
        if os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, "the output exists", path) from None
        os.rename(temporary, path)
        return
    os.unlink(temporary)


def _write_atomically(path, write, replace=True):
    """Writes under a hidden temporary name beside `path`, then gives it the name,
    so that a file under its final name is always whole. Without `replace` an
    existing file is kept and FileExistsError raised."""
    path = os.path.realpath(path) if replace else path  # a symlink's target, as cp does
    folder = os.path.dirname(path) or "."
    try:
        os.makedirs(folder, exist_ok=True)
    except FileExistsError:
        # Not "the output exists": a file stands where a folder should be.
        raise NotADirectoryError(errno.ENOTDIR, "a file is in the way of the folder", folder) from None
    handle, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(handle, "wb") as file:
            write(file)
            file.flush()
            # mkstemp makes the file private; it gets what any new file gets, or
            # keeps the mode of the file it replaces.
            try:
                mode = os.stat(path).st_mode & 0o7777 if replace else None
            except FileNotFoundError:
                mode = None
            os.fchmod(file.fileno(), 0o666 & ~_creation_mask() if mode is None else mode)
            os.fsync(file.fileno())
        if replace:
            os.replace(temporary, path)
        else:
            _rename_no_replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _partial_note(verdict, detail, rows_intact):
    return "partial page (%s): %s; rows from row %d on (as stored) are blank" % (
        verdict, detail, rows_intact)


def _save(result, file, format, note):
    width, height = result["width"], result["height"]
    if format == "pbm":
        # The packed rows, 1 for black, are a PBM's raster; a comment holds the note.
        head = "P4\n" + ("# %s\n" % note if note else "") + "%d %d\n" % (width, height)
        file.write(head.encode())
        file.write(result["pixels"].tobytes())
        return
    from PIL import Image

    image = Image.frombuffer("1", (width, height), result["pixels"], "raw", "1;I", 0, 1)
    if format == "tiff":
        extra = {"description": note} if note else {}
        image.save(file, format="TIFF", compression="group4", **extra)
    else:
        from PIL import PngImagePlugin

        text = PngImagePlugin.PngInfo()
        if note:
            text.add_text("Description", note)
        image.save(file, format="PNG", optimize=False, pnginfo=text)


def _worker_name():
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return socket.gethostname()  # not on a Dask worker


def _decode(source):
    """The decode of one file (None when nothing of it can be shown), its verdict
    and the detail of a verdict other than complete."""
    from . import _vork

    try:
        result = _vork.decode(source, packed=True, whiten_unrecovered=True)
    except _vork.Error as error:
        return error.result, _ERROR_VERDICT.get(error.code, "invalid"), str(error)
    if result["width"] == 0 or result["height"] == 0:
        return None, "not-vork", "the header gives an empty image (%d x %d)" % (
            result["width"], result["height"])
    if result["truncated"]:
        return result, "truncated", "data ends early in row %d of %d" % (
            result["rows_intact"], result["height"])
    return result, "complete", ""


def convert_file(source, output, format, partial=False, overwrite=False, skip_existing=False):
    """Converts one file; returns its report (never raises for a bad file)."""
    started = time.perf_counter()
    report = {"source": source, "output": output, "status": "failed", "verdict": None,
              "detail": "", "width": None, "height": None, "rows_intact": None,
              "exit_code": EXIT_OK, "seconds": None, "worker": _worker_name()}

    def fail(code, detail):
        report["status"], report["exit_code"], report["detail"] = "failed", code, detail

    exists = os.path.lexists(output)
    if exists and skip_existing:
        report["status"], report["detail"] = "skipped", "the output exists"
    elif exists and not overwrite:
        fail(EXIT_CANNOT_WRITE, EXISTS_MESSAGE)
    else:
        result, verdict, detail = _decode(source)
        report["verdict"] = verdict
        if result is not None:
            report["width"], report["height"] = result["width"], result["height"]
            report["rows_intact"] = result["rows_intact"]
        damaged = verdict in ("truncated", "invalid") and result is not None
        if verdict != "complete" and not (damaged and partial):
            fail(_VERDICT_EXIT[verdict], "%s: %s" % (verdict, detail))
        else:
            note = _partial_note(verdict, detail, result["rows_intact"]) if damaged else ""
            try:
                _write_atomically(output, lambda file: _save(result, file, format, note),
                                  replace=overwrite)
            except FileExistsError:
                fail(EXIT_CANNOT_WRITE, EXISTS_MESSAGE)  # made meanwhile by someone else
            except OSError as error:
                fail(EXIT_CANNOT_WRITE, "cannot write: %s" % (error.strerror or error))
            else:
                if damaged:
                    report["status"], report["exit_code"] = "partial", _VERDICT_EXIT[verdict]
                    report["detail"] = "%s: %s" % (verdict, detail)
                else:
                    report["status"] = "converted"
    report["seconds"] = round(time.perf_counter() - started, 6)
    return report


def convert_chunk(pairs, format, partial=False, overwrite=False, skip_existing=False):
    """One task: (source, output) pairs in, their reports out, in order."""
    return [convert_file(source, output, format, partial, overwrite, skip_existing)
            for source, output in pairs]


def chunks(items, size):
    return [items[i:i + size] for i in range(0, len(items), size)]


def convert(files, to, client, format="png", root=None, chunk_size=16, report=None,
            partial=False, overwrite=False, skip_existing=False):
    """Converts `files` into folder `to` on the cluster behind `client`.

    Returns the reports in the order of `files`; with `report` also appends them,
    one JSON object a line, to that path (so that a resumed run adds its lines to
    the first run's). partial, overwrite and skip_existing are the tool's options
    (see the module's help); overwrite and skip_existing exclude each other."""
    if format not in FORMATS:
        raise ValueError("format must be one of %s" % ", ".join(sorted(FORMATS)))
    if overwrite and skip_existing:
        raise ValueError("overwrite and skip_existing exclude each other")
    files = [os.fspath(f) for f in files]
    if not files:
        return []
    if root is None:
        root = os.path.commonpath([os.path.dirname(os.path.abspath(f)) for f in files])
    outputs = [output_path(f, root, to, format) for f in files]
    if len(set(outputs)) != len(outputs):
        raise ValueError("two files would be written to the same output; give another root")
    pending = client.map(convert_chunk, chunks(list(zip(files, outputs)), chunk_size),
                         format=format, partial=partial, overwrite=overwrite,
                         skip_existing=skip_existing, pure=False)
    reports = [r for chunk in client.gather(pending) for r in chunk]
    if report is not None:
        with open(report, "a") as file:
            file.write("".join(json.dumps(r, sort_keys=True) + "\n" for r in reports))
    return reports


def summary(reports, seconds):
    """The lines the tool's summary has: converted, then partial, failed and
    skipped files counted apart, each damaged or failed file named."""
    def count(status):
        return [r for r in reports if r["status"] == status]

    converted, partial, failed, skipped = (count(s) for s in ("converted", "partial", "failed",
                                                             "skipped"))
    lines = ["converted: %d of %d %s in %.2f s" % (len(converted), len(reports),
                                                 "file" if len(reports) == 1 else "files", seconds)]
    if converted and seconds >= 0.01:
        lines[0] += ", %.1f files/s" % (len(converted) / seconds)
    if partial:
        lines.append("partial: %d (damaged; the rows recovered written, the rest blank, "
                     "marked partial)" % len(partial))
        lines += ["  %s: %s" % (r["source"], r["detail"]) for r in partial]
    if failed:
        lines.append("failed: %d" % len(failed))
        lines += ["  %s: %s" % (r["source"], r["detail"]) for r in failed]
    if skipped:
        lines.append("skipped: %d whose output exists (--skip-existing)" % len(skipped))
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m vork.cluster", description="Convert VORK files on a Dask cluster. "
        "Exits with the vork tool's code for the worst file (0 all converted, 3 unreadable, "
        "4 not VORK or invalid, 5 output not written or existing, 7 cut off, 8 no memory, "
        "9 over the memory limit).")
    parser.add_argument("files", nargs="+")
    parser.add_argument("--to", required=True, help="output folder")
    parser.add_argument("--format", default="png", choices=sorted(FORMATS))
    parser.add_argument("--scheduler", help="address of a running scheduler, "
                        "e.g. tcp://10.0.0.5:8786; default: a LocalCluster on 127.0.0.1")
    parser.add_argument("--workers", type=int, default=os.cpu_count(),
                        help="worker processes of the LocalCluster")
    parser.add_argument("--chunk-size", type=int, default=16, help="files per task")
    parser.add_argument("--root", help="outputs keep their path below this folder")
    parser.add_argument("--report", help="JSON-lines report to append to")
    parser.add_argument("--partial", action="store_true",
                        help="write damaged files too, the rows recovered, marked as partial")
    existing = parser.add_mutually_exclusive_group()
    existing.add_argument("--overwrite", action="store_true", help="replace outputs that exist")
    existing.add_argument("--skip-existing", action="store_true",
                          help="leave outputs that exist (to resume an interrupted run)")
    args = parser.parse_args(argv)  # exits 2, the tool's code for bad arguments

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
                          args.report, partial=args.partial, overwrite=args.overwrite,
                          skip_existing=args.skip_existing)
        seconds = time.perf_counter() - started
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print("\n".join(summary(reports, seconds)))
    return exit_code(reports)


if __name__ == "__main__":
    sys.exit(main())
