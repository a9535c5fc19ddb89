"""VORK bilevel images from Python, over the C++ library.

    import vork
    page = vork.decode("page.vork")          # page.pixels: bool array, True black; page.verdict
    open("copy.vork", "wb").write(vork.encode(page.pixels))
    report = vork.convert_file("page.vork", "page.tif", dpi="auto")   # as `vork convert` does it
    vork.check_file("page.vork", hash=True).verdict                   # as `vork check` does it

A source is a path (str or os.PathLike), a C-contiguous bytes-like object (bytes,
bytearray, memoryview, a NumPy array; a strided or reversed view raises
BufferError) or a binary file object (open(..., "rb"), io.BytesIO), read from its
current position as the decoder asks, never whole.

Failures: a path that cannot be opened raises what open() raises
(FileNotFoundError, PermissionError, IsADirectoryError); what the library finds
raises a subclass of vork.Error (a ValueError): NotVorkError, TruncatedError (the
header is cut), InvalidDataError, UnreadableError (also an OSError), NoMemoryError
(also a MemoryError), OverMemoryLimitError, UnsupportedError (encode). Each has
the library's message, .code ("not-vork", "truncated", "invalid-data", ...) and
.verdict, the file's state in the names every VORK front end uses ("not-vork",
"empty", "truncated", "invalid", "no-image", "unreadable", "no-memory",
"over-memory-limit"). A file whose coded data ends early is no error: the result's
verdict is "truncated" (truncated=True), rows_intact says how many rows (as
stored) came whole from the data.

PushDecoder decodes bytes that come when they do (a network stream, Pillow's
ImageFile.Parser): push() them in pieces of any size, read_rows() gives the packed
rows they make so far, and finish() says there are no more:

    decoder = vork.PushDecoder()
    for piece in pieces:
        decoder.push(piece)
        while rows := decoder.read_rows():   # whole rows of decoder.row_bytes bytes
            use(rows)
    decoder.finish()
    ...read_rows() until decoder.ended, then decoder.check() and decoder.result()

The rows, verdict and result are those of decode() on the same bytes, however
they are split.

PushDecoder(*, palette_index=False, max_memory=DEFAULT_MAX_MEMORY)
    push(data): a copy of the next bytes (any bytes-like object). Bytes past the
        end of the decode are dropped.
    finish(): no more bytes; the decode ends (truncated if the data ends early).
    read_rows(max_bytes=1 << 20) -> bytes: the next whole rows the bytes so far
        make, row_bytes each, packed (most significant bit leftmost; 1 black, or
        palette index 1 with palette_index=True), in the order the file stores
        them (a bottom-up file's bottom row first; header["orientation"]), as
        many as max_bytes holds (one at least). b"" when they make no more: push
        more, or finish(); or at the end (ended).
    header: the header's fields (a dict) once read, else None.
    row_bytes, rows_read (rows given out so far), rows_intact (rows known to be
        decoded wholly from the data, in stored order), ended.
    check(): raises the library's error (a vork.Error subclass) when the decode
        failed; a file whose data ends early is none (verdict "truncated").
        An InvalidDataError after the header has result() in .result.
    result() -> dict: decode()'s fields but the pixels (verdict, rows_intact, ...).
    close(): ends the decode early and gives back its memory.
One thread at a time (another is refused with RuntimeError).

convert_file and check_file do to one file what `vork convert` and `vork check`
do, and make_document to a list of pages what `vork merge` does, through the
same C++ code, and return its record as the tool's JSON lines hold it
(FileReport, CheckReport, DocumentReport: dicts of the line's fields, the line in
.line). They never raise for a bad file: the record says what it is. With
ocr=True each recognises the pages' text (Tesseract, ocr_lang "eng+deu" style):
check_file says what it found, convert_file and make_document draw it invisibly
over a PDF's images and with ocr_sidecar ("alto", "hocr", "txt") write it beside
the output, all as the tool's --ocr does.
"""
import os as _os

import numpy as _numpy

from ._results import CheckReport, DecodeResult, DocumentReport, FileReport, Header, PageReport
from ._vork import (DEFAULT_MAX_MEMORY, Error, InvalidDataError, NoMemoryError, NotVorkError,
                    OverMemoryLimitError, PushDecoder, TruncatedError, UnreadableError,
                    UnsupportedError, __version__)
from . import _vork


