"""Converting many VORK files on a Dask cluster, as `vork convert` converts them.

The cluster only chunks, schedules and gathers: each task takes a chunk of files
(so that a task is worth sending) and its worker converts each with
vork.convert_file, the tool's own code, so that every output (PNG, TIFF G4, PBM,
PDF, PDF/A) is byte for byte the one `vork convert` writes and every report is
the tool's --report line.

    from dask.distributed import Client
    import vork.cluster
    client = Client("tcp://scheduler.example:8786")
    reports = vork.cluster.convert(files, "out/", client, format="pdf", pdfa=True,
                                   dpi="auto", report="out/report.jsonl")

or from the shell (without --scheduler a LocalCluster of worker processes on
127.0.0.1 is started):

    python3 -m vork.cluster --scheduler tcp://scheduler.example:8786 \\
        --to out/ --format tiff --dpi auto --report out/report.jsonl archive/*.vork

Every worker needs the package (the same build) and the files at the same
paths, as on a shared file system; the client makes every path absolute before
sending it, so workers started in any folder find them, and the reports name the
files as they were given. Outputs keep their path below `root` (by default the
files' common folder); names from a list (--files-from) keep their whole path, as
the tool keeps them. An output never leaves `to`: a file outside `root`, or a
second file for an output already taken, is refused (failed, exit code 5) and
sent to no worker. --shard K/N keeps the K-th of N shares, split as the tool
splits them (a hash of each output's name below `to`). A chunk at a time goes to
each worker thread (and one more queued), and the report gets each chunk's lines
as it comes back; SIGINT or SIGTERM (from the command line) starts no further
chunk, lets the running ones finish, prints the summary so far and exits 130 or
143, as the tool does.

The rules are the tool's, in its code: an existing output is never replaced
unless overwrite=True (skip_existing=True leaves it and counts the file as
skipped, which makes running the same conversion again a resume); a damaged
file writes nothing unless partial=True, which writes the rows recovered, the
rest white, marked partial; max_memory is what the decodes running at once on
one worker may allocate together, shared evenly between its threads (the tool's
--max-memory for its jobs). A report is a vork.FileReport (the tool's line:
input, output, outcome, verdict, rows_intact, height, sha256, bytes, dpi, ms,
exit_code, detail) with .worker, the address of the worker that made it.
exit_code(reports) is the tool's code for the batch: its worst file's.
"""
import argparse
import os
import sys
import time

import vork
from vork import _vork

FORMATS = ("pbm", "pdf", "png", "tiff")

# The tool's exit codes (the archive layer's table), which scripts rely on.
EXIT_OK = _vork.EXIT_OK
EXIT_USAGE = _vork.EXIT_USAGE
EXIT_UNREADABLE = _vork.EXIT_UNREADABLE
EXIT_CANNOT_WRITE = _vork.EXIT_CANNOT_WRITE

# Why an output outside `to` is refused, in the archive layer's words.
OUTSIDE_MESSAGE = _vork.output_for(b"out", b"../x.vork", "png")[1]


class Report(vork.FileReport):
    """A file's FileReport and the worker that made it (.worker: its address; None
    for a file refused on the client)."""

    def __init__(self, line, paper="", worker=None):
        super().__init__(line, paper)
        self.worker = worker

    def __reduce__(self):
        return type(self), (self.line, self.paper, self.worker)


def exit_code(reports):
    """The tool's exit code for a batch: that of its worst file."""
    return _vork.worst_exit_code([r["exit_code"] for r in reports])


def output_for(relative, to, format):
    """Where the file whose path below the root is `relative` goes in `to`, and None,
    or the reason it is refused (an output that would leave `to`)."""
    path, why = _vork.output_for(os.fsencode(to), os.fsencode(relative), format)
    return os.fsdecode(path), why


def _worker_name():
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return None  # not on a Dask worker


def _worker_threads():
    try:
        from distributed import get_worker

        return max(1, get_worker().nthreads)
    except (ImportError, ValueError):
        return 1  # not on a Dask worker




