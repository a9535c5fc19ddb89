# The Pillow plugin: Image.open gives mode "1", other formats still open, files
# that only look like VORK are refused as Pillow expects, damaged files load as
# Pillow's own formats do (OSError unless LOAD_TRUNCATED_IMAGES), and save writes VORK.
import io

import numpy as np
import pytest
from PIL import Image, ImageFile, UnidentifiedImageError

import vork
import vork.pillow  # noqa: F401  (registers the format)


def test_open_and_save(make_page, tmp_path):
    image = make_page(333, 101, 2)
    path = tmp_path / "page.vork"
    path.write_bytes(vork.encode(image, bottom_up=True, black_index=1))
    with Image.open(path) as opened:
        assert opened.format == "VORK" and opened.mode == "1" and opened.size == (333, 101)
        assert np.array_equal(~np.asarray(opened), image)
        again = tmp_path / "again.vork"
        opened.save(again)  # by extension
    assert np.array_equal(vork.decode(again)["pixels"], image)
    out = io.BytesIO()
    Image.fromarray(~image).convert("L").save(out, format="VORK")
    assert np.array_equal(vork.decode(out.getvalue())["pixels"], image)


class CountingFile(io.BytesIO):
    """A file object that counts the bytes read from it."""
    def __init__(self, data):
        super().__init__(data)
        self.bytes_read = 0

    def read(self, size=-1):
        data = super().read(size)
        self.bytes_read += len(data)
        return data

    def readinto(self, buffer):
        count = super().readinto(buffer)
        self.bytes_read += count
        return count


def test_load_reads_only_what_the_decoder_asks_for(make_page):
    # A page followed by 32 MiB of something else: load() reads the page, and
    # about a buffer's worth beyond it, never the whole file.
    image = make_page(640, 480, 12)
    data = vork.encode(image)
    file = CountingFile(data + bytes(32 << 20))
    with Image.open(file) as opened:
        opened.load()
        assert np.array_equal(~np.asarray(opened), image)
        assert opened.info["vork_status"] == "complete"
    assert file.bytes_read < len(data) + (1 << 20), file.bytes_read


def check_json(path):
    """The line `vork check --json` writes for one file."""
    import json
    import os
    import subprocess

    done = subprocess.run([os.environ["VORK_TOOL"], "check", "--json", str(path)],
                          capture_output=True, text=True)
    return json.loads(done.stdout.splitlines()[0])


def test_a_damaged_page_is_told_in_the_words_of_vork_check(make_page, make_invalid, tmp_path,
                                                           load_truncated):
    # The same words as the tool's detail: the OSError's message and .detail, and
    # im.info["vork_detail"] with the rows loaded; cut in a row (partly decoded
    # rows), bottom-up (rows counted as stored) and invalid data.
    image = make_page(250, 90, 7)
    files = []
    for name, bottom_up, keep in (("cut-top-down", False, 0.5), ("cut-bottom-up", True, 0.4),
                                  ("cut-after-header", False, 0.0)):
        data = vork.encode(image, bottom_up=bottom_up)
        path = tmp_path / ("words-%s.vork" % name)
        path.write_bytes(data[: 24 + int((len(data) - 24) * keep) + 1])
        files.append(path)
    invalid = tmp_path / "words-invalid.vork"
    invalid.write_bytes(make_invalid())
    files.append(invalid)
    for path in files:
        told = check_json(path)
        assert told["verdict"] in ("truncated", "invalid") and told["detail"], told
        with Image.open(path) as opened:
            opened.load()
            assert opened.info["vork_status"] == told["verdict"]
            assert opened.info["vork_detail"] == told["detail"], path
            if told["verdict"] == "truncated":  # white where a whole-image decode whitens
                whitened = vork.decode(path, whiten_unrecovered=True).pixels
                assert np.array_equal(~np.asarray(opened), whitened), path
        ImageFile.LOAD_TRUNCATED_IMAGES = False
        with Image.open(path) as opened:
            with pytest.raises(OSError) as raised:
                opened.load()
            assert raised.value.detail == told["detail"] and told["detail"] in str(raised.value)
        ImageFile.LOAD_TRUNCATED_IMAGES = True


