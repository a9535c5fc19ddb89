"""VORK bilevel images from Python, over the C++ library.

    import vork
    image = vork.decode("page.vork")        # dict: width, height, pixels (bool, True black), ...
    open("copy.vork", "wb").write(vork.encode(image["pixels"]))

probe(source) -> dict of header fields; decode(source, packed=False, palette_index=False,
orient=True, max_memory=DEFAULT_MAX_MEMORY, whiten_unrecovered=True) -> dict;
encode(array, variant=2, black_index=0, bottom_up=False, escape_width=3) -> bytes. A source
is a path (str or os.PathLike) or a C-contiguous bytes-like object (a strided or reversed
view raises BufferError). Failures raise vork.Error (a ValueError) with the library's
message and .code ("not-vork", "invalid-data", "unreadable", "over-memory-limit", ...); for
invalid data its .result is the decode's dict with the rows before the fault. A file whose
data ends early is not an error: the result says truncated=True and end="data-ended". The
rows of a damaged file from rows_intact on (as stored) are white unless
whiten_unrecovered=False (then they hold palette index 1, black in some files).

vork.pillow registers the format with Pillow (Image.open, save(format="VORK"));
vork.cluster converts lists of files on a Dask cluster.
"""
from ._vork import DEFAULT_MAX_MEMORY, Error, __version__, decode, encode, probe

__all__ = ["DEFAULT_MAX_MEMORY", "Error", "__version__", "decode", "encode", "probe"]
