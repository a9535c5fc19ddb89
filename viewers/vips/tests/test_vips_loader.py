"""The libvips loader module through libvips' own tools: vips, vipsheader,
vipsthumbnail and dzsave, with libvips finding the module in the build tree
(VIPSHOME). Pixels are read back with Pillow and compared with `vork decode`.

Run by CTest with the paths in the environment (see viewers/vips/CMakeLists.txt).
"""
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import unittest

from PIL import Image

TOOL = os.environ["VORK_TOOL"]
SAMPLE = os.environ["VORK_SAMPLE"]
MANIFEST = os.environ["VORK_MANIFEST_SCRIPT"]
WORK = os.path.join(os.environ["VORK_TEST_DIR"], "vips-%d" % os.getpid())
# libvips takes its modules from VIPSHOME's tree alone: ours, none of the system's.
VIPS_ENV = dict(os.environ, VIPSHOME=os.environ["VORK_VIPSHOME"])


def path(name):
    return os.path.join(WORK, name)


def write(name, content):
    with open(path(name), "wb") as f:
        f.write(content)
    return path(name)


def vips(*command, check=True):
    run = subprocess.run(list(command), env=VIPS_ENV, capture_output=True, text=True)
    if check and run.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(command), run.returncode, run.stderr))
    return run


def header_field(target, field):
    return vips("vipsheader", "-f", field, target).stdout.strip()


def grey(image_path):
    """An image file as (width, height, bytes), one grey byte a pixel."""
    with Image.open(image_path) as image:
        image = image.convert("L")
        return image.size + (image.tobytes(),)


def reference(vork_file):
    """What `vork decode --partial` makes of the file (0 complete, 7 truncated, 4 invalid)."""
    out = vork_file + ".ref.pbm"
    run = subprocess.run([TOOL, "decode", "--partial", vork_file, out], capture_output=True)
    if run.returncode not in (0, 4, 7):
        raise AssertionError("vork decode %s failed (%d)" % (vork_file, run.returncode))
    return out


