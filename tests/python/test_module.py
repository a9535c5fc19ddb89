# The module vork over the C++ library: probe, decode (bool and packed arrays, as
# stored or flipped, from paths and bytes), encode, errors as exceptions, and the
# same pixels as the C++ tool writes (read back with Pillow).
import io
import json
import os
import subprocess
import sys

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


def test_encode_takes_ink_as_bool_and_numbers_as_grey_levels(make_page):
    # bool is ink (True black, as decode gives it); numbers are grey levels, 0 black
    # and anything else white: a 0/255 greyscale image comes out as it looks.
    image = make_page(64, 40, 3)
    paper = ~image
    for array in (image, image.tolist(), np.asfortranarray(image), paper.astype(np.uint8) * 255,
                  paper.astype(np.int32) * 7, paper * 0.5, (paper * 255).astype(np.uint16).tolist()):
        assert np.array_equal(vork.decode(vork.encode(array)).pixels, image)
    nan = paper.astype(float)
    nan[3, 5] = np.nan
    for array, error in ((nan, ValueError), (np.zeros((2, 3, 4)), ValueError),
                         (np.array([["a", "b"]]), TypeError), (np.zeros((2, 2), complex), TypeError)):
        with pytest.raises(error):
            vork.encode(array)


def test_failures_raise_with_the_librarys_message_and_verdict(make_page, tmp_path):
    data = vork.encode(make_page(100, 50, 1))
    no_image = b"VORK" + bytes(12) + bytes([13, 0, 0, 0, 1, 0, 0, 0])
    cases = [  # source, error, code, verdict, message
        (b"NOPE" * 8, vork.NotVorkError, "not-vork", "not-vork", "no VORK magic"),
        (b"NOPE" + data[4:10], vork.NotVorkError, "not-vork", "not-vork", "too short"),
        (b"", vork.NotVorkError, "not-vork", "empty", "holds no byte"),
        (data[:10], vork.TruncatedError, "truncated", "truncated", "ends early in the header: 10 of 24 bytes"),
        (data[:20] + b"\x02" + data[21:], vork.NotVorkError, "not-vork", "not-vork", "unknown version 2"),
        (no_image, vork.InvalidDataError, "invalid-data", "no-image", "empty image (13 x 0)"),
        (b"VORK" + bytes(12) + b"\xff\xff\xff\xff\x01\x00\x02\x00", vork.OverMemoryLimitError,
         "over-memory-limit", "over-memory-limit", "memory limit"),
    ]
    for source, error, code, verdict, message in cases:
        for given in (source, io.BytesIO(source)):
            with pytest.raises(error) as caught:
                vork.decode(given)
            assert (caught.value.code, caught.value.verdict) == (code, verdict), source
            assert message in str(caught.value)
    for error in (vork.NotVorkError, vork.TruncatedError, vork.InvalidDataError, vork.UnreadableError,
                  vork.NoMemoryError, vork.OverMemoryLimitError, vork.UnsupportedError):
        assert issubclass(error, vork.Error) and issubclass(error, ValueError)
    assert issubclass(vork.UnreadableError, OSError) and issubclass(vork.NoMemoryError, MemoryError)
    with pytest.raises(TypeError):
        vork.decode(12)
    with pytest.raises(vork.UnsupportedError) as caught:
        vork.encode(np.zeros((0, 5), bool))
    assert caught.value.code == "unsupported" and caught.value.verdict is None


