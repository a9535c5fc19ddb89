"""The VORK format for Pillow: importing this module registers it.

    import vork.pillow
    from PIL import Image
    Image.open("page.vork")                 # mode "1"
    image.save("page.vork", format="VORK")  # or any name ending .vork
    image.save("page.vork", escape_width=6, variant=0, black_index=1, bottom_up=True)

load() decodes through the library's push decoder, reading the file object a
piece at a time and placing the rows in the image as they come; it stops at the
end of the image, so a file of any size costs its image, never its size.
ImageFile.Parser feeds the same decoder with the pieces it is given. save()
takes the encoder's options (vork.encode's keywords).

Files that are not VORK are left to Pillow's other formats: the accept test looks
for the magic, and _open raises SyntaxError for a header the probe finds is not
VORK. A VORK file that cannot be opened, its header cut off (truncated) or
giving no image (no-image), raises VorkOpenError, an UnidentifiedImageError whose
.verdict names the file's state, as every error of load() has it too.

A damaged file follows Pillow's convention: load() raises OSError ("image file is
truncated ..." for data that ends early, "broken VORK data ..." for invalid data)
unless ImageFile.LOAD_TRUNCATED_IMAGES is set; with it the rows recovered are
loaded, the rest white, and im.info["vork_status"] holds the file's verdict,
"truncated" or "invalid" ("complete" for a whole file; the names of
vork.DecodeResult.verdict), im.info["vork_rows_intact"] how many rows (as stored)
came whole from the data. What is wrong with a damaged file is told in the words
`vork check` gives as its detail ("data ends early in row 45 of 90: 45 rows
complete, ..."): the OSError's .detail, or im.info["vork_detail"] when loaded.
"""
from PIL import Image, ImageFile, UnidentifiedImageError

from . import Error, InvalidDataError, PushDecoder, encode, probe
from ._vork import truncation_text, unrecovered_rows

FORMAT = "VORK"


class VorkOpenError(UnidentifiedImageError):
    """A VORK file Pillow cannot open: .verdict is "truncated" (the header is cut
    off) or "no-image" (a side of 0), the names every VORK front end uses."""

    def __init__(self, message, verdict):
        super().__init__(message)
        self.verdict = verdict


def _load_error(message, verdict, detail=None):
    """What load() raises: an OSError, with the file's verdict in .verdict and
    what is wrong with it, as `vork check` words it, in .detail."""
    error = OSError(message)
    error.verdict = verdict
    error.detail = detail if detail is not None else message
    return error


def _accept(prefix):
    # Pillow hands the first 16 bytes; the version byte (21st) is checked in _open.
    return prefix[:4] == b"VORK"


class VorkImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "VORK bilevel image"

    def _open(self):
        try:
            info = probe(self.fp.read(24))
        except Error as error:
            if error.verdict != "truncated":
                raise SyntaxError("cannot open as VORK: %s (%s)" % (error, error.verdict)) from None
            # Pillow's other formats are not asked: the magic is VORK's.
            raise VorkOpenError("cannot open as VORK: %s (%s)" % (error, error.verdict),
                                error.verdict) from None
        if not info.is_vork:
            raise SyntaxError("not a VORK file: %s (not-vork)" % info.refusal)
        if info.width == 0 or info.height == 0:
            raise VorkOpenError("a VORK header without an image (no-image)", "no-image")
        self._size = (info.width, info.height)
        self.mode = "1"
        self.info["vork"] = info.as_dict()
        # The decoder is handed the info dict: only it learns whether the data is whole.
        self.tile = [("vork", (0, 0) + self.size, 0, (self.info,))]


# Bytes read from the file a piece at a time: the push decoder takes them as they
# come and stops reading at the end of the image, whatever follows it.
_READ_SIZE = 64 << 10


