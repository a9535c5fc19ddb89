"""The library's C API from Python through ctypes, as programs in other languages
load it: the shared library alone, its plain structs and integer codes."""
import ctypes
import os

import numpy as np
import pytest

import vork
from conftest import page

LIBRARY = os.environ.get("VORK_SHARED_LIBRARY")
pytestmark = pytest.mark.skipif(not LIBRARY, reason="no shared library was built (VORK_SHARED_LIBRARY)")


class Header(ctypes.Structure):
    _fields_ = [("is_vork", ctypes.c_int), ("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("version", ctypes.c_uint32), ("flags", ctypes.c_uint32), ("variant", ctypes.c_uint32),
                ("image_size", ctypes.c_uint32), ("bottom_up", ctypes.c_int), ("black_index", ctypes.c_int),
                ("escape_width", ctypes.c_uint32), ("pair_flags", ctypes.c_int), ("row_bytes", ctypes.c_uint32)]


class Row(ctypes.Structure):
    _fields_ = [("pixels", ctypes.POINTER(ctypes.c_uint8)), ("row_bytes", ctypes.c_uint32),
                ("y", ctypes.c_uint32), ("stored_index", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("intact", ctypes.c_int)]


RowCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(Row))


class Options(ctypes.Structure):
    _fields_ = [("palette_indices", ctypes.c_int), ("keep_stored_order", ctypes.c_int),
                ("whiten_unrecovered", ctypes.c_int), ("max_memory", ctypes.c_uint64),
                ("max_pixels", ctypes.c_uint64), ("on_row", RowCallback), ("user_data", ctypes.c_void_p)]


class Result(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("verdict", ctypes.c_int), ("header", Header),
                ("rows_decoded", ctypes.c_uint32), ("rows_intact", ctypes.c_uint32),
                ("failed_stored_row", ctypes.c_int32), ("file_size", ctypes.c_uint64),
                ("toolkit_result", ctypes.c_int32)]


@pytest.fixture(scope="module")
def sample_bytes():
    return vork.encode(page(1653, 2339, 5))


@pytest.fixture(scope="module")
def lib():
    c = ctypes.CDLL(LIBRARY)
    c.vork_version.restype = ctypes.c_char_p
    c.vork_verdict_name.restype = ctypes.c_char_p
    c.vork_status_name.restype = ctypes.c_char_p
    c.vork_decoder_message.restype = ctypes.c_char_p
    c.vork_decoder_new.restype = ctypes.c_void_p
    c.vork_decoder_new.argtypes = [ctypes.POINTER(Options)]
    for name in ("vork_decoder_push",):
        getattr(c, name).argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    c.vork_decoder_finish.argtypes = [ctypes.c_void_p]
    c.vork_decoder_result.argtypes = [ctypes.c_void_p, ctypes.POINTER(Result)]
    c.vork_decoder_free.argtypes = [ctypes.c_void_p]
    c.vork_probe.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(Header)]
    c.vork_decode_into.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                                   ctypes.POINTER(Result)]
    return c


def test_probe_and_decode_into_give_what_the_module_gives(lib, sample_bytes):
    assert lib.vork_version().decode() == vork.__version__
    header = Header()
    assert lib.vork_probe(sample_bytes, len(sample_bytes), ctypes.byref(header)) == 0
    assert (header.width, header.height, header.is_vork) == (1653, 2339, 1)
    stride = header.row_bytes + 3  # a stride of the caller's, wider than the row
    pixels = np.full((header.height, stride), 0xA5, np.uint8)
    result = Result()
    status = lib.vork_decode_into(sample_bytes, len(sample_bytes), pixels.ctypes.data, stride,
                                  ctypes.byref(result))
    assert status == 0 and lib.vork_verdict_name(result.verdict) == b"complete"
    expected = vork.decode(sample_bytes, packed=True)["pixels"]
    assert np.array_equal(pixels[:, :header.row_bytes], expected)
    assert (pixels[:, header.row_bytes:] == 0xA5).all()  # the bytes between rows untouched


def test_push_decoder_in_pieces_and_the_verdicts_of_damaged_files(lib, sample_bytes):
    rows = {}

    @RowCallback
    def on_row(_, row):
        r = row.contents
        rows[r.y] = bytes(ctypes.string_at(r.pixels, r.row_bytes))
        return 0  # go on

    options = Options()
    lib.vork_options_init(ctypes.byref(options))
    options.on_row = on_row
    cut = sample_bytes[:len(sample_bytes) // 2]
    decoder = lib.vork_decoder_new(ctypes.byref(options))
    try:
        for at in range(0, len(cut), 997):
            status = lib.vork_decoder_push(decoder, cut[at:at + 997], len(cut[at:at + 997]))
            assert status in (0, 100), lib.vork_status_name(status)
        assert lib.vork_decoder_finish(decoder) == 0
        result = Result()
        lib.vork_decoder_result(decoder, ctypes.byref(result))
        assert lib.vork_verdict_name(result.verdict) == b"truncated"
    finally:
        lib.vork_decoder_free(decoder)
    reference = vork.decode(cut, packed=True)
    assert result.rows_intact == reference["rows_intact"]
    for y in range(result.rows_intact):
        assert rows[y] == reference["pixels"][y].tobytes()
    # A header cut after the magic: the status and the verdict say so.
    result = Result()
    buffer = ctypes.create_string_buffer(16)
    assert lib.vork_decode_into(sample_bytes[:10], 10, buffer, 16, ctypes.byref(result)) == 10
    assert lib.vork_verdict_name(result.verdict) == b"truncated"
