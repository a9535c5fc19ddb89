# The Pillow plugin: Image.open gives mode "1", other formats still open, files
# that only look like VORK are refused as Pillow expects, and save writes VORK.
import io

import numpy as np
import pytest
from PIL import Image, UnidentifiedImageError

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
