# Types of the package vork (the extension vork._vork underneath has no types of its own).
import io
import os
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, Literal, Optional, Protocol, Union

import numpy
import numpy.typing

__version__: str
DEFAULT_MAX_MEMORY: int

Verdict = Literal["complete", "truncated", "invalid", "not-vork", "empty", "no-image",
                  "unreadable", "no-memory", "over-memory-limit", "cancelled"]

class _BinaryReader(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...

Source = Union[str, os.PathLike[str], os.PathLike[bytes], bytes, bytearray, memoryview,
               numpy.ndarray[Any, Any], io.RawIOBase, io.BufferedIOBase, _BinaryReader]

class Header(Mapping[str, Any]):
    is_vork: bool
    width: int
    height: int
    version: int
    flags: int
    variant: int
    image_size: int
    orientation: Literal["top-down", "bottom-up"]
    black_index: Literal[0, 1]
    escape_width: int
    pair_flags: bool
    compression: str
    refusal: str
    def __getitem__(self, name: str) -> Any: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def as_dict(self) -> dict[str, Any]: ...

class DecodeResult(Mapping[str, Any]):
    width: int
    height: int
    pixels: numpy.ndarray[Any, numpy.dtype[Union[numpy.bool_, numpy.uint8]]]
    verdict: Verdict
    end: Literal["complete", "data-ended", "invalid-data", "not-decoded", "cancelled"]
    truncated: bool
    rows_decoded: int
    rows_intact: int
    failed_stored_row: int
    toolkit_result: int
    header: Header
    def __getitem__(self, name: str) -> Any: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def as_dict(self) -> dict[str, Any]: ...

class Error(ValueError):
    code: str
    verdict: Optional[Verdict]
    result: Optional[Union[DecodeResult, dict[str, Any]]]  # PushDecoder.check(): result()

class NotVorkError(Error): ...
class TruncatedError(Error): ...
class InvalidDataError(Error): ...
class UnreadableError(Error, OSError): ...
class NoMemoryError(Error, MemoryError): ...
class OverMemoryLimitError(Error): ...
class UnsupportedError(Error): ...

class PushDecoder:
    def __init__(self, *, palette_index: bool = ..., max_memory: int = ...) -> None: ...
    def push(self, data: Union[bytes, bytearray, memoryview]) -> None: ...
    def finish(self) -> None: ...
    def read_rows(self, max_bytes: int = ...) -> bytes: ...
    def check(self) -> None: ...
    def result(self) -> dict[str, Any]: ...
    def close(self) -> None: ...
    @property
    def header(self) -> Optional[dict[str, Any]]: ...
    @property
    def row_bytes(self) -> int: ...
    @property
    def rows_read(self) -> int: ...
    @property
    def rows_intact(self) -> int: ...
    @property
    def ended(self) -> bool: ...

def probe(source: Source) -> Header: ...
def decode(source: Source, *, packed: bool = ..., palette_index: bool = ..., orient: bool = ...,
           max_memory: int = ..., whiten_unrecovered: bool = ...) -> DecodeResult: ...
def encode(image: numpy.typing.ArrayLike, *, variant: int = ..., black_index: Literal[0, 1] = ...,
           bottom_up: bool = ..., escape_width: Literal[3, 6] = ...) -> bytes: ...

class _Report(dict[str, Any]):
    line: str
    def __getattr__(self, name: str) -> Any: ...

class FileReport(_Report):
    record: Literal["page"]
    input: str
    output: str
    outcome: Literal["converted", "partial", "skipped", "failed"]
    verdict: Optional[Verdict]
    rows_intact: Optional[int]
    height: Optional[int]
    sha256: Optional[str]
    bytes: int
    dpi: Optional[int]
    ms: float
    exit_code: int
    paper: str

class CheckReport(_Report):
    record: Literal["page"]
    path: str
    verdict: Verdict
    detail: str
    ocr: Optional[dict[str, Any]]

class PageReport(_Report):
    document: str
    page: int
    source: str
    verdict: Verdict
    dpi: Optional[int]
    ocr: Optional[dict[str, Any]]

class DocumentReport(_Report):
    document: str
    pages: int
    written: bool
    bytes: int
    exit_code: int
    page_reports: tuple[PageReport, ...]

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

def convert_file(source: _Path, output: _Path, *,
                 format: Optional[Literal["png", "tiff", "tif", "pbm", "pdf"]] = ...,
                 dpi: Union[None, int, Literal["auto"]] = ..., partial: bool = ...,
                 overwrite: bool = ..., skip_existing: bool = ..., max_memory: int = ...,
                 hash: bool = ..., pdfa: bool = ..., created: Any = ...,
                 report_names: Optional[tuple[_Path, _Path]] = ...,
                 source_name: Optional[_Path] = ..., ocr: bool = ..., ocr_lang: str = ...,
                 ocr_sidecar: Optional[Literal["alto", "hocr", "txt"]] = ...) -> FileReport: ...
def check_file(source: _Path, *, hash: bool = ..., max_memory: int = ..., ocr: bool = ...,
               ocr_lang: str = ..., dpi: Union[None, int, Literal["auto"]] = ...) -> CheckReport: ...
def make_document(sources: Sequence[_Path], output: _Path, *,
                  format: Optional[Literal["pdf", "tiff", "tif"]] = ...,
                  dpi: Union[None, int, Literal["auto"]] = ..., partial: bool = ...,
                  overwrite: bool = ..., pdfa: bool = ..., title: Optional[str] = ...,
                  created: Any = ..., jobs: int = ..., max_memory: int = ..., ocr: bool = ...,
                  ocr_lang: str = ...,
                  ocr_sidecar: Optional[Literal["alto", "hocr", "txt"]] = ...) -> DocumentReport: ...