def write_pbm(name, width, height, seed):
    """A page-like bilevel image: a frame and lines of text-like strokes."""
    rng = random.Random(seed)
    stride = (width + 7) // 8
    bits = bytearray(stride * height)
    for y in range(height):
        for x in range(width):
            edge = y in (0, height - 1) or x in (0, width - 1)
            if edge or (y % 11 < 7 and 3 <= x < width - 3 and rng.random() < 0.4):
                bits[y * stride + x // 8] |= 0x80 >> (x % 8)
    return write(name, b"P4\n%d %d\n" % (width, height) + bytes(bits))


def encode(pbm, name, *options):
    subprocess.run([TOOL, "encode", *options, pbm, path(name)], check=True, capture_output=True)
    return path(name)


class VipsLoaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        with open(SAMPLE, "rb") as f:
            cls.sample = f.read()
        cls.page = write_pbm("page.pbm", 613, 389, seed=3)

    def assertSamePixels(self, image_path, expected_path):
        self.assertEqual(grey(image_path), grey(expected_path))

    def test_loader_is_registered_for_files_and_sources(self):
        listing = vips("vips", "-l", "foreign").stdout
        self.assertIn("(vorkload)", listing)
        self.assertIn("(vorkload_source)", listing)
        # The module exports its one entry point: anything more is shared with
        # every other library in the process.
        symbols = subprocess.run(["nm", "-D", "--defined-only", os.environ["VORK_VIPS_MODULE"]],
                                 check=True, capture_output=True, text=True).stdout
        self.assertEqual([line.split()[-1] for line in symbols.splitlines() if line.strip()],
                         ["g_module_check_init"])

    def test_copy_matches_vork_decode(self):
        files = [write("sample.vork", self.sample),
                 encode(self.page, "variant0.vork", "--variant", "0"),
                 encode(self.page, "bottom-up.vork", "--variant", "7", "--escape-width", "6",
                        "--black-index", "1", "--bottom-up"),
                 write("no-extension", self.sample)]  # told by its content
        for vork_file in files:
            with self.subTest(file=os.path.basename(vork_file)):
                vips("vips", "copy", vork_file, vork_file + ".png")
                self.assertSamePixels(vork_file + ".png", reference(vork_file))
                self.assertEqual(header_field(vork_file, "vips-loader"), "vorkload")
                self.assertIn("B_W", header_field(vork_file, "interpretation"))
                self.assertEqual(header_field(vork_file, "vork::verdict"), "complete")
                # From a pipe: the source loader, reading once front to back.
                with open(vork_file, "rb") as f:
                    run = subprocess.run(["vips", "copy", "stdin", vork_file + ".stdin.png"], stdin=f,
                                         env=VIPS_ENV, capture_output=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertSamePixels(vork_file + ".stdin.png", vork_file + ".png")

    def test_damaged_pages_keep_their_intact_rows_with_a_warning(self):
        # Stored bottom row first, cut: the rows recovered are the bottom of the page.
        with open(encode(self.page, "bottom-up-whole.vork", "--bottom-up"), "rb") as f:
            bottom_up = f.read()[:1500]
        bottom_up_check = subprocess.run([TOOL, "info", "--check", "--json", write("cut.vork", bottom_up)],
                                         capture_output=True, text=True)
        bottom_up_intact = str(json.loads(bottom_up_check.stdout)["check"]["rows_intact"])
        cases = [
            ("truncated.vork", self.sample[:3000], "truncated", "555", 2339, "truncated"),
            ("invalid.vork", self.sample[:3000] + b"\xff" * 4000, "invalid", "560", 2339, "error"),
            ("truncated-bottom-up.vork", bottom_up, "truncated", bottom_up_intact, 389, "truncated"),
        ]
        self.assertGreater(int(bottom_up_intact), 0)
        for name, content, verdict, intact, height, fail_on in cases:
            with self.subTest(file=name):
                damaged = write(name, content)
                run = vips("vips", "copy", damaged, damaged + ".png")
                self.assertIn("(%s; %s of %d rows intact)" % (verdict, intact, height), run.stderr)
                self.assertSamePixels(damaged + ".png", reference(damaged))
                self.assertEqual(header_field(damaged, "vork::verdict"), verdict)
                self.assertEqual(header_field(damaged, "vork::rows-intact"), intact)
                # Where the damage is, in the tool's words.
                message = header_field(damaged, "vork::message")
                check = subprocess.run([TOOL, "info", "--check", "--json", damaged], capture_output=True, text=True)
                self.assertEqual(message, json.loads(check.stdout)["check"]["detail"])
                self.assertIn(message, run.stderr)
                # libvips' fail_on stops at the damage as it does for its own formats.
                strict = vips("vips", "copy", "%s[fail_on=%s]" % (damaged, fail_on), damaged + ".strict.png",
                              check=False)
                self.assertNotEqual(strict.returncode, 0)
                self.assertIn("rows intact", strict.stderr)
                self.assertFalse(os.path.exists(damaged + ".strict.png"))

    def test_pages_with_nothing_to_show_are_refused(self):
        huge = bytearray(self.sample[:24])
        huge[16:20] = struct.pack("<HH", 65535, 65535)
        cases = [
            ("header-only.vork", self.sample[:24], "truncated, no row to show"),
            ("invalid-first-row.vork", self.sample[:24] + b"\xff" * 64, "invalid, no row to show"),
            # Over the library's pixel limit: refused before any row, bottom-up or not.
            ("huge-bottom-up.vork", bytes(huge[:21]) + b"\x20" + bytes(huge[22:]) + b"\0" * 64,
             "over the pixel limit"),
            ("version2.vork", self.sample[:20] + b"\x02" + self.sample[21:], "not a known file format"),
            ("text.vork", b"VORK is the name of this file\n" * 4, "not a known file format"),
        ]
        for name, content, message in cases:
            with self.subTest(file=name):
                target = write(name, content)
                run = vips("vips", "copy", target, target + ".png", check=False)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, run.stderr)
                self.assertFalse(os.path.exists(target + ".png"))

    def test_the_largest_header_thumbnails_within_a_few_rows_of_memory(self):
        # 65535 x 32767 from 88 bytes, the largest page the library's pixel limit
        # lets through: its 64 rows of zero bits decode, then the data goes
        # invalid; the page loads with them and the rest white. Held whole it
        # would be 2.1 GB (268 MB at 1 bit per pixel); streamed, the thumbnail
        # stays under a bound of 400 MB of address space, libvips and its
        # libraries included.
        header = bytearray(self.sample[:24])
        header[16:20] = struct.pack("<HH", 65535, 32767)
        huge = write("largest-header.vork", bytes(header) + b"\0" * 64)
        thumbnail = path("largest-header-thumbnail.png")
        run = subprocess.run(["bash", "-c", 'ulimit -v 400000 && exec vipsthumbnail "$0" -s 256 -o "$1"',
                              huge, thumbnail], capture_output=True, text=True,
                             env=dict(VIPS_ENV, VIPS_CONCURRENCY="1", MALLOC_ARENA_MAX="1"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("(invalid; 64 of 32767 rows intact)", run.stderr)
        self.assertEqual(grey(thumbnail)[:2], (256, 128))

    def test_thumbnail_is_the_page_scaled(self):
        sample = write("thumb.vork", self.sample)
        png = reference(sample) + ".png"
        subprocess.run([TOOL, "decode", "--format", "png", sample, png], check=True, capture_output=True)
        vips("vipsthumbnail", sample, "-s", "256", "-o", path("thumb-of-vork.png"))
        vips("vipsthumbnail", png, "-s", "256", "-o", path("thumb-of-png.png"))
        width, height, pixels = grey(path("thumb-of-vork.png"))
        self.assertEqual((width, height), (181, 256))
        # The same pixels as libvips' thumbnail of `vork decode`'s PNG of the page.
        self.assertEqual((width, height, pixels), grey(path("thumb-of-png.png")))

    def test_dzsave_iiif3_tiles_and_the_manifest(self):
        tiles = path("iiif")
        os.makedirs(tiles)
        sample = write("sample-page.vork", self.sample)
        cut = write("cut-page.vork", self.sample[:3000])
        base = "https://archive.example/iiif"
        for page in (sample, cut):
            name = os.path.splitext(os.path.basename(page))[0]
            vips("vips", "dzsave", page, os.path.join(tiles, name), "--layout", "iiif3", "--suffix", ".png",
                 "--id", base)
        with open(os.path.join(tiles, "sample-page", "info.json")) as f:
            info = json.load(f)
        self.assertEqual((info["width"], info["height"], info["id"]), (1653, 2339, base + "/sample-page"))
        # Full-resolution tiles hold the page's own pixels.
        with Image.open(reference(sample)) as page:
            page = page.convert("L")
            for region in ("0,0,512,512", "1536,2048,117,291"):
                x, y, w, h = map(int, region.split(","))
                tile = os.path.join(tiles, "sample-page", region, "%d,%d" % (w, h), "0", "default.png")
                with self.subTest(tile=region):
                    self.assertEqual(grey(tile), (w, h, page.crop((x, y, x + w, y + h)).tobytes()))

        run = subprocess.run([sys.executable, MANIFEST, tiles, base, "--label", "Box 12"],
                             check=True, capture_output=True, text=True)
        manifest = json.loads(run.stdout)
        self.assertEqual(manifest["type"], "Manifest")
        self.assertEqual(manifest["id"], base + "/manifest.json")
        canvases = manifest["items"]
        self.assertEqual([c["label"]["none"][0] for c in canvases], ["cut-page", "sample-page"])
        for canvas in canvases:
            body = canvas["items"][0]["items"][0]["body"]
            self.assertEqual((canvas["width"], canvas["height"]), (1653, 2339))
            self.assertEqual(body["service"][0]["id"], base + "/" + canvas["label"]["none"][0])
            # The painted image is a tile that exists, of the whole page.
            local = os.path.join(tiles, body["id"][len(base) + 1:])
            self.assertEqual(grey(local)[:2], (body["width"], body["height"]))
        # The damaged page says so to whoever looks at the manifest.
        self.assertIn("damaged page (truncated): 555 rows of 2339", json.dumps(canvases[0]["metadata"]))
        self.assertNotIn("metadata", canvases[1])


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if result.wasSuccessful():
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