def test_files_that_cannot_be_opened_raise_what_open_raises(make_page, tmp_path):
    (tmp_path / "empty.vork").write_bytes(b"")
    locked = tmp_path / "locked.vork"
    locked.write_bytes(vork.encode(make_page(10, 10, 1)))
    locked.chmod(0)
    cases = [(tmp_path / "missing.vork", FileNotFoundError), (tmp_path, IsADirectoryError),
             (tmp_path / "empty.vork" / "x", NotADirectoryError)]
    if os.geteuid() != 0:
        cases.append((locked, PermissionError))
    else:  # root opens any file: the locked one is tried as nobody, in a process of its own
        tmp_path.chmod(0o755)
        check = ("import sys\ntry:\n    import vork\nexcept ImportError:\n    sys.exit(9)\n"
                 "try:\n    vork.decode(sys.argv[1])\n"
                 "except PermissionError as error:\n    print(error.filename)")
        done = subprocess.run([sys.executable, "-c", check, str(locked)], user=65534, group=65534,
                              capture_output=True, text=True)
        if done.returncode != 9:  # 9: nobody cannot read the package where it is built
            assert done.stdout == str(locked) + "\n", done.stderr
    for path, error in cases:
        for call in (vork.decode, vork.probe):
            for name in (path, str(path), os.fsencode(path).decode("utf-8", "surrogateescape")):
                with pytest.raises(error) as caught:
                    call(name)
                assert caught.value.filename == os.fspath(name)
    with pytest.raises(vork.NotVorkError) as caught:
        vork.probe(tmp_path / "empty.vork")
    assert caught.value.verdict == "empty"


def test_file_objects_are_read_as_the_decoder_asks(make_page, tmp_path):
    # From the current position, a piece at a time: what follows the image is not
    # read; a read() that fails raises its own exception.
    image = make_page(203, 77, 8)
    data = vork.encode(image)

    class Counting(io.RawIOBase):
        def __init__(self, data):
            self.inner, self.asked = io.BytesIO(data), []

        def readable(self):
            return True

        def readinto(self, buffer):
            self.asked.append(len(buffer))
            return self.inner.readinto(buffer)

    class ReadOnly:  # read() and nothing else
        def __init__(self, data):
            self.read = io.BytesIO(data).read

    source = Counting(b"x" * 10 + data + bytes(10 << 20))
    source.inner.seek(10)
    assert vork.probe(source).width == 203 and source.inner.tell() == 34
    source.inner.seek(10)
    assert np.array_equal(vork.decode(source).pixels, image)
    assert sum(source.asked) < len(data) + (1 << 20) and max(source.asked) < (1 << 20)
    (tmp_path / "page.vork").write_bytes(data)
    with open(tmp_path / "page.vork", "rb") as file, open(tmp_path / "page.vork", "rb", buffering=0) as raw:
        for given in (file, raw, ReadOnly(data), io.BufferedReader(io.BytesIO(data))):
            assert np.array_equal(vork.decode(given, packed=True).pixels,
                                  np.packbits(image, axis=1)), given

    class Failing(io.RawIOBase):
        def readinto(self, buffer):
            raise RuntimeError("the disk is on fire")

    class Confused(io.RawIOBase):
        def readinto(self, buffer):
            return "many"

    with pytest.raises(RuntimeError, match="on fire"):
        vork.decode(Failing())
    with pytest.raises(TypeError, match="count of bytes"):
        vork.decode(Confused())
    with pytest.raises(TypeError):
        vork.decode(io.StringIO("VORK"))


