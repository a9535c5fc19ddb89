"""A real Qt 5 image viewer of Debian's (Phototonic) shows the sample through our
plugin, under Xvfb; its screenshot is kept in the build tree. Without the plugin
the same viewer shows no page, which is what the test would see if the plugin
were not found or not read.

Run by CTest with the paths in the environment (see viewers/qt/CMakeLists.txt).
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

from PIL import Image, ImageChops, ImageStat

TOOL = os.environ["VORK_TOOL"]
SAMPLE = os.environ["VORK_SAMPLE"]
PLUGINS = os.environ["VORK_QT_PLUGIN_PATH"]
SCREENSHOTS = os.environ["VORK_SCREENSHOT_DIR"]
WORK = os.path.join(os.environ["VORK_TEST_DIR"], "viewer-%d" % os.getpid())


class Display:
    """An Xvfb server of this test's own, on the first free display number."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            self.name = ":" + pipe.readline().strip()
        return self

    def __exit__(self, *_):
        self.server.terminate()
        self.server.wait(10)


def screenshot_of(env, target):
    """The whole screen, saved as PNG at target; returned as a grey image."""
    xwd = subprocess.run(["xwd", "-root", "-silent"], env=env, check=True, capture_output=True).stdout
    pnm = subprocess.run(["xwdtopnm"], input=xwd, check=True, capture_output=True).stdout
    with open(target + ".ppm", "wb") as f:
        f.write(pnm)
    with Image.open(target + ".ppm") as image:
        image.save(target)
    os.remove(target + ".ppm")
    with Image.open(target) as image:
        return image.convert("L")


def page_box(screen):
    """The bounding box of the white pixels: the page, as the viewer draws it."""
    return screen.point(lambda v: 255 if v == 255 else 0).getbbox()


def shows_a_page(screen):
    box = page_box(screen)
    return box is not None and box[3] - box[1] > 300


def show(display, image_file, with_plugin, screenshot, patience):
    """Opens the file in the viewer and takes screenshots until it shows a page
    or `patience` seconds have passed; returns the last one as a grey image."""
    home = os.path.join(WORK, "home-%s" % ("plugin" if with_plugin else "none"))
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, DISPLAY=display.name, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_RUNTIME_DIR=home, QT_QPA_PLATFORM="xcb")
    env.pop("QT_PLUGIN_PATH", None)
    if with_plugin:
        env["QT_PLUGIN_PATH"] = PLUGINS
    viewer = subprocess.Popen(["phototonic", image_file], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        title = os.path.basename(image_file)
        found = subprocess.run(["timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--name", title],
                               env=env, capture_output=True, text=True)
        if found.returncode != 0:
            raise AssertionError("no viewer window named %s appeared" % title)
        deadline = time.monotonic() + patience
        while True:
            screen = screenshot_of(env, screenshot)
            if shows_a_page(screen) or time.monotonic() > deadline:
                # Drawn once: one more moment for the last paint to land.
                if shows_a_page(screen):
                    time.sleep(0.5)
                    screen = screenshot_of(env, screenshot)
                return screen
            time.sleep(0.25)
    finally:
        viewer.terminate()
        viewer.wait(10)


class ViewerTest(unittest.TestCase):
    def test_phototonic_shows_the_sample(self):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        os.makedirs(SCREENSHOTS, exist_ok=True)
        sample = os.path.join(WORK, "sample.vork")
        shutil.copy(SAMPLE, sample)
        reference = os.path.join(WORK, "sample.png")
        subprocess.run([TOOL, "decode", sample, reference], check=True, capture_output=True)
        with Display() as display:
            shown = show(display, sample, True, os.path.join(SCREENSHOTS, "phototonic-sample.png"), patience=30)
            # Without our plugin: as long as the page took to come with it, and more.
            without = show(display, sample, False, os.path.join(WORK, "phototonic-without-plugin.png"), patience=3)

        self.assertTrue(shows_a_page(shown), "no page on the screen")
        box = page_box(shown)
        left, top, right, bottom = box
        width, height = right - left, bottom - top
        self.assertGreater(height, 300)
        self.assertAlmostEqual(width / height, 1653 / 2339, delta=0.01)
        # What the viewer drew, against `vork decode` scaled to the same box: the
        # viewer's own scaling differs in detail, not in where the ink is.
        with Image.open(reference) as page:
            expected = page.convert("L").resize((width, height), Image.BOX)
        drawn = shown.crop(box)
        coarse = (width // 8, height // 8)
        difference = ImageChops.difference(drawn.resize(coarse, Image.BOX), expected.resize(coarse, Image.BOX))
        self.assertLess(ImageStat.Stat(difference).mean[0], 8)
        # Without our plugin the viewer has no page to show.
        self.assertFalse(shows_a_page(without), "a page shown without the plugin")


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if result.wasSuccessful():
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