__all__ = ["CheckReport", "DEFAULT_MAX_MEMORY", "DecodeResult", "DocumentReport", "Error",
           "FileReport", "Header", "InvalidDataError", "NoMemoryError", "NotVorkError",
           "OverMemoryLimitError", "PageReport", "PushDecoder", "TruncatedError", "UnreadableError",
           "UnsupportedError", "__version__", "check_file", "convert_file", "decode", "encode",
           "make_document", "probe"]


def probe(source):
    """The header of a VORK file as a Header. Raises NotVorkError for fewer than 24
    bytes that are not the start of a VORK header, TruncatedError for a header cut
    after the magic; a header the probe refuses comes back with is_vork False and
    its refusal."""
    return Header(_vork.probe(source))


def decode(source, *, packed=False, palette_index=False, orient=True,
           max_memory=DEFAULT_MAX_MEMORY, whiten_unrecovered=False):
    """Decodes a VORK file into a DecodeResult: width, height, pixels, verdict,
    rows_intact and the rest.

    pixels is a height x width bool array, True black (palette_index=True: True
    is palette index 1, as stored), or with packed=True a uint8 array of rows of
    packed bits, most significant bit leftmost. orient=False keeps the rows as
    stored (a bottom-up file's bottom row first). max_memory bounds the array and
    the decoder's memory (0: no bound).

    A damaged file's rows from rows_intact on (as stored) hold what the decoder
    gave, as the C++ library's decode does: the row the data ran out in finished
    with zero bits, later rows palette index 1 (black in some files).
    whiten_unrecovered=True makes them white, so that the page shows only what
    was recovered.

    Raises the errors above; an InvalidDataError's .result holds the rows before
    the fault."""
    try:
        return DecodeResult(_vork.decode(source, packed=packed, palette_index=palette_index,
                                         orient=orient, max_memory=max_memory,
                                         whiten_unrecovered=whiten_unrecovered))
    except Error as error:
        if isinstance(error.result, dict):
            error.result = DecodeResult(error.result)
        raise


def encode(image, *, variant=2, black_index=0, bottom_up=False, escape_width=3):
    """Encodes a 2-D array (rows, columns; top row first) into the bytes of a VORK file.

    A bool array is ink: True is black, as decode gives it. Numbers are grey levels
    and 0 is black: 0 becomes black, any other value white, so that a uint8 image
    of 0 and 255 comes out as it looks. NaN is refused (ValueError); threshold a
    greyscale image yourself (encode(grey < 128)). variant (0, 1, 2 and up),
    black_index (the palette index of black), bottom_up and escape_width (3 or 6)
    choose how the file stores it; decode gives the same image back whatever they are.
    """
    array = _numpy.asarray(image)
    if array.ndim != 2:
        raise ValueError("expected a 2-D array (rows, columns), not %d-D" % array.ndim)
    if array.dtype != _numpy.bool_:
        if array.dtype.kind not in "iuf":
            raise TypeError("expected a bool array (True black) or numbers (0 black), not %s"
                            % array.dtype)
        if array.dtype.kind == "f" and _numpy.isnan(array).any():
            raise ValueError("the image holds NaN, which is neither black nor white")
        array = array == 0
    return _vork.encode(array, variant=variant, black_index=black_index, bottom_up=bottom_up,
                        escape_width=escape_width)


def _created_seconds(created):
    """A PDF's date as seconds since 1970 (UTC): None (0) is the page's modification
    time; a datetime without a zone is taken as UTC, as the tool's --created is."""
    if created is None:
        return 0
    if hasattr(created, "timestamp"):
        import datetime

        if created.tzinfo is None:
            created = created.replace(tzinfo=datetime.timezone.utc)
        return int(created.timestamp())
    return int(created)


