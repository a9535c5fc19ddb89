"""The gdk-pixbuf loader through the real gdk-pixbuf, as a viewer uses it.

The loader cache holds our module alone and the MIME database knows image/x-vork
only from our XML, both made here in a folder of this process's own; pixels are
compared with what `vork decode` writes. Run by CTest with the paths in the
environment (see viewers/gdk-pixbuf/CMakeLists.txt).
"""
import gc
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import unittest

import numpy

TOOL = os.environ["VORK_TOOL"]
MODULE = os.environ["VORK_PIXBUF_MODULE"]
SAMPLE = os.environ["VORK_SAMPLE"]
WORK = os.path.join(os.environ["VORK_TEST_DIR"], "pixbuf-%d" % os.getpid())


def prepare_environment():
    """Loader cache and MIME database of the tests' own, set before gdk-pixbuf starts."""
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "share", "mime", "packages"))
    cache = os.path.join(WORK, "loaders.cache")
    listing = subprocess.run(
        [os.environ["VORK_QUERY_LOADERS"]],
        env=dict(os.environ, GDK_PIXBUF_MODULEDIR=os.path.dirname(MODULE)),
        check=True, capture_output=True, text=True).stdout
    with open(cache, "w") as out:
        out.write(listing)
    shutil.copy(os.environ["VORK_MIME_XML"], os.path.join(WORK, "share", "mime", "packages", "vork.xml"))
    subprocess.run(["update-mime-database", os.path.join(WORK, "share", "mime")],
                   check=True, capture_output=True)
    os.environ["GDK_PIXBUF_MODULE_FILE"] = cache
    os.environ["XDG_DATA_HOME"] = os.path.join(WORK, "share")


prepare_environment()
import gi  # noqa: E402  (gdk-pixbuf reads its environment when it starts)
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402


def path(name):
    return os.path.join(WORK, name)


# ---------------------------------------------------------------- reference images

_SPREAD = [bytes(0 if (byte >> (7 - bit)) & 1 else 255 for bit in range(8)) for byte in range(256)]


def pbm_rows(pbm):
    """A P4 file's rows as grey bytes, one per pixel (PBM's 1 is black)."""
    # The magic, then width and height, with comments (a partial page's note) between.
    match = re.match(rb"P4(?:\s|#[^\n]*\n)+(\d+)(?:\s|#[^\n]*\n)+(\d+)\s", pbm)
    width, height = int(match.group(1)), int(match.group(2))
    data = pbm[match.end():]
    stride = (width + 7) // 8
    return [b"".join(_SPREAD[b] for b in data[y * stride:(y + 1) * stride])[:width] for y in range(height)]


def reference_rows(vork_file):
    """What `vork decode` makes of the file, as grey rows; for a file whose data
    ends early, the rows it recovers (--partial, exit 7)."""
    out = vork_file + ".pbm"
    run = subprocess.run([TOOL, "decode", "--partial", vork_file, out], capture_output=True)
    if run.returncode not in (0, 7):
        raise AssertionError("vork decode %s failed (%d): %s" % (vork_file, run.returncode, run.stderr))
    with open(out, "rb") as f:
        return pbm_rows(f.read())


def pixbuf_rows(pixbuf):
    """The pixbuf's rows as grey bytes (the red channel), after checking that it is grey."""
    width, stride, pixels = pixbuf.get_width(), pixbuf.get_rowstride(), pixbuf.get_pixels()
    assert pixbuf.get_n_channels() == 3 and not pixbuf.get_has_alpha()
    rows = []
    for y in range(pixbuf.get_height()):
        row = pixels[y * stride:y * stride + 3 * width]
        red = row[0::3]
        assert red == row[1::3] == row[2::3], "row %d is not grey" % y
        rows.append(red)
    return rows