def test_results_are_records_and_mappings(make_page):
    data = vork.encode(make_page(30, 20, 2), bottom_up=True)
    result = vork.decode(data)
    assert (result.width, result.height, result.verdict, result.rows_intact) == (30, 20, "complete", 20)
    assert result["pixels"] is result.pixels and result.header.orientation == "bottom-up"
    plain = result.as_dict()
    assert type(plain) is dict and type(plain["header"]) is dict and plain["header"]["height"] == 20
    assert set(dict(result)) == set(plain) and result == vork.decode(data)
    assert vork.probe(data) == result.header and dict(vork.probe(data)) == plain["header"]
    with pytest.raises(AttributeError):
        result.width = 3
    import pickle
    assert pickle.loads(pickle.dumps(result)) == result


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
def test_rows_not_recovered_are_white_when_asked(make_page, black_index, bottom_up):
    # Rows the data never reached hold palette index 1, black when the palette puts
    # black there: whiten_unrecovered makes them white, as stored rows from
    # rows_intact on, in every layout. By default they are as the C++ library's
    # decode leaves them.
    image = make_page(203, 120, 9)
    data = vork.encode(image, black_index=black_index, bottom_up=bottom_up)
    cut = data[: len(data) // 2]
    for packed in (False, True):
        decoded = vork.decode(cut, packed=packed, whiten_unrecovered=True)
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
    raw = vork.decode(cut)
    assert raw == vork.decode(cut, whiten_unrecovered=False)
    beyond = raw["pixels"][::-1] if bottom_up else raw["pixels"]
    assert beyond[raw["rows_decoded"]:].all() == (black_index == 1)
    stored = vork.decode(cut, palette_index=True, orient=False, whiten_unrecovered=True)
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


def test_the_type_stubs_name_what_the_package_has():
    # The stubs are read by type checkers only: nothing else notices when they drift.
    import ast
    import inspect

    folder = os.path.dirname(vork.__file__)
    assert os.path.exists(os.path.join(folder, "py.typed"))
    with open(os.path.join(folder, "__init__.pyi")) as stubs:
        tree = ast.parse(stubs.read())
    declared = {node.name: node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    declared.update((node.target.id, node) for node in tree.body if isinstance(node, ast.AnnAssign))
    assert set(vork.__all__) <= set(declared), set(vork.__all__) - set(declared)
    for name in vork.__all__:
        node, value = declared[name], getattr(vork, name)
        if isinstance(node, ast.FunctionDef):
            stub = [a.arg for a in node.args.args + node.args.kwonlyargs]
            assert stub == list(inspect.signature(value).parameters), name
        elif isinstance(node, ast.ClassDef):
            bases = {ast.unparse(base).split("[")[0].split(".")[-1] for base in node.bases}
            # A class of the extension derives from pybind11's own base, which no stub names.
            runtime = {b.__name__ for b in value.__bases__} - {"pybind11_object"}
            assert runtime == bases or (runtime == {"_Record"} and bases == {"Mapping"}), name
            fields = {item.target.id for item in node.body if isinstance(item, ast.AnnAssign)}
            if hasattr(value, "__slots__"):
                assert fields == set(value.__slots__), name


def test_a_fifo_is_read_as_its_writer_gives_it(make_page, tmp_path):
    # The check that a path opens must not wait for a writer, nor take the bytes.
    import threading

    image = make_page(90, 60, 14)
    fifo = tmp_path / "page.fifo"
    os.mkfifo(fifo)

    def write():
        with open(fifo, "wb") as writer:
            writer.write(vork.encode(image))

    writer = threading.Thread(target=write)
    writer.start()
    try:
        assert np.array_equal(vork.decode(fifo).pixels, image)
    finally:
        writer.join(timeout=10)


def test_convert_file_refuses_bad_options_and_never_raises_for_a_bad_file(make_page, tmp_path):
    source = tmp_path / "page.vork"
    source.write_bytes(vork.encode(make_page(40, 30, 1)))
    for options in ({"format": "gif"}, {"format": "vork"}, {"dpi": "many"}, {"dpi": 0},
                    {"overwrite": True, "skip_existing": True}):
        with pytest.raises(ValueError):
            vork.convert_file(source, tmp_path / "out.png", **options)
    with pytest.raises(ValueError):
        vork.convert_file(source, tmp_path / "out.unknown")  # no format from the name
    assert not any(p.name.startswith("out") for p in tmp_path.iterdir())
    # An output that cannot be written is a record, as the tool has it: the input
    # judged, exit code 5.
    report = vork.convert_file(source, tmp_path / "missing" / "out.png")
    assert (report.outcome, report.exit_code, report.verdict) == ("failed", 5, "complete")
    assert json.loads(report.line) == report
