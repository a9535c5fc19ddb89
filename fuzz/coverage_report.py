#!/usr/bin/python3
"""Reads `llvm-cov export` JSON (argv[1]) of the fuzz targets over their corpus
and prints the line coverage per folder, then whether each refusal, failure exit
and the tree rebuild was reached, with the count of the code at that place.
A place is a line of a source file found by its text (the n-th such line) and a
piece of that line whose region is counted; a template function is found by its
name. Exits 1 when a place is missing from the sources (the report would lie)."""
import json
import sys
from collections import defaultdict

FOLDERS = ["decoder", "runtime", "filter", "lib", "format", "host", "kernel", "archive"]

# (file, text of the line, occurrence, piece counted, what it is)
PLACES = [
    ("filter/filter_entry.cpp", "!= int32_t(kHeaderSize)) return 0;", 1, "return 0", "probe: short header read"),
    ("filter/filter_entry.cpp", "if (!headerIsVork(header)) return 0;", 1, "return 0", "probe: not VORK (magic, version)"),
    ("runtime/thread_settings.cpp", "if (block == nullptr) return;", 1, "return", "no thread settings block given"),
    ("decoder/decoder_driver.cpp", "report->end = kEndBadGeometry;", 1, "report", "geometry refused before anything"),
    ("decoder/decoder_driver.cpp", "report->end = kEndNoMemory;", 2, "report", "no memory: input buffer"),
    ("decoder/decoder_driver.cpp", "if (!allocateTree(&state->modeTrees190[slot])) return false;", 1, "return", "no memory: 190-symbol mode tree"),
    ("decoder/decoder_driver.cpp", "if (!allocateTree(&state->modeTrees66[j])) return false;", 1, "return", "no memory: 66-symbol mode tree 0/1"),
    ("decoder/decoder_driver.cpp", "if (!allocateTree(&state->modeTrees66[8 + j])) return false;", 1, "return", "no memory: 66-symbol mode tree 8/9"),
    ("decoder/decoder_driver.cpp", "if (!allocateTree(&state->halfTree)) return false;", 1, "return", "no memory: half tree"),
    ("decoder/decoder_driver.cpp", "if (!allocateTree(&tree)) return false;", 1, "return", "no memory: run tree"),
    ("decoder/decoder_driver.cpp", "return allocateTree(&state->repeatTree);", 1, "return", "allocation of the repeat tree (fails as the state's)"),
    ("decoder/decoder_driver.cpp", "report->end = kEndNoMemory;", 3, "report", "no memory: state (any tree)"),
    ("decoder/decoder_driver.cpp", "report->end = kEndNoMemory;", 1, "report", "no memory: row buffers"),
    ("decoder/decoder_driver.cpp", "report->end = kEndOpenFailed;", 1, "report", "open failed"),
    ("decoder/decoder_driver.cpp", "report->end = kEndShortHeader;", 1, "report", "short header read"),
    ("decoder/bit_reader.cpp", "r->bytesValid = 0;", 1, "r->", "read error or end of the file"),
    ("decoder/bit_reader.cpp", "if (got > requested) got = requested;", 1, "got = requested", "read claiming more than asked"),
    ("decoder/huff_decode.h", "if (!canAddSymbol(half)) return kSymbolRefused;", 1, "return", "tree full: half tree"),
    ("decoder/huff_decode.h", "if (!canAddSymbol(tree)) return kSymbolRefused;", 1, "return", "tree full: 66-symbol tree"),
    ("decoder/huff_decode.h", "if (!canAddSymbol(tree)) return kSymbolRefused;", 2, "return", "tree full: 190-symbol tree"),
    ("decoder/huff_decode.h", "if (s >= HuffTree190::kDataSymbols) return kSymbolRefused;", 1, "return", "190-symbol range refusal"),
    ("decoder/row_coder.cpp", "if (r1 < 0) {", 1, "{", "run-length refusal: first run"),
    ("decoder/row_coder.cpp", "if (int32_t(r2) < 0) {", 1, "{", "run-length refusal: second run"),
    ("decoder/row_coder.cpp", "if (m < 0) return kRowTreeOverflow;", 1, "return", "mode fetch: escape refused"),
    ("decoder/row_coder.cpp", "if (state->reader.endOfData) return kRowOutOfData;", 1, "return", "mode fetch: data ended"),
    ("decoder/row_coder.cpp", "return kRowInvalidMode;", 1, "return", "mode fetch: mode above 10"),
]
# (file, piece of the mangled name, what it is)
FUNCTIONS = [
    ("format/huff_tree.h", "rebuildTreeILi64E", "rebuild of a 66-symbol tree (root weight 36864)"),
    ("format/huff_tree.h", "rebuildTreeILi188E", "rebuild of a 190-symbol tree (root weight 36864)"),
]


def relative(path, root):
    return path[len(root) + 1:] if path.startswith(root + "/") else None


def main():
    data = json.load(open(sys.argv[1]))["data"][0]
    root = sys.argv[2]
    lines = defaultdict(lambda: [0, 0])
    segments = {}
    for f in data["files"]:
        rel = relative(f["filename"], root)
        if rel is None:
            continue
        segments[rel] = f["segments"]
        folder = rel.split("/")[0]
        if folder in FOLDERS:
            summary = f["summary"]["lines"]
            lines[folder][0] += summary["covered"]
            lines[folder][1] += summary["count"]
    print("line coverage by folder")
    for folder in FOLDERS:
        covered, count = lines[folder]
        if count:
            print(f"  {folder + '/':10} {covered:5} of {count:5} lines  {100.0 * covered / count:5.1f}%")

    missing = 0
    print("\nrefusals, failure exits and rebuilds (count at the place; 0 = never reached)")
    for file, text, occurrence, piece, what in PLACES:
        source = open(f"{root}/{file}").read().split("\n")
        hits = [i for i, line in enumerate(source) if text in line]
        if len(hits) < occurrence:
            print(f"  MISSING  {what} ({file}: {text})")
            missing += 1
            continue
        if file not in segments:
            print(f"  {'not linked':>12}  {file}  {what}")
            continue
        line_no = hits[occurrence - 1] + 1
        column = source[line_no - 1].index(text) + text.index(piece) + 1
        count = 0
        for seg in segments[file]:
            l, c, n, has_count = seg[0], seg[1], seg[2], seg[3]
            if (l, c) > (line_no, column):
                break
            if has_count:
                count = n
        print(f"  {count:12}  {file}:{line_no}  {what}")
    for file, name, what in FUNCTIONS:
        count = sum(fn["count"] for fn in data["functions"]
                    if name in fn["name"] and any(relative(p, root) == file for p in fn["filenames"]))
        print(f"  {count:12}  {file}  {what}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