def convert_chunk(jobs, options):
    """One task: (source, output, input name, output name, name below the root)
    tuples in (absolute paths to work on, the names to report, the name the
    outputs' provenance gives the source, as the tool's walk names it); out, the worker's address and (line, paper)
    of each file's report, in order. options: convert_file's keywords; max_memory
    is the worker's, shared by its threads."""
    worker = _worker_name()
    to = options["to"]
    options = {key: value for key, value in options.items() if key != "to"}
    options["max_memory"] //= _worker_threads()
    lines = [None] * len(jobs)
    # As the tool's own run: the target opened once, no write carried out of it by a
    # link in it, whenever that link was made.
    os.makedirs(to, exist_ok=True)
    inside = _vork.keep_outputs_inside(os.fsencode(to))
    converted = []  # the indices of the files converted, in order
    for index, (source, output, shown_source, shown_output, relative) in enumerate(jobs):
        folder = os.path.dirname(output)
        why = inside or _vork.make_output_folder(os.fsencode(folder))
        if why is not None:
            lines[index] = (_vork.refused_file(os.fsencode(shown_source), os.fsencode(shown_output),
                                               EXIT_CANNOT_WRITE, os.fsencode(
                                                   "cannot make the folder %s: %s" % (folder, why))), "")
        else:
            converted.append(index)
    # One batch: a file's sync and rename wait while the next one is decoded.
    done = vork._convert_files([jobs[index] for index in converted], **options)
    for index, report in zip(converted, done):
        lines[index] = (report.line, report.paper)
    return worker, lines


def chunks(items, size):
    return [items[i:i + size] for i in range(0, len(items), size)]


class _ReportFile:
    """The JSON-lines report, appended to (a resumed run adds its lines to the first
    run's), each line whole on disk as soon as its chunk is back: the tool's report
    file (a line that cannot be written whole is taken back out, a torn last line
    is cut away when opened and said so on standard error)."""

    def __init__(self, path):
        self.path, self.file = path, None
        if path is not None:
            self.file = _vork.ReportFile()
            repaired = self.file.open(os.fsencode(path))
            if repaired:
                print("vork.cluster: the report %s: %s" % (path, repaired), file=sys.stderr)

    def write(self, reports):
        if self.file is not None:
            for r in reports:
                self.file.append(r.line)

    def close(self):
        if self.file is not None:
            error, self.file = self.file.close(), None
            if error:
                raise OSError(error, os.strerror(error), self.path)


def _refused(source, output, code, detail):
    """The report of a file refused before any work: it goes to no worker."""
    return Report(_vork.refused_file(os.fsencode(source), os.fsencode(output or ""), code,
                                     os.fsencode(detail)))


def _shard(shard):
    if shard is None or isinstance(shard, tuple):
        return shard
    return _vork.parse_shard(shard)


def select(files, root=None, listed=(), shard=None):
    """The files a run takes, each with its path below the output folder (what the
    tool's walk gives for its outputs' names): `files` below `root` (default: their
    common folder), the names in `listed` whole; with a shard, its share alone."""
    shard = _shard(shard)
    names = [os.fspath(f) for f in files]
    if names:
        if root is None:
            root = os.path.commonpath([os.path.dirname(os.path.abspath(n)) for n in names])
        root = os.path.abspath(os.fspath(root))
    relatives = [(n, os.path.relpath(os.path.abspath(n), root)) for n in names]
    relatives += [(n, n.lstrip(os.sep)) for n in map(os.fspath, listed)]
    if shard is not None:
        # By the output's name, as the tool splits: the format's extension is left out.
        relatives = [(n, r) for n, r in relatives
                     if _vork.in_shard(shard, _vork.output_for(b"", os.fsencode(r.replace(os.sep, "/")), "png")[0])]
    return relatives


