"""What probe and decode return: small read-only records with attributes, which
are also mappings (result["pixels"], dict(result)) as the dicts they replace were."""
from collections.abc import Mapping


class _Record(Mapping):
    __slots__ = ()

    def __init__(self, fields):
        for name in self.__slots__:
            object.__setattr__(self, name, fields[name])

    def __setattr__(self, name, value):
        raise AttributeError("%s is read-only" % type(self).__name__)

    def __getitem__(self, name):
        if name not in self.__slots__:
            raise KeyError(name)
        return getattr(self, name)

    def __iter__(self):
        return iter(self.__slots__)

    def __len__(self):
        return len(self.__slots__)

    def __reduce__(self):  # pickled (to Dask workers and back) as its fields
        return type(self), ({name: getattr(self, name) for name in self.__slots__},)

    def as_dict(self):
        """A plain dict, nested records as dicts too."""
        return {name: value.as_dict() if isinstance(value, _Record) else value
                for name, value in self.items()}


class Header(_Record):
    """The 24-byte header's fields. is_vork is False for a header the probe
    refuses (refusal says why); black_index is the palette index of black."""
    __slots__ = ("is_vork", "width", "height", "version", "flags", "variant", "image_size",
                 "orientation", "black_index", "escape_width", "pair_flags", "compression",
                 "refusal")

    def __repr__(self):
        return "vork.Header(%d x %d, %s, black_index=%d, variant=%d, escape_width=%d)" % (
            self.width, self.height, self.orientation, self.black_index, self.variant,
            self.escape_width)


class DecodeResult(_Record):
    """A decode: the pixels and the file's verdict ("complete", "truncated" or, in
    an InvalidDataError's .result, "invalid"), with the rows intact (as stored)."""
    __slots__ = ("width", "height", "pixels", "verdict", "end", "truncated", "rows_decoded",
                 "rows_intact", "failed_stored_row", "toolkit_result", "header")

    def __init__(self, fields):
        fields = dict(fields, header=Header(fields["header"]))
        super().__init__(fields)

    def __eq__(self, other):
        # The pixels are an array: compared as a whole, not element by element.
        if not isinstance(other, Mapping) or set(other) != set(self.__slots__):
            return NotImplemented
        import numpy

        return all(numpy.array_equal(value, other[name]) if name == "pixels"
                   else value == other[name] for name, value in self.items())

    __hash__ = None

    def __repr__(self):
        return "vork.DecodeResult(%d x %d, verdict=%r, rows_intact=%d, pixels=%s %s)" % (
            self.width, self.height, self.verdict, self.rows_intact, self.pixels.dtype,
            self.pixels.shape)


class _Report(dict):
    """A report record: the fields of its JSON line, field for field as the vork
    tool writes it (the line itself is .line). A name that is not UTF-8 shows
    U+FFFD, its exact bytes in hex in the "<field>_bytes" field beside it."""

    def __init__(self, line):
        import json

        super().__init__(json.loads(line))
        self.line = line

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __reduce__(self):  # pickled (to Dask workers and back) as its line
        return type(self), (self.line,)

    def __repr__(self):
        return "vork.%s(%s)" % (type(self).__name__, self.line)


class FileReport(_Report):
    """One file converted: record ("page": a report's kind of line), input,
    output, outcome ("converted", "partial", "skipped", "failed"), verdict (None
    when the input was not read), rows_intact,
    height, sha256 (the pixel hash of what was written), bytes, dpi, ms,
    exit_code, and detail when there is one: a line of `vork convert --report`.
    Beside the line, .paper is the paper size a guessed resolution (dpi="auto")
    matched, "" when none."""

    def __init__(self, line, paper=""):
        super().__init__(line)
        self.paper = paper

    def __reduce__(self):
        return type(self), (self.line, self.paper)


class CheckReport(_Report):
    """One file checked: record ("page"), path, verdict, width, height, rows_intact,
    failed_row (with its size known), detail, sha256 (with a hash asked for), ocr (with
    recognition asked for and rows to read): a line of `vork check --json`."""


class PageReport(_Report):
    """One page of a document: document, page (from 1), source, verdict, dpi, ocr
    (None without recognition), and detail when there is one: a page's line of
    `vork merge --report`."""


class DocumentReport(_Report):
    """One document made: document, pages (how many), written, bytes, exit_code,
    and detail when it failed or is damaged: the last line of `vork merge
    --report`. Beside it, .page_reports holds a PageReport for each page."""

    def __init__(self, line, page_lines=()):
        super().__init__(line)
        self.page_reports = tuple(PageReport(page) for page in page_lines)

    def __reduce__(self):
        return type(self), (self.line, tuple(page.line for page in self.page_reports))