def test_parser_feeds_the_decoder_and_rows_come_as_the_bytes_do(make_page, make_invalid,
                                                                 load_truncated):
    # ImageFile.Parser, fed in pieces: the same image as Image.open, the rows of the
    # bytes fed so far already in place, and a damaged file's verdict.
    image = make_page(300, 200, 14)
    for bottom_up in (False, True):
        data = vork.encode(image, bottom_up=bottom_up)
        parser = ImageFile.Parser()
        half = len(data) // 2
        for start in range(0, half, 100):
            parser.feed(data[start:min(start + 100, half)])
        if not bottom_up:
            # The first half of this top-down file holds its top 38 rows.
            top = ~np.asarray(parser.image)[:30]
            assert np.array_equal(top, image[:30])
        parser.feed(data[half:])
        with parser.close() as opened:
            assert np.array_equal(~np.asarray(opened), image), bottom_up
            assert opened.info["vork_status"] == "complete"
    parser = ImageFile.Parser()
    parser.feed(make_invalid())
    with parser.close() as opened:
        assert opened.info["vork_status"] == "invalid"
        assert not (~np.asarray(opened))[opened.info["vork_rows_intact"]:].any()


def test_a_file_that_changed_since_it_was_opened_is_refused(make_page):
    # Rows of another size would land in the wrong places: no image, an error.
    file = io.BytesIO(vork.encode(make_page(80, 40, 15)))
    with Image.open(file) as opened:
        file.seek(0)
        file.write(vork.encode(make_page(120, 40, 16)))
        with pytest.raises(OSError, match="changed since it was opened"):
            opened.load()


def test_save_takes_the_encoders_options(make_page):
    image = make_page(120, 64, 13)
    cases = [({}, (2, 3, 0, "top-down")),
             ({"escape_width": 6, "variant": 0, "black_index": 1, "bottom_up": True},
              (0, 6, 1, "bottom-up")),
             ({"variant": 1}, (1, 3, 0, "top-down"))]
    for options, (variant, escape_width, black_index, orientation) in cases:
        out = io.BytesIO()
        Image.fromarray(~image).save(out, format="VORK", **options)
        header = vork.probe(out.getvalue())
        assert (header.variant, header.escape_width, header.black_index,
                header.orientation) == (variant, escape_width, black_index, orientation), options
        assert np.array_equal(vork.decode(out.getvalue()).pixels, image)
    with pytest.raises(vork.Error):
        Image.fromarray(~image).save(io.BytesIO(), format="VORK", escape_width=5)


def test_other_formats_are_left_to_pillow(make_page, tmp_path):
    image = make_page(40, 30, 4)
    png = tmp_path / "page.png"
    Image.fromarray(~image).save(png)
    with Image.open(png) as opened:
        assert opened.format == "PNG"
    # The magic but another version: refused by the plugin, and by every other one.
    data = bytearray(vork.encode(image))
    data[20] = 2
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(bytes(data)))
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(b"VORK" + bytes(5)))


def damaged_files(make_page, make_invalid, tmp_path):
    """(path, verdict, image or None) for a cut-off file in each palette and an invalid one."""
    image = make_page(250, 90, 6)
    files = []
    for black_index in (0, 1):
        data = vork.encode(image, black_index=black_index)
        path = tmp_path / ("cut-black%d.vork" % black_index)
        path.write_bytes(data[: len(data) // 2])
        files.append((path, "truncated", image))
    path = tmp_path / "invalid.vork"
    path.write_bytes(make_invalid())
    files.append((path, "invalid", None))
    return files


def test_damaged_files_raise_oserror(make_page, make_invalid, tmp_path):
    assert not ImageFile.LOAD_TRUNCATED_IMAGES
    for path, verdict, _ in damaged_files(make_page, make_invalid, tmp_path):
        with Image.open(path) as opened:
            expected = "image file is truncated" if verdict == "truncated" else "broken VORK data"
            with pytest.raises(OSError, match=expected):
                opened.load()


def test_load_truncated_images_keeps_the_rows_recovered(make_page, make_invalid, tmp_path,
                                                          load_truncated):
    for path, verdict, image in damaged_files(make_page, make_invalid, tmp_path):
        with Image.open(path) as opened:
            black = ~np.asarray(opened)  # Pillow's "1": True is white
            assert opened.info["vork_status"] == verdict
            intact = opened.info["vork_rows_intact"]
            assert 0 < intact < opened.size[1]
            if image is not None:
                assert np.array_equal(black[:intact], image[:intact])
            assert not black[intact:].any(), path  # white paper, whatever the palette
    good = tmp_path / "good.vork"
    good.write_bytes(vork.encode(make_page(40, 30, 4)))
    with Image.open(good) as opened:
        opened.load()
        assert opened.info["vork_status"] == "complete"