def write_pbm(name, width, height, seed):
    """A page-like bilevel image: blocks of text-like strokes, a frame, blank rows."""
    rng = random.Random(seed)
    stride = (width + 7) // 8
    bits = bytearray(stride * height)

    def set_pixel(x, y):
        bits[y * stride + x // 8] |= 0x80 >> (x % 8)

    for x in range(width):
        set_pixel(x, 0)
        set_pixel(x, height - 1)
    for y in range(2, height - 2):
        if y % 11 < 7:  # lines of "text" with gaps between
            x = 3
            while x < width - 3:
                run = rng.randint(1, 9)
                if rng.random() < 0.45:
                    for i in range(min(run, width - 3 - x)):
                        set_pixel(x + i, y)
                x += run
        elif y % 11 == 8 and y + 1 < height:  # a row given twice: a flagged pair
            bits[(y + 1) * stride:(y + 2) * stride] = bits[y * stride:(y + 1) * stride]
    with open(path(name), "wb") as f:
        f.write(b"P4\n%d %d\n" % (width, height) + bytes(bits))
    return path(name)


def encode(pbm, name, *options):
    subprocess.run([TOOL, "encode", *options, pbm, path(name)], check=True, capture_output=True)
    return path(name)


def copy_sample(name):
    shutil.copy(SAMPLE, path(name))
    return path(name)


def feed(data, piece, mime_type=None):
    """A PixbufLoader fed piece by piece; the pixbuf, the updated bands, the error if any.
    Without a MIME type gdk-pixbuf tells the format from the first bytes."""
    loader = GdkPixbuf.PixbufLoader.new_with_mime_type(mime_type) if mime_type else GdkPixbuf.PixbufLoader()
    bands = []
    loader.connect("area-updated", lambda _l, x, y, w, h: bands.append((x, y, w, h)))
    error = None
    try:
        for start in range(0, len(data), piece):
            loader.write(data[start:start + piece])
        loader.close()
    except GLib.Error as e:
        error = e
        try:
            loader.close()
        except GLib.Error:
            pass
    return loader.get_pixbuf(), bands, error


def scaled(page, width, height):
    """The page's grey rows at width x height as the loader scales them: shrunk, the
    share of white (rounded) of the page's pixels each pixel covers; enlarged on
    either side, the page's pixel each falls on."""
    rows, columns = page.shape
    if width <= columns and height <= rows:
        # Pixel q covers the page's [ceil(q * n / m), ceil((q + 1) * n / m)).
        def edges(m, n):
            return [(q * n + m - 1) // m for q in range(m + 1)]
        ys, xs = edges(height, rows), edges(width, columns)
        white = (page == 255).astype(numpy.int64)
        out = numpy.zeros((height, width), dtype=numpy.int64)
        for oy in range(height):
            band = white[ys[oy]:ys[oy + 1]].sum(axis=0)
            for ox in range(width):
                total = (ys[oy + 1] - ys[oy]) * (xs[ox + 1] - xs[ox])
                out[oy, ox] = (255 * band[xs[ox]:xs[ox + 1]].sum() + total // 2) // total
        return out
    source_y = [oy * rows // height for oy in range(height)]
    source_x = [ox * columns // width for ox in range(width)]
    return page[numpy.ix_(source_y, source_x)]


# A table of codings of one page, each through every part of the decoder that the
# options reach: odd width and height, both palettes, both orientations, every
# variant, both escape widths.
ENCODINGS = [
    ("variant0", ["--variant", "0"]),
    ("variant1-black1", ["--variant", "1", "--black-index", "1"]),
    ("variant2-bottom-up", ["--variant", "2", "--bottom-up"]),
    ("variant7-escape6-black1-bottom-up", ["--variant", "7", "--escape-width", "6", "--black-index", "1", "--bottom-up"]),
]


class LoaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = write_pbm("page.pbm", 613, 389, seed=14)

    def test_new_from_file_matches_vork_decode(self):
        files = [copy_sample("sample.vork")]
        files += [encode(self.page, name + ".vork", *options) for name, options in ENCODINGS]
        for vork_file in files:
            with self.subTest(file=os.path.basename(vork_file)):
                pixbuf = GdkPixbuf.Pixbuf.new_from_file(vork_file)
                self.assertEqual(pixbuf_rows(pixbuf), reference_rows(vork_file))

    def test_recognised_by_content_alone(self):
        unnamed = path("no-extension")
        shutil.copy(SAMPLE, unnamed)
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(unnamed)
        self.assertEqual(pixbuf_rows(pixbuf), reference_rows(copy_sample("content.vork")))
        info, width, height = GdkPixbuf.Pixbuf.get_file_info(unnamed)
        self.assertEqual((info.get_name(), width, height), ("vork", 1653, 2339))
        self.assertEqual(info.get_mime_types(), ["image/x-vork"])
        self.assertEqual(info.get_extensions(), ["vork"])

    def test_get_file_info_and_scaled_load(self):
        sample = copy_sample("scaled.vork")
        info, width, height = GdkPixbuf.Pixbuf.get_file_info(sample)
        self.assertEqual((info.get_name(), width, height), ("vork", 1653, 2339))
        scaled = GdkPixbuf.Pixbuf.new_from_file_at_scale(sample, 256, 256, True)
        self.assertEqual(scaled.get_height(), 256)
        self.assertEqual(scaled.get_width(), round(256 * 1653 / 2339))

    def test_loader_in_pieces_delivers_rows_as_they_decode(self):
        top_down = copy_sample("pieces.vork")
        bottom_up = encode(self.page, "pieces-bottom-up.vork", "--bottom-up")
        for vork_file in (top_down, bottom_up):
            expected = reference_rows(vork_file)
            with open(vork_file, "rb") as f:
                data = f.read()
            for piece in (1, 7, 4096):
                with self.subTest(file=os.path.basename(vork_file), piece=piece):
                    pixbuf, bands, error = feed(data, piece)
                    self.assertIsNone(error)
                    self.assertEqual(pixbuf_rows(pixbuf), expected)
                    # Bands of whole rows that meet and cover the page once each.
                    height, width = pixbuf.get_height(), pixbuf.get_width()
                    rows = sorted(r for x, y, w, h in bands for r in range(y, y + h))
                    self.assertEqual(rows, list(range(height)))
                    self.assertTrue(all(x == 0 and w == width for x, y, w, h in bands))
                    if piece < len(data) // 4:
                        self.assertGreater(len(bands), 2, "rows came only at the end")

    def test_truncated_file_keeps_the_rows_it_holds(self):
        # Cut in half: the sample, and a bottom-up page whose palette puts black at
        # index 1 (the decoder's starting colour is black there; the page is white).
        sources = [SAMPLE, encode(self.page, "cut-source.vork", "--black-index", "1", "--bottom-up")]
        for number, source in enumerate(sources):
            with open(source, "rb") as f:
                data = f.read()
            cut = data[:len(data) // 2]
            truncated = path("truncated-%d.vork" % number)
            with open(truncated, "wb") as f:
                f.write(cut)
            expected = reference_rows(truncated)
            with self.subTest(file=os.path.basename(source)):
                pixbuf = GdkPixbuf.Pixbuf.new_from_file(truncated)
                self.assertEqual(pixbuf_rows(pixbuf), expected)
                for piece in (7, 4096):
                    loaded, _, error = feed(cut, piece)
                    self.assertIsNone(error)
                    self.assertEqual(pixbuf_rows(loaded), expected)

    def test_damaged_and_foreign_data_give_a_gerror(self):
        with open(SAMPLE, "rb") as f:
            data = f.read()
        damaged = path("damaged.vork")
        with open(damaged, "wb") as f:
            f.write(data[:3000] + b"\xff" * 4000)
        check = subprocess.run([TOOL, "info", "--check", damaged], capture_output=True, text=True).stdout
        failed_row = int(re.search(r"invalid mode value in row (\d+) of", check).group(1))
        with self.assertRaises(GLib.Error) as caught:
            GdkPixbuf.Pixbuf.new_from_file(damaged)
        self.assertIn("invalid mode value in row %d of 2339" % failed_row, caught.exception.message)
        self.assertTrue(caught.exception.matches(GdkPixbuf.pixbuf_error_quark(),
                                                 GdkPixbuf.PixbufError.CORRUPT_IMAGE))
        # A viewer fed the file keeps the rows before the damage: those decoded
        # wholly from the bytes before it, as the same bytes cut there give them.
        intact = path("intact.vork")
        with open(intact, "wb") as f:
            f.write(data[:3000])
        check = subprocess.run([TOOL, "info", "--check", intact], capture_output=True, text=True).stdout
        rows_intact = int(re.search(r"(\d+) rows complete", check).group(1))
        self.assertGreater(rows_intact, 100)
        pixbuf, _, error = feed(data[:3000] + b"\xff" * 4000, 4096)
        self.assertIsNotNone(error)
        self.assertIn("invalid mode value", error.message)
        self.assertEqual(pixbuf_rows(pixbuf)[:rows_intact], reference_rows(intact)[:rows_intact])

        foreign = {
            "version2.vork": data[:20] + b"\x02" + data[21:],  # the magic, a version we do not know
            "short.vork": b"NOPE" + data[4:10],                 # shorter than a header, no magic
            "text.vork": b"VORK is the name of this file\n" * 4,
        }
        for name, content in foreign.items():
            with self.subTest(file=name):
                with open(path(name), "wb") as f:
                    f.write(content)
                # Named .vork, the file reaches our loader, which refuses it.
                with self.assertRaises(GLib.Error) as caught:
                    GdkPixbuf.Pixbuf.new_from_file(path(name))
                self.assertIn("not a VORK image", caught.exception.message)
                _, _, error = feed(content, 7, mime_type="image/x-vork")
                self.assertIn("not a VORK image", error.message)
        # The magic, then the file ends: a VORK file cut off in its header.
        with open(path("cut.vork"), "wb") as f:
            f.write(data[:10])
        with self.assertRaises(GLib.Error) as caught:
            GdkPixbuf.Pixbuf.new_from_file(path("cut.vork"))
        self.assertIn("truncated VORK image (truncated): data ends early in the header: 10 of 24 bytes",
                      caught.exception.message)

    def test_one_verdict_per_file_as_the_tool_gives_it(self):
        # The table of files every front end is checked on: the loader names each
        # file's state as `vork check --json` does, on the pixbuf it loads
        # (vork::verdict) or in the GError's text when it loads none.
        with open(SAMPLE, "rb") as f:
            data = f.read()
        header = bytearray(data[:24])

        def sized(width, height):
            h = bytearray(header)
            h[16:20] = struct.pack("<HH", width, height)
            return bytes(h)

        table = {
            "complete.vork": data,
            "cut4.vork": data[:4],
            "cut13.vork": data[:13],
            "cut23.vork": data[:23],
            "cut-data.vork": data[:len(data) // 2],
            "invalid.vork": data[:3000] + b"\xff" * 4000,
            "zero.vork": b"",
            "13x0.vork": sized(13, 0),
            "0x3.vork": sized(0, 3),
            "foreign.vork": b"%PDF-1.4\n" + bytes(40),
            "huge.vork": sized(65535, 65535) + bytes(64),
            "new\nline.vork": data,
        }
        for name, content in table.items():
            with self.subTest(file=name):
                target = path(name)
                with open(target, "wb") as f:
                    f.write(content)
                checked = subprocess.run([TOOL, "check", "--json", "-q", target], capture_output=True,
                                         text=True).stdout.splitlines()[0]
                verdict = json.loads(checked)["verdict"]
                try:
                    pixbuf = GdkPixbuf.Pixbuf.new_from_file(target)
                    self.assertEqual(pixbuf.get_option("vork::verdict"), verdict)
                except GLib.Error as error:
                    if "(%s)" % verdict not in error.message:
                        # A file with no bytes, or one whose bytes name another type
                        # (%PDF), gdk-pixbuf refuses itself before asking any loader.
                        self.assertIn(verdict, ("empty", "not-vork"), error.message)
                        self.assertNotIn("VORK", error.message)
                # Fed by a program that names the type, in pieces, the same.
                pixbuf, _, error = feed(content, 1000, mime_type="image/x-vork")
                if error is not None:
                    self.assertIn("(%s)" % verdict, error.message)
                else:
                    self.assertEqual(pixbuf.get_option("vork::verdict"), verdict)

    def test_a_header_claiming_a_huge_page_is_refused_before_any_pixels(self):
        # 65535 x 65535 from 24 bytes: 12.9 GB of RGB that no data backs.
        header = bytearray(24)
        header[0:4] = b"VORK"
        header[16:18] = struct.pack("<H", 65535)
        header[18:20] = struct.pack("<H", 65535)
        header[20] = 1
        huge = path("huge.vork")
        with open(huge, "wb") as f:
            f.write(bytes(header) + b"\0" * 64)
        with self.assertRaises(GLib.Error) as caught:
            GdkPixbuf.Pixbuf.new_from_file(huge)
        self.assertTrue(caught.exception.matches(GdkPixbuf.pixbuf_error_quark(),
                                                 GdkPixbuf.PixbufError.INSUFFICIENT_MEMORY))
        self.assertIn("65535 x 65535", caught.exception.message)
        _, _, error = feed(bytes(header) + b"\0" * 64, 7)
        self.assertIsNotNone(error)
        self.assertIn("more than the loader's bound", error.message)

    def test_every_pixbuf_carries_its_verdict(self):
        with open(SAMPLE, "rb") as f:
            data = f.read()
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(copy_sample("verdict.vork"))
        self.assertEqual(pixbuf.get_option("vork::verdict"), "complete")
        self.assertEqual(pixbuf.get_option("vork::rows-intact"), "2339")
        # Cut off: loads, and says so, with the rows `vork info --check` counts.
        cut = path("verdict-cut.vork")
        with open(cut, "wb") as f:
            f.write(data[:len(data) // 3])
        check = subprocess.run([TOOL, "info", "--check", cut], capture_output=True, text=True).stdout
        rows_intact = re.search(r"(\d+) rows complete", check).group(1)
        for pixbuf in (GdkPixbuf.Pixbuf.new_from_file(cut), feed(data[:len(data) // 3], 1000)[0],
                       GdkPixbuf.Pixbuf.new_from_file_at_scale(cut, 200, 200, True)):
            self.assertEqual(pixbuf.get_option("vork::verdict"), "truncated")
            self.assertEqual(pixbuf.get_option("vork::rows-intact"), rows_intact)
        # Invalid: a GError, and the loader's pixbuf with the rows before the damage says so.
        pixbuf, _, error = feed(data[:3000] + b"\xff" * 4000, 4096)
        self.assertIsNotNone(error)
        self.assertEqual(pixbuf.get_option("vork::verdict"), "invalid")
        self.assertGreater(int(pixbuf.get_option("vork::rows-intact")), 100)

    def test_a_loader_dropped_unclosed_leaves_no_thread(self):
        with open(SAMPLE, "rb") as f:
            data = f.read()
        # Past the 4096 bytes gdk-pixbuf takes to tell the format, short of the end.
        self.assertGreater(len(data), 6000)
        before = len(os.listdir("/proc/self/task"))
        for _ in range(10):
            loader = GdkPixbuf.PixbufLoader()
            loader.write(data[:6000])
            self.assertIsNotNone(loader.get_pixbuf())
            del loader
        gc.collect()
        self.assertEqual(len(os.listdir("/proc/self/task")), before)

    def test_scaled_loads_scale_the_rows_as_they_decode(self):
        # Shrunk: each pixel the share of white of the page's pixels under it;
        # enlarged: the page's pixel it falls on. Whole and cut-off pages, both orders.
        top_down = encode(self.page, "scale-top-down.vork")
        bottom_up = encode(self.page, "scale-bottom-up.vork", "--bottom-up", "--black-index", "1")
        files = [top_down, bottom_up]
        for number, source in enumerate((top_down, bottom_up)):
            with open(source, "rb") as f:
                data = f.read()
            cut = path("scale-cut-%d.vork" % number)
            with open(cut, "wb") as f:
                f.write(data[:len(data) * 2 // 3])
            files.append(cut)
        for vork_file in files:
            page = numpy.array([list(row) for row in reference_rows(vork_file)], dtype=numpy.int64)
            height, width = page.shape
            for size in ((100, 70), (613, 50), (7, 389), (1226, 389), (900, 1000), (1, 1)):
                with self.subTest(file=os.path.basename(vork_file), size=size):
                    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_scale(vork_file, size[0], size[1], False)
                    self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), size)
                    actual = numpy.array([list(row) for row in pixbuf_rows(pixbuf)], dtype=numpy.int64)
                    self.assertTrue(numpy.array_equal(actual, scaled(page, *size)))

    def test_thumbnails_of_huge_headers_need_the_thumbnails_memory(self):
        # 24 bytes claiming 18000 x 18000 took 948 MB to thumbnail white; the
        # largest header within the pixel limit (65535 x 32767) must fit as well, in
        # an address space of 128 MiB that no page-sized pixbuf fits in.
        for width, height, expected in ((18000, 18000, (256, 256)), (65535, 32767, (256, 128))):
            header = bytearray(24)
            header[0:4] = b"VORK"
            header[16:20] = struct.pack("<HH", width, height)
            header[20] = 1
            header[22] = 2
            huge = path("huge-%dx%d.vork" % (width, height))
            with open(huge, "wb") as f:
                f.write(bytes(header))
            thumbnail = path("huge-%dx%d.png" % (width, height))
            run = subprocess.run(["bash", "-c", 'ulimit -v 131072 && exec gdk-pixbuf-thumbnailer -s 256 "$0" "$1"',
                                  huge, thumbnail], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(thumbnail, "rb") as f:
                head = f.read(24)
            self.assertEqual(struct.unpack(">II", head[16:24]), expected)
            pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_scale(huge, 256, 256, True)
            self.assertEqual(pixbuf.get_option("vork::verdict"), "truncated")
            self.assertEqual(pixbuf.get_option("vork::rows-intact"), "0")
        # Over the pixel limit: refused, at any size.
        header[16:20] = struct.pack("<HH", 65535, 65535)
        with open(path("over-limit.vork"), "wb") as f:
            f.write(bytes(header))
        with self.assertRaises(GLib.Error) as caught:
            GdkPixbuf.Pixbuf.new_from_file_at_scale(path("over-limit.vork"), 256, 256, True)
        self.assertIn("over the pixel limit", caught.exception.message)

    def test_module_exports_only_its_entry_points(self):
        # Anything more (template instances, unique symbols) is shared with every
        # other module in the viewer's process and can keep this one from unloading.
        listing = subprocess.run(["nm", "-D", "--defined-only", MODULE],
                                 check=True, capture_output=True, text=True).stdout
        names = sorted(line.split()[-1] for line in listing.splitlines() if line.strip())
        self.assertEqual(names, ["fill_info", "fill_vtable"])

    def test_thumbnailer_writes_a_png_of_the_page_aspect(self):
        sample = copy_sample("thumbnail.vork")
        thumbnail = path("thumbnail.png")
        subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "256", sample, thumbnail],
                       check=True, capture_output=True)
        with open(thumbnail, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", head[16:24])
        self.assertEqual(height, 256)
        self.assertLessEqual(abs(width - 256 * 1653 / 2339), 1)
        # Kept in the build tree, to be looked at.
        shutil.copy(thumbnail, os.path.join(os.environ["VORK_TEST_DIR"], "sample-thumbnail-256.png"))


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if result.wasSuccessful():
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
