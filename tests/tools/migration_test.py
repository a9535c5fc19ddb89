#!/usr/bin/env python3
"""A migration end to end, as an archivist runs it.

One folder tree of our own pages (nested folders, names with spaces, a newline and
bytes that are not UTF-8, damaged, foreign and empty files, a link, a FIFO) is
converted twice: once in one uninterrupted run, and once into a second target in
three shards, box by box, each run interrupted with SIGINT or killed with SIGKILL
at varied points and resumed with --skip-existing until it ends by itself. Then
`vork verify` proves the second target, and the two targets must hold the same
files with the same bytes, read back by Pillow (libtiff) to the sources' pixels,
with no temporary left and every source named in the shards' reports.

    migration_test.py VORK WORK_DIR
"""
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

from PIL import Image

VORK = ""
WORK = b""

WIDTH, HEIGHT = 1654, 2339  # A4 at 200 dpi, so --dpi auto tags it
SHARDS = 3
BOXES = [b"box 01", b"box 02", b"box 03"]

# Exit codes of the tool (see vork --help).
OK, INVALID, TRUNCATED, INTERRUPTED = 0, 4, 7, 130


def pbm_page(seed):
    """A page of lines of words (random bits on every other row of a line), different per seed."""
    rng = random.Random(seed)
    stride = (WIDTH + 7) // 8
    raster = bytearray(stride * HEIGHT)
    for y0 in range(150, HEIGHT - 150, rng.randrange(40, 60)):
        x = rng.randrange(20, 40)
        while x < stride - 40:
            width = rng.randrange(3, 14)
            word = rng.randbytes(width)
            for y in range(y0, y0 + 28, 2):
                raster[y * stride + x:y * stride + x + width] = word
            x += width + rng.randrange(1, 4)
    return b"P4\n%d %d\n" % (WIDTH, HEIGHT) + bytes(raster)


def raster_of_pbm(pbm):
    return pbm[pbm.index(b"\n", 3) + 1:]


def is_temporary(name):
    return name.startswith(b".vork-tmp-") or (name.startswith(b".") and b".tmp-" in name)


def files_below(root):
    """Every file below root, by its path relative to root (bytes)."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = path
    return found


def temporaries_below(root):
    return sorted(path for rel, path in files_below(root).items() if is_temporary(os.path.basename(rel)))


def page_records(report_path):
    """The report's records of pages (a report may hold other kinds of records too)."""
    with open(report_path, "rb") as report:
        lines = [json.loads(line) for line in report.read().splitlines() if line.strip()]
    return [line for line in lines if "outcome" in line and "input" in line]


def name_bytes(record, field):
    """A record's name as the file system's bytes (the _bytes field holds them when not UTF-8)."""
    if record.get(field + "_bytes"):
        return bytes.fromhex(record[field + "_bytes"])
    return record[field].encode()


def record_count(report):
    """The page records in a report so far (a line each, with its outcome)."""
    try:
        with open(report, "rb") as lines:
            return lines.read().count(b'"outcome":"')
    except FileNotFoundError:
        return 0


def untraced_leaks():
    """The environment for a run under strace: a sanitized build's leak check
    refuses to run under ptrace."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


def take_sigint():
    """In the child: SIGINT as a terminal's Ctrl-C gives it, even where the test
    runs with SIGINT ignored (a background job of a shell), which the tool keeps."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run(args, **kwargs):
    return subprocess.run([VORK] + args, cwd=WORK, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120, **kwargs)