def convert(files, to, client, format="png", root=None, chunk_size=16, report=None,
            partial=False, overwrite=False, skip_existing=False, stop=None, *, listed=(),
            dpi=None, pdfa=False, created=None, max_memory=_vork.BATCH_MAX_MEMORY, hash=True,
            shard=None, ocr=False, ocr_lang="eng", ocr_sidecar=None):
    """Converts `files` (and `listed`) into folder `to` on the cluster behind `client`.

    Paths are made absolute here, on the client, so that workers started in
    another folder find the same files; the reports name them as given. Outputs
    of `files` keep their path below `root` (default: their common folder);
    names in `listed` (from a list) keep their whole path below `to`. An output
    that would leave `to` is refused, as is a second file for the same output:
    failed, exit code 5, nothing sent to a worker. shard ("K/N" or (K, N)) keeps
    the tool's K-th share of N.

    Returns the reports of the files done, in the order of `files` then
    `listed`. With `report` each line is also appended as its chunk comes back.
    `stop` (a threading.Event, or anything with is_set()) ends the run early: no
    further chunk is started, the chunks running finish, and the reports
    returned are those of the files done. format ("png", "tiff", "pbm", "pdf"),
    dpi, partial, overwrite, skip_existing, pdfa, created, max_memory, hash, ocr,
    ocr_lang and ocr_sidecar are vork.convert_file's (max_memory per worker,
    shared by its threads); overwrite and skip_existing exclude each other. With
    ocr the recognition module and languages are checked here, on the client,
    before any file is sent (each worker needs them too), and the text is kept
    in a PDF or a sidecar: other formats need ocr_sidecar, as the tool's do."""
    if format not in FORMATS:
        raise ValueError("format must be one of %s" % ", ".join(FORMATS))
    if overwrite and skip_existing:
        raise ValueError("overwrite and skip_existing exclude each other")
    if dpi is not None:
        _vork.check_dpi(str(dpi))
    if ocr:
        _vork.check_ocr(ocr_lang=ocr_lang, ocr_sidecar=ocr_sidecar, pdf=format == "pdf")
    elif ocr_lang != "eng" or ocr_sidecar is not None:
        raise ValueError("ocr_lang and ocr_sidecar go with ocr=True")
    relatives = select(files, root, listed, shard)
    if not relatives:
        return []
    to = os.fspath(to)
    to_absolute = os.path.abspath(to)
    done = [None] * len(relatives)
    report_file = _ReportFile(report)
    try:
        jobs, taken, refused = [], {}, []
        for index, (name, relative) in enumerate(relatives):
            shown, why = output_for(relative, to, format)
            output, _ = output_for(relative, to_absolute, format)
            if why is not None:
                done[index] = _refused(name, shown, EXIT_CANNOT_WRITE, why)
            elif output in taken:
                done[index] = _refused(name, shown, EXIT_CANNOT_WRITE, "output %s is already made from %s"
                                       % (shown, relatives[taken[output]][0]))
            else:
                taken[output] = index
                jobs.append((index, (os.path.abspath(name), output, name, shown, relative)))
            if done[index] is not None:
                refused.append(done[index])
        report_file.write(refused)
        options = dict(to=to_absolute, format=format, dpi=dpi, partial=partial, overwrite=overwrite,
                       skip_existing=skip_existing, max_memory=max_memory, hash=hash, pdfa=pdfa,
                       created=vork._created_seconds(created), ocr=ocr, ocr_lang=ocr_lang,
                       ocr_sidecar=ocr_sidecar)
        _run_on_cluster(client, chunks(jobs, chunk_size), done, report_file, stop, options)
    finally:
        report_file.close()
    return [r for r in done if r is not None]


def _run_on_cluster(client, pending, done, report_file, stop, options):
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
            future = client.submit(convert_chunk, [job for _, job in chunk], options, pure=False)
            running[future] = chunk
            arrived.add(future)

    start_more()
    for future in arrived:
        chunk = running.pop(future)
        try:
            worker, lines = future.result()
            reports = [Report(line, paper, worker) for line, paper in lines]
        except Exception as error:  # the task, not a file, failed (a worker lost): state unknown
            reports = [_refused(job[2], job[3], EXIT_UNREADABLE, "the cluster lost its task: %s" % error)
                       for _, job in chunk]
        for (index, _), r in zip(chunk, reports):
            done[index] = r
        report_file.write(reports)
        start_more()


def _name(report, field):
    """A report's name as the file system has it: its bytes where they are not UTF-8."""
    raw = report.get(field + "_bytes")
    return bytes.fromhex(raw) if raw is not None else report[field].encode("utf-8")


