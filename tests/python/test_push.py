# vork.PushDecoder: bytes pushed in pieces of any size give the rows, verdict and
# result decode() gives for the same bytes; misuse raises, never crashes.
import numpy as np
import pytest

import vork


def push_all(data, piece, **options):
    """Every row a PushDecoder makes of data pushed `piece` bytes at a time (as
    stored, packed), and the decoder at its end."""
    decoder = vork.PushDecoder(**options)
    rows = []
    for start in range(0, len(data), piece):
        decoder.push(data[start:start + piece])
        while chunk := decoder.read_rows(max_bytes=3 * 37):
            rows.append(chunk)
    decoder.finish()
    while chunk := decoder.read_rows():
        rows.append(chunk)
    assert decoder.ended
    return b"".join(rows), decoder


def stored_rows(result):
    """The rows decode(packed=True, orient=False) delivered, as the file stores them."""
    return result.pixels[:result.rows_decoded].tobytes()


def files(make_page, make_invalid):
    """(name, bytes) of whole, cut-off and invalid files in both orientations."""
    image = make_page(290, 75, 21)
    out = []
    for bottom_up in (False, True):
        data = vork.encode(image, bottom_up=bottom_up, black_index=int(bottom_up))
        out += [("whole bottom_up=%s" % bottom_up, data),
                ("cut bottom_up=%s" % bottom_up, data[: len(data) * 2 // 3])]
    out.append(("invalid", make_invalid()))
    return out


def test_rows_and_verdict_are_decodes_however_the_bytes_are_split(make_page, make_invalid):
    for name, data in files(make_page, make_invalid):
        try:
            expected = vork.decode(data, packed=True, orient=False)
        except vork.InvalidDataError as error:
            expected = error.result
        for piece in (1, 7, 333, len(data)):
            rows, decoder = push_all(data, piece)
            assert rows == stored_rows(expected), (name, piece)
            assert decoder.rows_read * decoder.row_bytes == len(rows)
            result = decoder.result()
            for field in ("verdict", "rows_intact", "rows_decoded", "failed_stored_row", "end"):
                assert result[field] == expected[field], (name, piece, field)
            assert decoder.header == expected.header.as_dict()
            if expected.verdict == "invalid":
                with pytest.raises(vork.InvalidDataError) as raised:
                    decoder.check()
                assert raised.value.verdict == "invalid"
                assert raised.value.result["rows_intact"] == expected.rows_intact
            else:
                decoder.check()


def test_the_decode_ends_with_the_image_whatever_follows(make_page):
    data = vork.encode(make_page(64, 20, 3))
    decoder = vork.PushDecoder()
    decoder.push(data + bytes(1000))
    while decoder.read_rows():
        pass
    assert decoder.ended and decoder.rows_read == 20
    decoder.push(bytes(10))  # dropped, counted
    assert decoder.result()["verdict"] == "complete"


def test_misuse_raises(make_page):
    decoder = vork.PushDecoder()
    assert decoder.header is None and decoder.read_rows() == b"" and not decoder.ended
    decoder.push(b"VORK")
    decoder.finish()
    with pytest.raises(vork.Error):
        decoder.push(b"more")
    assert decoder.read_rows() == b"" and decoder.ended
    with pytest.raises(vork.TruncatedError):
        decoder.check()
    with pytest.raises(BufferError):
        vork.PushDecoder().push(memoryview(bytes(48))[::2])
    with pytest.raises(TypeError):
        vork.PushDecoder().push("text")
    # Closed early: no more rows, and the verdict says so.
    decoder = vork.PushDecoder()
    decoder.push(vork.encode(make_page(64, 20, 3))[:40])
    decoder.close()
    assert decoder.read_rows() == b"" and decoder.ended
    assert decoder.result()["verdict"] == "cancelled"
