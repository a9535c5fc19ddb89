"""The VORK format for Pillow: importing this module registers it.

    import vork.pillow
    from PIL import Image
    Image.open("page.vork")                 # mode "1"
    image.save("page.vork", format="VORK")  # or any name ending .vork
    image.save("page.vork", escape_width=6, variant=0, black_index=1, bottom_up=True)

load() decodes from the file object as Pillow hands it, a piece at a time: a file
of any size costs its image, never its size. save() takes the encoder's options
(vork.encode's keywords).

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
came whole from the data.
"""
from PIL import Image, ImageFile, UnidentifiedImageError

from . import Error, InvalidDataError, decode, encode, probe

FORMAT = "VORK"


class VorkOpenError(UnidentifiedImageError):
    """A VORK file Pillow cannot open: .verdict is "truncated" (the header is cut
    off) or "no-image" (a side of 0), the names every VORK front end uses."""

    def __init__(self, message, verdict):
        super().__init__(message)
        self.verdict = verdict


def _load_error(message, verdict):
    """What load() raises: an OSError, with the file's verdict in .verdict."""
    error = OSError(message)
    error.verdict = verdict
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


def _decode_damaged(file):
    """The decode of `file` (read as the decoder asks, never whole), the rows not
    recovered white; its verdict is complete, truncated or invalid."""
    try:
        result = decode(file, packed=True, whiten_unrecovered=True)
    except InvalidDataError as error:
        if error.result is None:  # no image in the header
            raise _load_error("cannot read the VORK data: %s (%s)" % (error, error.verdict),
                              error.verdict) from None
        if not ImageFile.LOAD_TRUNCATED_IMAGES:
            raise _load_error("broken VORK data: %s (ImageFile.LOAD_TRUNCATED_IMAGES loads the "
                              "rows before it)" % error, error.verdict) from None
        return error.result
    except Error as error:
        raise _load_error("cannot read the VORK data: %s (%s)" % (error, error.verdict),
                          error.verdict) from None
    if result.verdict == "truncated" and not ImageFile.LOAD_TRUNCATED_IMAGES:
        raise _load_error("image file is truncated (the data ends early in row %d of %d; "
                          "ImageFile.LOAD_TRUNCATED_IMAGES loads the rows recovered)"
                          % (result.rows_intact, result.height), result.verdict)
    return result


class VorkDecoder(ImageFile.PyDecoder):
    # The decoder takes the file from the image's start itself: the library pulls
    # it a piece at a time through the file object.
    _pulls_fd = True

    def decode(self, buffer):
        self.fd.seek(0)
        result = _decode_damaged(self.fd)
        info = self.args[0] if self.args else {}
        info["vork_status"] = result.verdict
        info["vork_rows_intact"] = result.rows_intact
        # Packed rows with 1 for black (the rows not recovered white): Pillow's raw mode "1;I".
        self.set_as_raw(result.pixels.tobytes(), "1;I")
        return -1, 0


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