def summary(reports, seconds, total=None, jobs=1, dpi=None):
    """The lines of the tool's summary, as bytes (names as the file system gives
    them): converted, then partial, failed and skipped files counted apart, each
    damaged or failed file named, and with dpi="auto" what the guess matched.
    `total`: the files of the run, when some were not done (an interrupted run);
    `jobs`: the worker threads."""
    def count(outcome):
        return [r for r in reports if r["outcome"] == outcome]

    total = len(reports) if total is None else total
    converted, partial, failed, skipped = (count(s) for s in ("converted", "partial", "failed",
                                                             "skipped"))
    first = "converted: %d of %d %s in %.2f s" % (len(converted), total,
                                                 "file" if total == 1 else "files", seconds)
    if converted and seconds >= 0.01:
        first += ", %.1f files/s" % (len(converted) / seconds)
    lines = [(first + ", %d %s" % (jobs, "job" if jobs == 1 else "jobs")).encode()]

    def listed(group):
        return [b"  " + _name(r, "input") + b": " + r.get("detail", "").encode("utf-8")
                for r in group]

    if partial:
        lines.append(b"partial: %d (damaged; the rows recovered written, the rest blank, "
                     b"marked partial)" % len(partial))
        lines += listed(partial)
    if failed:
        lines.append(b"failed: %d" % len(failed))
        lines += listed(failed)
    if skipped:
        lines.append(b"skipped: %d whose output exists (--skip-existing)" % len(skipped))
    if dpi == "auto":
        # What the guess matched, so that a wrong paper size shows at a glance.
        written = [r for r in reports if r["outcome"] in ("converted", "partial")]
        unmatched = [r for r in written if r["dpi"] is None]
        matched = {}
        for r in written:
            if r["dpi"] is not None:
                what = "%s at %d dpi" % (r.paper, r["dpi"])
                matched[what] = matched.get(what, 0) + 1
        if matched:
            lines.append(("resolution (--dpi auto): " + ", ".join(
                "%d %s" % (n, what) for what, n in sorted(matched.items()))).encode())
        if unmatched:
            lines.append(b"no resolution: %d matched no paper size (--dpi auto) and carry none"
                         % len(unmatched))
            lines += [b"  " + _name(r, "input") for r in unmatched]
    if total > len(reports):
        lines.append(b"interrupted: %d files not started" % (total - len(reports)))
    return lines


def _print(lines):
    sys.stdout.flush()
    sys.stdout.buffer.write(b"\n".join(lines) + b"\n")
    sys.stdout.buffer.flush()


def _size(text):
    """--max-memory: bytes, or with a unit (512MiB, 4GB, 1G; k, M, G count 1024s)."""
    import re

    match = re.fullmatch(r"\s*(\d+)\s*([kmgt]?)(i?b)?\s*", text, re.IGNORECASE)
    if match is None:
        raise argparse.ArgumentTypeError("give bytes, as 536870912 or 512MiB, not %r" % text)
    return int(match.group(1)) << (10 * " kmgt".index(match.group(2).lower() or " "))


def _date(text):
    """--created: YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, UTC."""
    import datetime

    for layout in ("%Y-%m-%dT%H:%M:%S", "%Y-%m-%d"):
        try:
            return datetime.datetime.strptime(text, layout)
        except ValueError:
            pass
    raise argparse.ArgumentTypeError("give YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, not %r" % text)