def convert_file(source, output, *, format=None, dpi=None, partial=False, overwrite=False,
                 skip_existing=False, max_memory=DEFAULT_MAX_MEMORY, hash=True, pdfa=False,
                 created=None, report_names=None, source_name=None, ocr=False, ocr_lang="eng",
                 ocr_sidecar=None):
    """Converts the VORK file at path `source` to `output` as `vork convert` does,
    and returns its FileReport, the tool's --report line. Never raises for a bad
    file or an output that cannot be written; bad options raise ValueError.

    format: "png", "tiff", "pbm" or "pdf" (None: from output's extension). dpi:
    None (no resolution), a number, or "auto" (guessed from the paper size).
    partial writes a damaged page's recovered rows, the rest white, marked
    partial. An existing output is refused unless overwrite (replaced) or
    skip_existing (left, the file skipped). max_memory bounds the decode (0: no
    bound). hash puts the pixel hash of what was written in sha256. pdfa makes a
    PDF/A-1b; created is a PDF's date (seconds since 1970 or a datetime; None:
    the input's modification time, so that the same file gives the same bytes).
    report_names=(input, output): the names the record gives them (a cluster's
    workers convert absolute paths, and report the names their user gave).
    source_name: the source's path below the run's root, as the output's
    provenance records it (None: the file's name), as the tool's walk gives it.
    ocr recognises the page's text (Tesseract, "eng+deu" style ocr_lang) and
    draws it invisibly over a PDF's image, as `vork convert --ocr` does;
    ocr_sidecar ("alto", "hocr" or "txt") writes the text beside the output. The
    record's "ocr" field says what recognition found; a missing language or
    engine raises ValueError before anything is read."""
    names = None if report_names is None else tuple(_os.fsencode(n) for n in report_names)
    return FileReport(*_vork.convert_file(
        _os.fsencode(source), _os.fsencode(output), report_names=names,
        source_name=_os.fsencode(source_name) if source_name is not None else b"",
        **_conversion(format, dpi, partial, overwrite, skip_existing, max_memory, hash, pdfa, created,
                      ocr, ocr_lang, ocr_sidecar)))


def _conversion(format=None, dpi=None, partial=False, overwrite=False, skip_existing=False,
                max_memory=DEFAULT_MAX_MEMORY, hash=True, pdfa=False, created=None, ocr=False,
                ocr_lang="eng", ocr_sidecar=None):
    """convert_file's keywords as the native module takes them."""
    return dict(format=format, dpi=None if dpi is None else str(dpi), partial=partial,
                overwrite=overwrite, skip_existing=skip_existing, max_memory=max_memory, hash=hash,
                pdfa=pdfa, created=_created_seconds(created), ocr=ocr, ocr_lang=ocr_lang,
                ocr_sidecar=ocr_sidecar)


def _convert_files(files, **options):
    """convert_file for each of `files`, (source, output, input name, output name,
    source name) tuples, in turn: each output's sync and rename wait on a thread of
    their own while the next file is decoded. The FileReports in the files' order."""
    encoded = [tuple(_os.fsencode(part) for part in file) for file in files]
    return [FileReport(*record) for record in _vork.convert_files(encoded, **_conversion(**options))]


def check_file(source, *, hash=False, max_memory=DEFAULT_MAX_MEMORY, ocr=False, ocr_lang="eng",
               dpi=None):
    """Checks the VORK file at path `source` ("-": standard input) as `vork check`
    does: every row decoded, nothing written, memory fixed whatever the height;
    returns its CheckReport, the tool's --json line. With hash, sha256 is the
    pixel hash of the rows (intact rows, the rest white). ocr recognises the
    page's text, as `vork check --ocr` does, at dpi (None: 300 assumed, a number
    or "auto"); the record's "ocr" field says what was found. A missing language
    or engine raises ValueError before the file is read."""
    return CheckReport(_vork.check_file(_os.fsencode(source), hash=hash, max_memory=max_memory,
                                        ocr=ocr, ocr_lang=ocr_lang,
                                        dpi=None if dpi is None else str(dpi)))


def make_document(sources, output, *, format=None, dpi=None, partial=False, overwrite=False,
                  pdfa=False, title=None, created=None, jobs=0,
                  max_memory=_vork.BATCH_MAX_MEMORY, ocr=False, ocr_lang="eng", ocr_sidecar=None):
    """Makes one PDF or multi-page TIFF (Group 4) of the VORK pages at the paths
    `sources`, in that order, as `vork merge` does (the same bytes for the same
    options), and returns its DocumentReport, the tool's --report lines. Never
    raises for a bad page or an output that cannot be written (the record says
    so, nothing written); bad options raise ValueError.

    format: "pdf" or "tiff" (None: from output's extension). dpi, partial,
    overwrite, pdfa and created are convert_file's; title is a PDF's (None: the
    output's name). jobs: pages decoded at once (0: one per core), sharing
    max_memory. ocr, ocr_lang, ocr_sidecar: as `vork merge --ocr`; the text goes
    into a PDF or a sidecar, so a TIFF with ocr needs ocr_sidecar."""
    lines = _vork.make_document(
        [_os.fsencode(source) for source in sources], _os.fsencode(output), format=format,
        dpi=None if dpi is None else str(dpi), partial=partial, overwrite=overwrite, pdfa=pdfa,
        title=title or "", created=_created_seconds(created), jobs=jobs, max_memory=max_memory,
        ocr=ocr, ocr_lang=ocr_lang, ocr_sidecar=ocr_sidecar)
    return DocumentReport(lines[-1], lines[:-1])
