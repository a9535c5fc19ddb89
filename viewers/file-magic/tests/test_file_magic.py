"""file(1) with our magic entry: what it says of VORK pages and of look-alikes.

Run by CTest with the paths in the environment (see viewers/file-magic/CMakeLists.txt).
"""
import os
import shutil
import subprocess
import sys
import unittest

TOOL = os.environ["VORK_TOOL"]
MAGIC = os.environ["VORK_MAGIC"]
SAMPLE = os.environ["VORK_SAMPLE"]
WORK = os.path.join(os.environ["VORK_TEST_DIR"], "magic-%d" % os.getpid())
SYSTEM_MAGIC = "/usr/share/misc/magic"


def path(name):
    return os.path.join(WORK, name)


def write(name, content):
    with open(path(name), "wb") as f:
        f.write(content)
    return path(name)


def file_says(target, *options, magic=MAGIC):
    return subprocess.run(["file", "-b", *options, "-m", magic, target],
                          check=True, capture_output=True, text=True).stdout.strip()


class MagicTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        with open(SAMPLE, "rb") as f:
            cls.sample = f.read()
        # A 13 x 5 page stored bottom row first, from our encoder.
        pbm = write("page.pbm", b"P4\n13 5\n" + bytes([0xF0, 0x08]) * 5)
        cls.bottom_up = path("bottom-up.vork")
        subprocess.run([TOOL, "encode", "--bottom-up", pbm, cls.bottom_up], check=True, capture_output=True)

    def test_vork_pages_name_size_version_and_orientation(self):
        cases = [
            (SAMPLE, "VORK bilevel image, 1653 x 2339, version 1, top-down"),
            (self.bottom_up, "VORK bilevel image, 13 x 5, version 1, bottom-up"),
            # Only the header counts: a page cut after it is still named.
            (write("cut.vork", self.sample[:24]), "VORK bilevel image, 1653 x 2339, version 1, top-down"),
        ]
        for target, expected in cases:
            with self.subTest(file=os.path.basename(target)):
                self.assertEqual(file_says(target), expected)
                self.assertEqual(file_says(target, "--mime-type"), "image/x-vork")
                self.assertEqual(file_says(target, "--extension"), "vork")

    def test_look_alikes_are_not_vork_images(self):
        look_alikes = {
            "version2.vork": self.sample[:20] + b"\x02" + self.sample[21:],  # a version no reader opens
            "short.vork": self.sample[:10],                                   # the magic, no header
            "text.vork": b"VORK is the name of this file\n" * 4,
        }
        for name, content in look_alikes.items():
            with self.subTest(file=name):
                said = file_says(write(name, content))
                self.assertNotIn("VORK bilevel", said)
                self.assertNotEqual(file_says(path(name), "--mime-type"), "image/x-vork")

    def test_install_adds_the_entry_to_the_local_magic_once(self):
        prefix = path("prefix")
        local = os.path.join(prefix, "etc", "magic")
        os.makedirs(os.path.dirname(local))
        with open(local, "w") as f:
            f.write("# Local data\n0\tstring\tLOCALTEST\tthe administrator's own entry\n")
        for _ in range(2):  # a second install replaces the first one's entry
            subprocess.run(["cmake", "--install", os.environ["VORK_BUILD_DIR"], "--component", "file-magic",
                            "--prefix", prefix], check=True, capture_output=True)
        with open(local) as f:
            text = f.read()
        self.assertEqual(text.count("\tVORK bilevel image\n"), 1)
        self.assertIn("LOCALTEST", text)
        # As file(1) reads them: the local additions first, then the system's database.
        both = local + ":" + SYSTEM_MAGIC
        self.assertEqual(file_says(SAMPLE, magic=both), "VORK bilevel image, 1653 x 2339, version 1, top-down")
        self.assertEqual(file_says(write("local.txt", b"LOCALTEST\n"), magic=both), "the administrator's own entry")
        self.assertEqual(file_says(path("page.pbm"), magic=both).split(",")[0], "Netpbm image data")
        with open(os.path.join(prefix, "share", "vork", "magic", "vork"), "rb") as f, open(MAGIC, "rb") as g:
            self.assertEqual(f.read(), g.read())


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if result.wasSuccessful():
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
