# The module vork over the C++ library: probe, decode (bool and packed arrays, as
# stored or flipped, from paths and bytes), encode, errors as exceptions, and the
# same pixels as the C++ tool writes (read back with Pillow).
import os
import subprocess

import numpy as np
import pytest

import vork


@pytest.mark.parametrize("bottom_up", [False, True])
@pytest.mark.parametrize("black_index", [0, 1])
def test_round_trip_through_every_layout(make_page, bottom_up, black_index, tmp_path):
    image = make_page(203, 77, 7)
    data = vork.encode(image, bottom_up=bottom_up, black_index=black_index)
    header = vork.probe(data)
    assert (header["width"], header["height"], header["is_vork"]) == (203, 77, True)
    assert header["orientation"] == ("bottom-up" if bottom_up else "top-down")
    assert header["black_index"] == black_index

    decoded = vork.decode(data)
    assert decoded["end"] == "complete" and not decoded["truncated"]
    assert decoded["pixels"].dtype == np.bool_ and decoded["pixels"].shape == (77, 203)
    assert np.array_equal(decoded["pixels"], image)

    packed = vork.decode(data, packed=True)["pixels"]
    assert packed.dtype == np.uint8 and packed.shape == (77, 26)
    assert np.array_equal(np.unpackbits(packed, axis=1)[:, :203].astype(bool), image)

    stored = vork.decode(data, orient=False, palette_index=True)["pixels"]
    expected = image[::-1] if bottom_up else image
    assert np.array_equal(stored, expected if black_index == 1 else ~expected)

    path = tmp_path / "page.vork"
    path.write_bytes(data)
    for source in (path, str(path), bytearray(data), memoryview(data)):
        assert np.array_equal(vork.decode(source)["pixels"], image)


def test_encode_takes_any_2d_array(make_page):
    image = make_page(64, 40, 3)
    for array in (image, image.astype(np.uint8) * 255, image.astype(np.int32), image.tolist(),
                  np.asfortranarray(image)):
        assert np.array_equal(vork.decode(vork.encode(array))["pixels"], image)
    with pytest.raises(ValueError):
        vork.encode(np.zeros((2, 3, 4)))


def test_failures_raise_with_the_librarys_message(make_page, tmp_path):
    data = vork.encode(make_page(100, 50, 1))
    cases = [
        (b"NOPE" * 8, "not-vork", "no VORK magic"),
        (b"NOPE" + data[4:10], "not-vork", "too short"),
        (data[:10], "truncated", "ends early in the header: 10 of 24 bytes"),
        (data[:20] + b"\x02" + data[21:], "not-vork", "unknown version 2"),
        (str(tmp_path / "missing.vork"), "unreadable", "No such file"),
        (b"VORK" + bytes(12) + b"\xff\xff\xff\xff\x01\x00\x02\x00", "over-memory-limit", "memory limit"),
    ]
    for source, code, message in cases:
        with pytest.raises(vork.Error) as caught:
            vork.decode(source)
        assert caught.value.code == code
        assert message in str(caught.value)
    assert issubclass(vork.Error, ValueError)
    with pytest.raises(TypeError):
        vork.decode(12)
    with pytest.raises(vork.Error) as caught:
        vork.encode(np.zeros((0, 5), bool))
    assert caught.value.code == "unsupported"


def test_cut_off_file_is_truncated_not_an_error(make_page):
    image = make_page(300, 120, 5)
    data = vork.encode(image)
    decoded = vork.decode(data[: len(data) // 2])
    assert decoded["truncated"] and decoded["end"] == "data-ended"
    intact = decoded["rows_intact"]
    assert 0 < intact < 120
    assert np.array_equal(decoded["pixels"][:intact], image[:intact])
    assert not decoded["pixels"][decoded["rows_decoded"]:].any()  # blank: white


@pytest.mark.parametrize("bottom_up", [False, True])
@pytest.mark.parametrize("black_index", [0, 1])
def test_rows_not_recovered_are_white(make_page, black_index, bottom_up):
    # Rows the data never reached hold palette index 1, black when the palette puts
    # black there: unless asked otherwise they come back white, as stored rows
    # from rows_intact on, in every layout.
    image = make_page(203, 120, 9)
    data = vork.encode(image, black_index=black_index, bottom_up=bottom_up)
    cut = data[: len(data) // 2]
    for packed in (False, True):
        decoded = vork.decode(cut, packed=packed)
        pixels = decoded["pixels"]
        if packed:
            pixels = np.unpackbits(pixels, axis=1)[:, :203].astype(bool)
        intact = decoded["rows_intact"]
        assert decoded["truncated"] and 0 < intact <= decoded["rows_decoded"] < 120
        order = slice(None, None, -1) if bottom_up else slice(None)
        assert np.array_equal(pixels[order][:intact], image[order][:intact])
        assert not pixels[order][intact:].any()
        if packed:  # the spare bits of each row's last byte stay 0
            assert not (decoded["pixels"][:, -1] & 0x1F).any()
    raw = vork.decode(cut, whiten_unrecovered=False)
    beyond = raw["pixels"][::-1] if bottom_up else raw["pixels"]
    assert beyond[raw["rows_decoded"]:].all() == (black_index == 1)
    stored = vork.decode(cut, palette_index=True, orient=False)
    white_index = 1 - black_index
    assert (stored["pixels"][stored["rows_intact"]:] == white_index).all()


def test_invalid_data_raises_with_the_rows_recovered(make_invalid):
    with pytest.raises(vork.Error) as caught:
        vork.decode(make_invalid())
    assert caught.value.code == "invalid-data"
    recovered = caught.value.result
    assert recovered["end"] == "invalid-data" and 0 < recovered["rows_intact"] < 40
    assert not recovered["pixels"][recovered["rows_intact"]:].any()
    with pytest.raises(vork.Error) as caught:
        vork.decode(b"NOPE" * 8)
    assert caught.value.result is None


def test_bytes_that_are_not_contiguous_are_refused(make_page):
    # The library reads size bytes from the view's pointer: a strided view would
    # have it read bytes not in the view, a reversed one bytes past the object.
    data = vork.encode(make_page(100, 50, 1))
    doubled = np.frombuffer(bytes(b for b in data for _ in range(2)), dtype=np.uint8)
    views = [memoryview(data)[::2], memoryview(data)[::-1], doubled[::2],
             np.frombuffer(data * 2, dtype=np.uint8).reshape(2, -1)[:, ::2]]
    for view in views:
        for call in (vork.probe, vork.decode):
            with pytest.raises(BufferError, match="C-contiguous"):
                call(view)
    # Contiguous views are read in place, whatever their shape.
    whole = np.frombuffer(data * 2, dtype=np.uint8).reshape(2, -1)
    for view in (memoryview(data)[::1], whole[0], np.frombuffer(data, dtype=np.uint8)):
        assert vork.decode(view)["end"] == "complete"


def test_same_pixels_as_the_cpp_tool(make_page, tmp_path):
    from PIL import Image

    image = make_page(517, 230, 11)
    source = tmp_path / "tool.vork"
    source.write_bytes(vork.encode(image, bottom_up=True))
    pbm = tmp_path / "tool.pbm"
    subprocess.run([os.environ["VORK_TOOL"], "decode", str(source), str(pbm)], check=True)
    by_tool = ~np.asarray(Image.open(pbm))  # Pillow's "1": True is white
    assert np.array_equal(vork.decode(source)["pixels"], by_tool)