class Migration(unittest.TestCase):
    """The tree, its one-run conversion (a) and its interrupted, sharded one (b), made once."""

    @classmethod
    def setUpClass(cls):
        cls.make_tree()
        cls.convert_in_one_run()
        cls.convert_in_interrupted_shards()

    # ---- the archive
    @classmethod
    def make_tree(cls):
        tree = os.path.join(WORK, b"tree")
        cls.pixels = {}  # source below tree -> its page's raster, for the pages encoded whole
        seed = 0

        def page(rel):
            nonlocal seed
            seed += 1
            pbm = pbm_page(seed)
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            scratch = os.path.join(WORK, b"page.pbm")
            with open(scratch, "wb") as out:
                out.write(pbm)
            done = run(["encode", scratch, os.path.join(tree, rel)])
            assert done.returncode == 0, done.stderr
            cls.pixels[rel] = raster_of_pbm(pbm)
            return os.path.join(tree, rel)

        for i in range(1, 11):
            page(b"box 01/p%02d.vork" % i)
        for i in range(1, 4):
            page(b"box 01/sub folder/deeper/p %d.vork" % i)
        for rel in [b"box 02/page with spaces.vork", b"box 02/caf\xe9.vork", b"box 02/two\nlines.vork",
                    b"box 02/no extension", b"box 02/UPPER.VORK"]:
            page(rel)
        for i in range(1, 9):
            page(b"box 03/d\xfcr %d/p%d.vork" % (i % 2, i))

        # Damaged pages, written partial: one cut off, one with garbage in its coded rows.
        with open(page(b"box 02/scratch.vork"), "rb") as scratch:
            whole = scratch.read()
        os.remove(os.path.join(tree, b"box 02/scratch.vork"))
        del cls.pixels[b"box 02/scratch.vork"]
        with open(os.path.join(tree, b"box 02/cut.vork"), "wb") as out:
            out.write(whole[:len(whole) // 2])
        garbage = bytearray(whole)
        garbage[len(whole) // 3:len(whole) // 3 + 40] = b"\xff" * 40
        with open(os.path.join(tree, b"box 02/invalid.vork"), "wb") as out:
            out.write(garbage)
        cls.damaged = {b"box 02/cut.vork": "truncated", b"box 02/invalid.vork": "invalid"}
        # Left alone or failing: empty, foreign, a FIFO; and a link to a page of another box.
        open(os.path.join(tree, b"box 02/empty.vork"), "wb").close()
        with open(os.path.join(tree, b"box 03/notes.txt"), "wb") as out:
            out.write(b"box 03: eight pages\n")
        with open(os.path.join(tree, b"box 03/scan.png"), "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + bytes(40))
        os.mkfifo(os.path.join(tree, b"box 03/fifo"))
        os.symlink(b"../box 01/p01.vork", os.path.join(tree, b"box 02/link.vork"))
        cls.pixels[b"box 02/link.vork"] = cls.pixels[b"box 01/p01.vork"]
        # Every file that makes an output, and the one VORK name that cannot.
        cls.sources = sorted(list(cls.pixels) + list(cls.damaged))
        cls.failing = [b"box 02/empty.vork"]

    @staticmethod
    def convert_args(source, target, report):
        return ["convert", source, "--to", target, "--format", "tiff", "--dpi", "auto", "--partial",
                "--report", report, "-q"]

    # ---- (a): one run, not interrupted
    @classmethod
    def convert_in_one_run(cls):
        cls.one_run = run(cls.convert_args(b"tree/", b"A", b"a.jsonl"))

    # ---- (b): three shards, box by box, interrupted and resumed
    @classmethod
    def convert_in_interrupted_shards(cls):
        # Each box of each shard is run until it ends by itself; its first runs are
        # stopped at varied points: once the report holds one or two more records
        # (mid-run, a file being converted), or at once (SIGKILL only: before the
        # tool takes SIGINT it ends as any program does).
        points = [(signal.SIGINT, 1), (signal.SIGKILL, 1), (signal.SIGINT, 2), (signal.SIGKILL, 0),
                  (signal.SIGINT, 1), (signal.SIGKILL, 2), (signal.SIGINT, 1), (signal.SIGKILL, 1)]
        cls.interrupted = {signal.SIGINT: 0, signal.SIGKILL: 0}
        cls.sigint_runs = []        # (temporaries right after a SIGINT, its output)
        cls.kill_leftovers = []     # (temporaries after a SIGKILL, stderr of the next run)
        cls.final_runs = []
        turn = 0
        for shard in range(1, SHARDS + 1):
            report = os.path.join(WORK, b"b-%d.jsonl" % shard)
            for box in BOXES:
                args = cls.convert_args(b"tree/" + box, b"B", report)
                args += ["--skip-existing", "--shard", "%d/%d" % (shard, SHARDS), "--jobs", "1"]
                left = []
                for attempt in range(6):
                    before = record_count(report)
                    process = subprocess.Popen([VORK] + args, cwd=WORK, stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE, preexec_fn=take_sigint)
                    if attempt < 3:
                        sig, point = points[turn % len(points)]
                        turn += 1
                        while process.poll() is None and record_count(report) - before < point:
                            time.sleep(0.002)
                        if process.poll() is None:
                            process.send_signal(sig)
                    out, err = process.communicate(timeout=120)
                    if left:
                        cls.kill_leftovers.append((left, err))
                        left = []
                    if process.returncode == INTERRUPTED:
                        cls.interrupted[signal.SIGINT] += 1
                        cls.sigint_runs.append((temporaries_below(os.path.join(WORK, b"B")), out))
                        continue
                    if process.returncode == -signal.SIGKILL:
                        cls.interrupted[signal.SIGKILL] += 1
                        left = temporaries_below(os.path.join(WORK, b"B"))
                        continue
                    cls.final_runs.append((shard, box, process.returncode, out + err))
                    break
        print("interrupted: %d by SIGINT, %d by SIGKILL, %d temporaries left by the kills"
              % (cls.interrupted[signal.SIGINT], cls.interrupted[signal.SIGKILL],
                 sum(len(left) for left, _ in cls.kill_leftovers)), file=sys.stderr)

    # ---- the checks
    def test_the_one_run_converts_every_source_and_names_the_damage(self):
        self.assertEqual(self.one_run.returncode, INVALID, self.one_run.stdout)
        records = {name_bytes(r, "input"): r for r in page_records(os.path.join(WORK, b"a.jsonl"))}
        self.assertEqual(sorted(records), sorted(b"tree/" + s for s in self.sources + self.failing))
        for source in self.sources:
            record = records[b"tree/" + source]
            self.assertEqual(record["outcome"], "partial" if source in self.damaged else "converted", record)
            self.assertEqual(record["verdict"], self.damaged.get(source, "complete"), record)
        self.assertEqual(records[b"tree/box 02/empty.vork"]["outcome"], "failed")
        listing = self.one_run.stdout.decode(errors="replace")
        for left_alone in ["box 03/notes.txt", "box 03/scan.png", "box 03/fifo"]:
            self.assertIn(left_alone, listing)

    def test_the_shards_were_interrupted_both_ways_and_each_ended_by_itself(self):
        self.assertGreaterEqual(self.interrupted[signal.SIGINT], 3, self.interrupted)
        self.assertGreaterEqual(self.interrupted[signal.SIGKILL], 3, self.interrupted)
        self.assertEqual(len(self.final_runs), SHARDS * len(BOXES))
        for shard, box, code, output in self.final_runs:
            # Nothing but the damage: no conflict (5) with what an earlier run wrote.
            self.assertIn(code, (OK, INVALID, TRUNCATED), (shard, box, output))

    def test_no_temporary_remains_and_those_of_killed_runs_are_removed_by_the_resume(self):
        for leftovers, out in self.sigint_runs:
            self.assertEqual(leftovers, [], "SIGINT finishes the files running")
            self.assertIn(b"converted: ", out)  # the summary so far
        for target in (b"A", b"B"):
            self.assertEqual(temporaries_below(os.path.join(WORK, target)), [])
        for leftovers, err in self.kill_leftovers:
            for path in leftovers:
                self.assertIn(b"removed " + os.path.relpath(path, WORK), err)

    def test_the_shards_make_the_same_files_with_the_same_bytes_as_one_run(self):
        one, sharded = files_below(os.path.join(WORK, b"A")), files_below(os.path.join(WORK, b"B"))
        expected = sorted(s[:-5] + b".tif" if s.lower().endswith(b".vork") else s + b".tif"
                          for s in self.sources)
        self.assertEqual(sorted(one), expected)
        self.assertEqual(sorted(sharded), expected)
        for rel in expected:
            with open(one[rel], "rb") as a, open(sharded[rel], "rb") as b:
                self.assertEqual(a.read(), b.read(), rel)
            self.assertEqual(os.stat(one[rel]).st_mtime_ns, os.stat(sharded[rel]).st_mtime_ns, rel)

    def test_the_shards_reports_together_name_every_source_once(self):
        owner = {}
        for shard in range(1, SHARDS + 1):
            for record in page_records(os.path.join(WORK, b"b-%d.jsonl" % shard)):
                source = name_bytes(record, "input")
                self.assertIn(owner.setdefault(source, shard), [shard], (source, "in two shards"))
                last = owner.setdefault((source, "last"), record)
                owner[(source, "last")] = record
        named = sorted(key for key in owner if isinstance(key, bytes))
        self.assertEqual(named, sorted(b"tree/" + s for s in self.sources + self.failing))
        for source in self.sources:
            self.assertIn(owner[(b"tree/" + source, "last")]["outcome"], ("converted", "partial", "skipped"))

    def test_verify_proves_every_output_of_the_shards(self):
        reports = [b"b-%d.jsonl" % shard for shard in range(1, SHARDS + 1)]
        proof = run(["verify"] + reports + ["--to", b"B", "--json", "-q"])
        self.assertEqual(proof.returncode, 0, proof.stdout + proof.stderr)
        lines = [json.loads(line) for line in proof.stdout.splitlines() if line.strip()]
        proven = sorted(name_bytes(line, "output") for line in lines if line.get("proof") == "proven")
        self.assertEqual(len(proven), len(self.sources), lines)
        self.assertEqual(len(set(proven)), len(self.sources))
        # Without the reports, each output proves itself by its own record.
        alone = run(["verify", "--to", b"B", "--sources", b"tree/", "-q"])
        self.assertEqual(alone.returncode, 0, alone.stdout + alone.stderr)
        self.assertIn(b"proven: %d of %d outputs" % (len(self.sources), len(self.sources)), alone.stdout)

    def test_pillow_reads_every_output_back_to_its_sources_pixels(self):
        hashes = {name_bytes(r, "input")[len(b"tree/"):]: r["sha256"]
                  for r in page_records(os.path.join(WORK, b"a.jsonl")) if r["sha256"]}
        for source in self.sources:
            output = os.path.join(WORK, b"B", source[:-5] if source.lower().endswith(b".vork") else source)
            with Image.open(output + b".tif") as image:
                self.assertEqual((image.size, image.mode), ((WIDTH, HEIGHT), "1"), source)
                self.assertEqual(image.info.get("dpi"), (200, 200), source)
                # Pillow's 1-bit raster has 1 for white; the page's has 1 for black
                # and zero bits past each row's last pixel.
                raster = bytearray(b ^ 0xFF for b in image.tobytes())
                stride = (WIDTH + 7) // 8
                for end in range(stride - 1, len(raster), stride):
                    raster[end] &= (0xFF00 >> (WIDTH % 8 or 8)) & 0xFF
                raster = bytes(raster)
            if source in self.pixels:
                self.assertEqual(raster, self.pixels[source], source)
            self.assertEqual(hashlib.sha256(raster).hexdigest(), hashes[source], source)


@unittest.skipUnless(shutil.which("strace"), "strace kills the run at the chosen call")
class KilledAtTheLastStep(unittest.TestCase):
    """A run killed at the last step of an output, its dating, leaves no output dated
    otherwise than its source: the resume, which trusts an output under its final
    name, would keep it so, and the migration would differ from one run."""

    def test_an_output_under_its_final_name_is_dated_as_its_source(self):
        folder = os.path.join(WORK, b"killed at the dating")
        os.makedirs(os.path.join(folder, b"src"))
        source = os.path.join(folder, b"src/p.vork")
        with open(os.path.join(folder, b"p.pbm"), "wb") as out:
            out.write(pbm_page(99))
        self.assertEqual(run(["encode", os.path.join(folder, b"p.pbm"), source]).returncode, 0)
        dated = 1500000000
        os.utime(source, (dated, dated))
        convert = ["convert", source, "--to", os.path.join(folder, b"out"), "--format", "tiff", "-q"]
        # Killed at the call that sets the output's time, whichever form it takes.
        killed = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=utimensat",
                                 "-e", "inject=utimensat:signal=SIGKILL", VORK] + convert,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, env=untraced_leaks())
        self.assertIn(killed.returncode, (-signal.SIGKILL, 128 + signal.SIGKILL), killed.stderr)
        resumed = run(convert + ["--skip-existing"])
        self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
        self.assertEqual(os.stat(os.path.join(folder, b"out/p.tif")).st_mtime, dated)
        self.assertEqual(temporaries_below(os.path.join(folder, b"out")), [])


if __name__ == "__main__":
    VORK, WORK = os.path.abspath(sys.argv[1]), os.fsencode(os.path.abspath(sys.argv[2]))
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    unittest.main(argv=sys.argv[:1], verbosity=2)
