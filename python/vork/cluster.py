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
paths, as on a shared file system; the client makes every path absolute before
sending it, so workers started in any folder find them. Outputs keep their path
below `root` (by default the files' common folder) with the format's extension,
and never leave `to`: a file outside `root`, or a second file for an output
already taken, is refused (failed, exit code 5) and sent to no worker. A chunk
at a time goes to each worker thread (and one more queued), and the report gets
each chunk's lines as it comes back; SIGINT or SIGTERM (from the command line)
starts no further chunk, lets the running ones finish, prints the summary so far
and exits 130 or 143, as the tool does.

The rules are the `vork convert` tool's: an existing output is never replaced
unless overwrite=True (skip_existing=True leaves it and counts the file as
skipped, which makes running the same conversion again a resume); a damaged
file (data ending early, invalid data) writes nothing unless partial=True, which
writes the rows recovered, the rest white, marked partial in the PNG tEXt
Description, the TIFF ImageDescription or a PBM comment; outputs get the mode a
new file gets (0666 less the umask). A report is a dict: source, output (the
names as given), status ("converted", "partial", "skipped" or "failed"),
verdict (the library's names: "complete", "truncated", "invalid", "not-vork",
"empty", "no-image", "unreadable", "no-memory", "over-memory-limit"; None when
the file was not read), detail, width, height, rows_intact, exit_code (the
tool's code for that file), seconds, worker (its address). exit_code(reports) is
the tool's code for the batch: its worst file's. In the JSON lines a name that
is not UTF-8 is shown with U+FFFD and its bytes in hex beside it
("source_bytes", "output_bytes"), as the tool writes its reports.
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

# The vork tool's exit codes (tools/exit_codes.h, the README's table), which scripts rely on.
EXIT_OK = 0
EXIT_USAGE = 2
EXIT_UNREADABLE = 3
EXIT_INVALID_DATA = 4
EXIT_CANNOT_WRITE = 5
EXIT_CANNOT_ENCODE = 6
EXIT_TRUNCATED = 7
EXIT_NO_MEMORY = 8
EXIT_OVER_MEMORY_LIMIT = 9

# The exit code of each verdict (the library's names, vork.DecodeResult.verdict).
_VERDICT_EXIT = {"complete": EXIT_OK, "truncated": EXIT_TRUNCATED, "invalid": EXIT_INVALID_DATA,
                 "not-vork": EXIT_INVALID_DATA, "empty": EXIT_INVALID_DATA,
                 "no-image": EXIT_INVALID_DATA, "unreadable": EXIT_UNREADABLE,
                 "no-memory": EXIT_NO_MEMORY, "over-memory-limit": EXIT_OVER_MEMORY_LIMIT}
# Worst first, as the tool ranks them (severity()): what left a file's state
# unknown (8, 9, 3), an output not made (5, 6), what the file itself is (4, 7), success.
_SEVERITY = [EXIT_NO_MEMORY, EXIT_OVER_MEMORY_LIMIT, EXIT_UNREADABLE, EXIT_CANNOT_WRITE,
             EXIT_CANNOT_ENCODE, EXIT_INVALID_DATA, EXIT_TRUNCATED, EXIT_OK]

EXISTS_MESSAGE = "the output exists; overwrite (--overwrite) replaces it"
OUTSIDE_MESSAGE = "its output name would leave the output folder"


def exit_code(reports):
    """The tool's exit code for a batch: that of its worst file."""
    codes = {r["exit_code"] for r in reports}
    return next((code for code in _SEVERITY if code in codes), EXIT_OK)


def output_path(source, root, to, format):
    """Where `source` goes: its path below `root`, in `to`, with the format's
    extension (replacing .vork). Judge it with stays_inside(to, ...)."""
    relative = os.path.relpath(os.path.abspath(source), os.path.abspath(root))
    stem, extension = os.path.splitext(relative)
    if extension.lower() != ".vork":
        stem = relative
    return os.path.normpath(os.path.join(to, stem + FORMATS[format]))


def stays_inside(folder, path):
    """True when `path` names something inside `folder`, judged on the names alone
    (as the tool judges its outputs): no "..", no other root, not the folder itself."""
    relative = os.path.relpath(os.path.abspath(path), os.path.abspath(folder))
    parts = relative.split(os.sep)
    return relative not in (os.curdir, "") and os.pardir not in parts and not os.path.isabs(relative)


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
    import vork

    try:
        result = vork.decode(source, packed=True, whiten_unrecovered=True)
    except vork.Error as error:  # UnreadableError too, an OSError as well
        return error.result, error.verdict or "unreadable", str(error)
    except OSError as error:  # the file could not be opened
        return None, "unreadable", "cannot open: %s" % (error.strerror or error)
    if result.verdict == "truncated":
        return result, "truncated", "data ends early in row %d of %d" % (
            result.rows_intact, result.height)
    return result, result.verdict, ""


def _convert_one(source, output, options):
    """Converts one file (absolute paths) as the tool would; returns its report and
    never raises for a bad file. options: format, partial, overwrite, skip_existing.
    All the per-file work is here, so that one call of the library can take its place."""
    started = time.perf_counter()
    report = {"source": source, "output": output, "status": "failed", "verdict": None,
              "detail": "", "width": None, "height": None, "rows_intact": None,
              "exit_code": EXIT_OK, "seconds": None, "worker": _worker_name()}

    def fail(code, detail):
        report["status"], report["exit_code"], report["detail"] = "failed", code, detail

    exists = os.path.lexists(output)
    if exists and options["skip_existing"]:
        report["status"], report["detail"] = "skipped", "the output exists"
    elif exists and not options["overwrite"]:
        fail(EXIT_CANNOT_WRITE, EXISTS_MESSAGE)
    else:
        result, verdict, detail = _decode(source)
        report["verdict"] = verdict
        if result is not None:
            report["width"], report["height"] = result["width"], result["height"]
            report["rows_intact"] = result["rows_intact"]
        damaged = verdict in ("truncated", "invalid") and result is not None
        if verdict != "complete" and not (damaged and options["partial"]):
            fail(_VERDICT_EXIT[verdict], "%s: %s" % (verdict, detail))
        else:
            note = _partial_note(verdict, detail, result["rows_intact"]) if damaged else ""
            try:
                _write_atomically(output, lambda file: _save(result, file, options["format"], note),
                                  replace=options["overwrite"])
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
    """One task: (source, output) pairs in (absolute paths), their reports out, in order."""
    options = {"format": format, "partial": partial, "overwrite": overwrite,
               "skip_existing": skip_existing}
    return [_convert_one(source, output, options) for source, output in pairs]


def chunks(items, size):
    return [items[i:i + size] for i in range(0, len(items), size)]


def _json_text(text):
    """A name as JSON shows it, and its bytes in hex when they are not UTF-8 (else None):
    U+FFFD where the bytes are not UTF-8, as the tool writes it."""
    try:
        text.encode("utf-8")
        return text, None
    except UnicodeEncodeError:
        raw = os.fsencode(text) if os.name == "posix" else text.encode("utf-8", "surrogatepass")
        return raw.decode("utf-8", "replace"), raw.hex()


def json_line(report):
    """One report as the tool's JSON lines write a record: a name that is not
    UTF-8 (a str holding surrogate escapes, as Python gives such a file name) is
    shown with U+FFFD, its exact bytes beside it in a "<field>_bytes" field."""
    fields, added = {}, {}
    for key, value in report.items():
        if isinstance(value, str):
            value, raw = _json_text(value)
            if raw is not None:
                added[key + "_bytes"] = raw
        fields[key] = value
    fields.update((key, raw) for key, raw in added.items() if key not in fields)
    return json.dumps(fields, sort_keys=True, ensure_ascii=False, separators=(",", ":"))


class _ReportFile:
    """The JSON-lines report, appended to (a resumed run adds its lines to the first
    run's), each line whole on disk as soon as its file is done."""

    def __init__(self, path):
        self.file = open(path, "ab") if path is not None else None

    def write(self, reports):
        if self.file is not None and reports:
            self.file.write(b"".join(json_line(r).encode("utf-8") + b"\n" for r in reports))
            self.file.flush()

    def close(self):
        if self.file is not None:
            self.file.close()


def _refused(source, output, detail):
    """The report of a file refused before any work: it goes to no worker."""
    return {"source": source, "output": output, "status": "failed", "verdict": None,
            "detail": detail, "width": None, "height": None, "rows_intact": None,
            "exit_code": EXIT_CANNOT_WRITE, "seconds": 0.0, "worker": None}


def convert(files, to, client, format="png", root=None, chunk_size=16, report=None,
            partial=False, overwrite=False, skip_existing=False, stop=None):
    """Converts `files` into folder `to` on the cluster behind `client`.

    Paths are made absolute here, on the client, so that workers started in
    another folder find the same files; the reports name them as given. An output
    that would leave `to` (a file outside `root`) is refused, as is a second file
    for the same output: failed, exit code 5, nothing sent to a worker.

    Returns the reports of the files done, in the order of `files`. With `report`
    each is also appended, one JSON object a line (json_line), as its chunk
    comes back. `stop` (a threading.Event, or anything with is_set()) ends the run
    early: no further chunk is started, the chunks running finish, and the
    reports returned are those of the files done. partial, overwrite and
    skip_existing are the tool's options (see the module's help); overwrite and
    skip_existing exclude each other."""
    if format not in FORMATS:
        raise ValueError("format must be one of %s" % ", ".join(sorted(FORMATS)))
    if overwrite and skip_existing:
        raise ValueError("overwrite and skip_existing exclude each other")
    names = [os.fspath(f) for f in files]
    if not names:
        return []
    to = os.fspath(to)
    sources = [os.path.abspath(name) for name in names]
    if root is None:
        root = os.path.commonpath([os.path.dirname(source) for source in sources])
    root = os.path.abspath(os.fspath(root))
    to_absolute = os.path.abspath(to)

    done = [None] * len(names)
    shown = [(name, output_path(source, root, to, format)) for name, source in zip(names, sources)]
    report_file = _ReportFile(report)
    try:
        jobs, taken, refused = [], {}, []
        for index, source in enumerate(sources):
            output = output_path(source, root, to_absolute, format)
            if not stays_inside(to_absolute, output):
                done[index] = _refused(*shown[index], OUTSIDE_MESSAGE)
            elif output in taken:
                done[index] = _refused(*shown[index], "output %s is already made from %s"
                                       % (shown[index][1], names[taken[output]]))
            else:
                taken[output] = index
                jobs.append((index, source, output))
            if done[index] is not None:
                refused.append(done[index])
        report_file.write(refused)
        _run_on_cluster(client, chunks(jobs, chunk_size), done, shown, report_file, stop,
                        dict(format=format, partial=partial, overwrite=overwrite,
                             skip_existing=skip_existing))
    finally:
        report_file.close()
    return [r for r in done if r is not None]


def _run_on_cluster(client, pending, done, shown, report_file, stop, options):
    """Runs the chunks, a few per worker thread at a time, so that a stop leaves no
    more than those running; fills `done` and the report as each chunk comes back."""
    from collections import deque

    from distributed import as_completed

    pending = deque(pending)
    running = {}
    arrived = as_completed()

    def stopped():
        return stop is not None and stop.is_set()

    def start_more():
        # Asked each time: workers may join (or leave) while the run goes on.
        in_flight = 2 * max(1, sum(client.nthreads().values()))
        while pending and len(running) < in_flight and not stopped():
            chunk = pending.popleft()
            future = client.submit(convert_chunk, [(source, output) for _, source, output in chunk],
                                   pure=False, **options)
            running[future] = chunk
            arrived.add(future)

    start_more()
    for future in arrived:
        chunk = running.pop(future)
        try:
            reports = future.result()
        except Exception as error:  # the task, not a file, failed (a worker lost): state unknown
            reports = [dict(_refused(None, None, "the cluster lost its task: %s" % error),
                            exit_code=EXIT_UNREADABLE) for _ in chunk]
        for (index, _, _), r in zip(chunk, reports):
            r["source"], r["output"] = shown[index]
            done[index] = r
        report_file.write(reports)
        start_more()


def summary(reports, seconds, total=None):
    """The lines the tool's summary has: converted, then partial, failed and
    skipped files counted apart, each damaged or failed file named. `total`: the
    files of the run, when some were not done (an interrupted run)."""
    def count(status):
        return [r for r in reports if r["status"] == status]

    total = len(reports) if total is None else total
    converted, partial, failed, skipped = (count(s) for s in ("converted", "partial", "failed",
                                                             "skipped"))
    lines = ["converted: %d of %d %s in %.2f s" % (len(converted), total,
                                                 "file" if total == 1 else "files", seconds)]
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
    if total > len(reports):
        lines.append("interrupted: %d files not started" % (total - len(reports)))
    return lines


def _print(lines):
    # Names as the file system gives them, bytes and all, as the tool prints them.
    sys.stdout.flush()
    sys.stdout.buffer.write(("\n".join(lines) + "\n").encode("utf-8", "surrogateescape"))
    sys.stdout.buffer.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m vork.cluster", description="Convert VORK files on a Dask cluster. "
        "Exits with the vork tool's code for the worst file (0 all converted, 3 unreadable, "
        "4 not VORK, no image or invalid, 5 output not written or existing, 7 cut off, "
        "8 no memory, 9 over the memory limit; 130 or 143 when stopped by SIGINT or SIGTERM).")
    parser.add_argument("files", nargs="+")
    parser.add_argument("--to", required=True, help="output folder")
    parser.add_argument("--format", default="png", choices=sorted(FORMATS))
    parser.add_argument("--scheduler", help="address of a running scheduler, "
                        "e.g. tcp://10.0.0.5:8786; default: a LocalCluster on 127.0.0.1")
    parser.add_argument("--workers", type=int, default=os.cpu_count(),
                        help="worker processes of the LocalCluster")
    parser.add_argument("--chunk-size", type=int, default=16, help="files per task")
    parser.add_argument("--root", help="outputs keep their path below this folder; "
                        "a file outside it is refused")
    parser.add_argument("--report", help="JSON-lines report to append to, a line as each file is done")
    parser.add_argument("--partial", action="store_true",
                        help="write damaged files too, the rows recovered, marked as partial")
    existing = parser.add_mutually_exclusive_group()
    existing.add_argument("--overwrite", action="store_true", help="replace outputs that exist")
    existing.add_argument("--skip-existing", action="store_true",
                          help="leave outputs that exist (to resume an interrupted run)")
    args = parser.parse_args(argv)  # exits 2, the tool's code for bad arguments

    # SIGINT and SIGTERM stop the run in order, as they stop the tool's: no chunk
    # is started after them, the running ones finish, the summary so far is
    # printed and the exit code is 128 + the signal's number.
    import signal
    import threading

    stop = threading.Event()
    caught = []

    def on_signal(number, frame):
        caught.append(number)
        stop.set()

    previous = {number: signal.signal(number, on_signal) for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        try:
            report_file = open(args.report, "ab") if args.report else None
        except OSError as error:
            print("python3 -m vork.cluster: cannot open the report %s: %s"
                  % (args.report, error.strerror), file=sys.stderr)
            return EXIT_CANNOT_WRITE
        if report_file is not None:
            report_file.close()
        from dask.distributed import Client, LocalCluster

        cluster = None
        reports, started = [], time.perf_counter()
        try:
            if args.scheduler:
                client = Client(args.scheduler)
            else:
                cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                       processes=True, host="127.0.0.1", dashboard_address=None)
                client = Client(cluster)
            started = time.perf_counter()  # the conversion's time, not the cluster's start
            try:
                reports = convert(args.files, args.to, client, args.format, args.root,
                                  args.chunk_size, args.report, partial=args.partial,
                                  overwrite=args.overwrite, skip_existing=args.skip_existing,
                                  stop=stop)
            finally:
                client.close()
        finally:
            if cluster is not None:
                cluster.close()
        seconds = time.perf_counter() - started
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    _print(summary(reports, seconds, total=len(args.files)))
    if caught:
        return 128 + caught[0]
    return exit_code(reports)


if __name__ == "__main__":
    sys.exit(main())