def _read_list(path):
    """The names of a list, one a line ("-": standard input), empty lines skipped."""
    file = sys.stdin.buffer if path == "-" else open(path, "rb")
    try:
        return [os.fsdecode(line.rstrip(b"\n").rstrip(b"\r")) for line in file
                if line.rstrip(b"\r\n")]
    finally:
        if file is not sys.stdin.buffer:
            file.close()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m vork.cluster", description="Convert VORK files on a Dask cluster, as "
        "vork convert does. Exits with the vork tool's code for the worst file (0 all converted, "
        "3 unreadable, 4 not VORK, no image or invalid, 5 output not written or existing, 7 cut "
        "off, 8 no memory, 9 over the memory limit; 130 or 143 when stopped by SIGINT or SIGTERM).")
    parser.add_argument("files", nargs="*")
    parser.add_argument("--files-from", metavar="LIST",
                        help="read more names from this file, one a line (- is standard input); "
                        "their outputs keep their whole path below --to")
    parser.add_argument("--to", required=True, help="output folder")
    parser.add_argument("--format", default="png", choices=FORMATS)
    parser.add_argument("--dpi", help="resolution of the outputs, a number or auto (guessed "
                        "from the paper size); default: none")
    parser.add_argument("--pdfa", action="store_true", help="PDF outputs as PDF/A-1b")
    parser.add_argument("--created", type=_date, help="PDF date, YYYY-MM-DD or "
                        "YYYY-MM-DDTHH:MM:SS in UTC; default: each page's modification time")
    parser.add_argument("--max-memory", type=_size, default=_vork.BATCH_MAX_MEMORY,
                        help="bytes the decodes of one worker may allocate together, shared "
                        "evenly between its threads (0: no bound); default 1GiB")
    parser.add_argument("--shard", help="K/N: take only the K-th of N shares of the inputs, "
                        "split as vork convert --shard splits them")
    parser.add_argument("--scheduler", help="address of a running scheduler, "
                        "e.g. tcp://10.0.0.5:8786; default: a LocalCluster on 127.0.0.1")
    parser.add_argument("--workers", type=int, default=os.cpu_count(),
                        help="worker processes of the LocalCluster")
    parser.add_argument("--chunk-size", type=int, default=16, help="files per task")
    parser.add_argument("--root", help="outputs keep their path below this folder; "
                        "a file outside it is refused")
    parser.add_argument("--report", help="JSON-lines report to append to, the tool's line for "
                        "each file as it is done (with the pixel hash)")
    parser.add_argument("--partial", action="store_true",
                        help="write damaged files too, the rows recovered, marked as partial")
    parser.add_argument("--ocr", action="store_true",
                        help="recognise each page's text: invisible over a PDF's image, and with "
                        "--ocr-sidecar beside the output, as vork convert --ocr does")
    parser.add_argument("--ocr-lang", default="eng",
                        help="the languages recognition reads, joined by + (eng+deu); default eng")
    parser.add_argument("--ocr-sidecar", choices=("alto", "hocr", "txt"),
                        help="also write the text beside each output: ALTO XML (.xml), hOCR "
                        "(.hocr) or plain text (.txt)")
    existing = parser.add_mutually_exclusive_group()
    existing.add_argument("--overwrite", action="store_true", help="replace outputs that exist")
    existing.add_argument("--skip-existing", action="store_true",
                          help="leave outputs that exist (to resume an interrupted run)")
    args = parser.parse_args(argv)  # exits 2, the tool's code for bad arguments
    program = "python3 -m vork.cluster"
    try:
        if args.dpi is not None:
            _vork.check_dpi(args.dpi)
        if args.ocr:
            _vork.check_ocr(ocr_lang=args.ocr_lang, ocr_sidecar=args.ocr_sidecar,
                            pdf=args.format == "pdf")
        elif args.ocr_lang != "eng" or args.ocr_sidecar is not None:
            raise ValueError("--ocr-lang and --ocr-sidecar go with --ocr")
        shard = _shard(args.shard)
    except ValueError as error:
        print("%s: %s" % (program, error), file=sys.stderr)
        return EXIT_USAGE
    if not args.files and not args.files_from:
        print("%s: name files, or give --files-from LIST" % program, file=sys.stderr)
        return EXIT_USAGE
    listed = []
    if args.files_from:
        try:
            listed = _read_list(args.files_from)
        except OSError as error:
            print("%s: cannot read the list %s: %s" % (program, args.files_from,
                                                       error.strerror or error), file=sys.stderr)
            return EXIT_UNREADABLE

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
            print("%s: cannot open the report %s: %s" % (program, args.report, error.strerror),
                  file=sys.stderr)
            return EXIT_CANNOT_WRITE
        if report_file is not None:
            report_file.close()
        from dask.distributed import Client, LocalCluster

        cluster = None
        reports, started, threads = [], time.perf_counter(), 1
        try:
            if args.scheduler:
                client = Client(args.scheduler)
            else:
                cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                       processes=True, host="127.0.0.1", dashboard_address=None)
                client = Client(cluster)
            started = time.perf_counter()  # the conversion's time, not the cluster's start
            try:
                threads = max(1, sum(client.nthreads().values()))
                reports = convert(args.files, args.to, client, args.format, args.root,
                                  args.chunk_size, args.report, partial=args.partial,
                                  overwrite=args.overwrite, skip_existing=args.skip_existing,
                                  stop=stop, listed=listed, dpi=args.dpi, pdfa=args.pdfa,
                                  created=args.created, max_memory=args.max_memory,
                                  hash=args.report is not None, shard=shard, ocr=args.ocr,
                                  ocr_lang=args.ocr_lang, ocr_sidecar=args.ocr_sidecar)
            finally:
                client.close()
        finally:
            if cluster is not None:
                cluster.close()
        seconds = time.perf_counter() - started
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    total = len(select(args.files, args.root, listed, shard)) if caught else len(reports)
    _print(summary(reports, seconds, total=total, jobs=threads, dpi=args.dpi))
    if caught:
        return 128 + caught[0]
    return exit_code(reports)


if __name__ == "__main__":
    sys.exit(main())