class VorkDecoder(ImageFile.PyDecoder):
    """The library's push decoder, fed as Pillow hands the bytes: by Image.load
    (the decoder reads the file itself, a piece at a time, until the image ends)
    or by ImageFile.Parser (decode() with each piece; b"" at close() ends the
    input). Rows go into the image as they come."""

    _pulls_fd = True

    def init(self, args):
        self.args = args
        self._decoder = PushDecoder()
        self._rows = None  # Pillow's raw decoder that places rows in the image

    def decode(self, buffer):
        if self.fd is not None:
            while not self._take(self.fd.read(_READ_SIZE)):
                pass
            return -1, 0
        return (-1, 0) if self._take(buffer) else (len(buffer), 0)

    def cleanup(self):
        self._decoder.close()

    def _take(self, data):
        """Pushes data (b"": the input's end) and places the rows it makes; True
        once the decode has ended and the image is done."""
        decoder = self._decoder
        if data:
            decoder.push(data)
        else:
            decoder.finish()
        while True:
            rows = decoder.read_rows()
            if not rows:
                break
            self._place(rows)
        if not decoder.ended:
            return False
        self._end()
        return True

    def _place(self, rows):
        if self._rows is None:
            header = self._decoder.header
            if (header["width"], header["height"]) != (self.state.xsize, self.state.ysize):
                raise _load_error("the VORK file changed since it was opened: %d x %d, not %d x %d"
                                  % (header["width"], header["height"], self.state.xsize,
                                     self.state.ysize), "invalid")
            # Packed rows with 1 for black: Pillow's raw mode "1;I", in the order
            # the file stores them (ystep -1: a bottom-up file's bottom row first).
            ystep = -1 if header["orientation"] == "bottom-up" else 1
            self._rows = Image._getdecoder(self.mode, "raw", ("1;I", 0, ystep))
            self._rows.setimage(self.im, self.state.extents())
        self._rows.decode(rows)

    def _end(self):
        decoder = self._decoder
        detail = None
        try:
            decoder.check()
        except InvalidDataError as error:
            if error.result is None:  # the header gives no image
                raise _load_error("cannot read the VORK data: %s (%s)" % (error, error.verdict),
                                  error.verdict, str(error)) from None
            if not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise _load_error("broken VORK data: %s (ImageFile.LOAD_TRUNCATED_IMAGES loads "
                                  "the rows before it)" % error, error.verdict, str(error)) from None
            detail = str(error)
        except Error as error:
            raise _load_error("cannot read the VORK data: %s (%s)" % (error, error.verdict),
                              error.verdict, str(error)) from None
        result = decoder.result()
        if result["verdict"] == "truncated":
            detail = truncation_text(result)
            if not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise _load_error("image file is truncated (%s; ImageFile.LOAD_TRUNCATED_IMAGES "
                                  "loads the rows recovered)" % detail, result["verdict"], detail)
        self._whiten_unrecovered(result)
        info = self.args[0] if self.args else {}
        info["vork_status"] = result["verdict"]
        info["vork_rows_intact"] = result["rows_intact"]
        if detail is not None:
            info["vork_detail"] = detail

    def _whiten_unrecovered(self, result):
        """The rows the library's rule says a damaged page shows white (those not
        decoded wholly from the data), in the image as placed: display order."""
        width, height = self.state.xsize, self.state.ysize
        # Pillow's image starts black: the rows the data never reached are painted too.
        top, lost = unrecovered_rows(result, height)
        if lost == 0:
            return
        x, y = self.state.xoff, self.state.yoff + top
        white = Image._getdecoder(self.mode, "raw", ("1;I", 0, 1))
        white.setimage(self.im, (x, y, x + width, y + lost))
        row_bytes = (width + 7) // 8
        rows_at_once = max(1, (1 << 20) // row_bytes)
        for start in range(0, lost, rows_at_once):
            white.decode(bytes(row_bytes * min(rows_at_once, lost - start)))


# The encoder's options, as save() takes them: image.save(f, "VORK", escape_width=6).
_SAVE_OPTIONS = ("variant", "black_index", "bottom_up", "escape_width")


def _save(im, fp, filename):
    import numpy

    options = {name: im.encoderinfo[name] for name in _SAVE_OPTIONS if name in im.encoderinfo}
    if im.mode != "1":
        im = im.convert("1")
    # Pillow's "1" is True for white; the encoder's bool arrays are True for black.
    black = ~numpy.asarray(im, dtype=bool)
    fp.write(encode(black, **options))

Image.register_open(FORMAT, VorkImageFile, _accept)
Image.register_decoder("vork", VorkDecoder)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".vork")
Image.register_mime(FORMAT, "image/x-vork")
