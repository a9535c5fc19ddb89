"""The VORK format for Pillow: importing this module registers it.

    import vork.pillow
    from PIL import Image
    Image.open("page.vork")                 # mode "1"
    image.save("page.vork", format="VORK")  # or any name ending .vork

Files that are not VORK are left to Pillow's other formats: the accept test looks
for the magic, and _open raises SyntaxError for anything the probe refuses.

A damaged file follows Pillow's convention: load() raises OSError ("image file is
truncated ..." for data that ends early, "broken VORK data ..." for invalid data)
unless ImageFile.LOAD_TRUNCATED_IMAGES is set; with it the rows recovered are
loaded, the rest white, and im.info["vork_status"] says "truncated" or "invalid"
("complete" for a whole file), im.info["vork_rows_intact"] how many rows (as
stored) came whole from the data.
"""
from PIL import Image, ImageFile

from . import _vork

FORMAT = "VORK"


def _accept(prefix):
    # Pillow hands the first 16 bytes; the version byte (21st) is checked in _open.
    return prefix[:4] == b"VORK"


class VorkImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "VORK bilevel image"

    def _open(self):
        header = self.fp.read(24)
        try:
            info = _vork.probe(header)
        except _vork.Error as error:
            raise SyntaxError("not a VORK file: %s" % error) from None
        if not info["is_vork"]:
            raise SyntaxError("not a VORK file: %s" % info["refusal"])
        if info["width"] == 0 or info["height"] == 0:
            raise SyntaxError("a VORK header with an empty image")
        self._size = (info["width"], info["height"])
        self.mode = "1"
        self.info["vork"] = info
        # The decoder is handed the info dict: only it learns whether the data is whole.
        self.tile = [("vork", (0, 0) + self.size, 0, (self.info,))]


def _decode_damaged(data):
    """The decode of `data`, and its verdict: complete, truncated or invalid."""
    try:
        result = _vork.decode(data, packed=True)
    except _vork.Error as error:
        if error.result is None:
            raise OSError("cannot read the VORK data: %s" % error) from None
        if not ImageFile.LOAD_TRUNCATED_IMAGES:
            raise OSError("broken VORK data: %s (ImageFile.LOAD_TRUNCATED_IMAGES loads the rows "
                          "before it)" % error) from None
        return error.result, "invalid"
    if not result["truncated"]:
        return result, "complete"
    if not ImageFile.LOAD_TRUNCATED_IMAGES:
        raise OSError("image file is truncated (the data ends early in row %d of %d; "
                      "ImageFile.LOAD_TRUNCATED_IMAGES loads the rows recovered)"
                      % (result["rows_intact"], result["height"]))
    return result, "truncated"


class VorkDecoder(ImageFile.PyDecoder):
    # The decoder takes the file from its start itself: the library streams it.
    _pulls_fd = True

    def decode(self, buffer):
        self.fd.seek(0)
        result, status = _decode_damaged(self.fd.read())
        info = self.args[0] if self.args else {}
        info["vork_status"] = status
        info["vork_rows_intact"] = result["rows_intact"]
        # Packed rows with 1 for black (the rows not recovered white): Pillow's raw mode "1;I".
        self.set_as_raw(result["pixels"].tobytes(), "1;I")
        return -1, 0


def _save(im, fp, filename):
    import numpy

    options = im.encoderinfo
    if im.mode != "1":
        im = im.convert("1")
    # Pillow's "1" is True for white; the encoder takes True for black.
    black = ~numpy.asarray(im, dtype=bool)
    fp.write(_vork.encode(black, variant=options.get("variant", 2),
                          black_index=options.get("black_index", 0),
                          bottom_up=options.get("bottom_up", False)))


Image.register_open(FORMAT, VorkImageFile, _accept)
Image.register_decoder("vork", VorkDecoder)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".vork")
Image.register_mime(FORMAT, "image/x-vork")
