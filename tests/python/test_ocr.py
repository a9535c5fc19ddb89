"""Searchable PDFs from Python, as `vork convert --ocr` and `vork merge --ocr` make
them, and pages checked as `vork check --ocr` does: a page of text rendered by
Ghostscript, recognised, its words found by pdftotext in the PDF."""
import json
import os
import shutil
import subprocess
import sys

import numpy
import pytest

import vork

pytestmark = pytest.mark.skipif(not os.environ.get("VORK_OCR_MODULE") or not shutil.which("gs"),
                                reason="no recognition module or no Ghostscript")

WORDS = "Searchable archive pages"


@pytest.fixture
def text_page(tmp_path):
    ps = tmp_path / "page.ps"
    ps.write_text("%%!PS\n/Times-Roman findfont 28 scalefont setfont 72 700 moveto (%s) show showpage\n" % WORDS)
    pbm = tmp_path / "page.pbm"
    subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pbmraw", "-r300",
                    "-o", str(pbm), str(ps)], check=True)
    page = tmp_path / "page.vork"
    subprocess.run([os.environ["VORK_TOOL"], "encode", str(pbm), str(page)], check=True, capture_output=True)
    return page


def test_convert_file_with_ocr_makes_a_searchable_pdf_and_says_so(text_page, tmp_path):
    out = tmp_path / "page.pdf"
    report = vork.convert_file(text_page, out, format="pdf", dpi=300, ocr=True, ocr_sidecar="txt")
    assert report["outcome"] == "converted", report
    assert report["ocr"]["ran"] and report["ocr"]["ok"] and report["ocr"]["words"] == 3, report["ocr"]
    assert report["ocr"]["language"] == "eng"
    found = subprocess.run(["pdftotext", str(out), "-"], capture_output=True, text=True, check=True).stdout
    assert WORDS in " ".join(found.split())
    assert WORDS in (tmp_path / "page.txt").read_text()
    # The tool's record of the same conversion, field for field but the names and time.
    done = subprocess.run([os.environ["VORK_TOOL"], "convert", str(text_page), "--to", str(tmp_path / "tool"),
                           "--format", "pdf", "--dpi", "300", "--ocr", "--report", str(tmp_path / "r.jsonl"),
                           "-q"], capture_output=True)
    assert done.returncode == 0, done.stderr
    tool = json.loads((tmp_path / "r.jsonl").read_text().splitlines()[0])
    assert tool["ocr"] == report["ocr"]
    assert (tmp_path / "tool" / "page.pdf").read_bytes() == out.read_bytes()


def test_a_language_that_is_not_there_is_refused_before_anything(text_page, tmp_path):
    with pytest.raises(ValueError, match="xx-none"):
        vork.convert_file(text_page, tmp_path / "x.pdf", format="pdf", ocr=True, ocr_lang="xx-none")
    assert not (tmp_path / "x.pdf").exists()
    with pytest.raises(ValueError, match="alto, hocr or txt"):
        vork.convert_file(text_page, tmp_path / "x.pdf", format="pdf", ocr=True, ocr_sidecar="doc")


def tool(*args):
    return subprocess.run([os.environ["VORK_TOOL"], *map(str, args)], capture_output=True)


def test_check_file_with_ocr_records_what_vork_check_does(text_page):
    report = vork.check_file(text_page, ocr=True, dpi=300, hash=True)
    assert report["verdict"] == "complete"
    assert report["ocr"]["ok"] and report["ocr"]["words"] == 3 and report["ocr"]["dpi"] == 300
    done = tool("check", text_page, "--ocr", "--dpi", "300", "--hash", "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[0]) == dict(report)
    assert "ocr" not in vork.check_file(text_page)
    with pytest.raises(ValueError, match="xx-none"):
        vork.check_file(text_page, ocr=True, ocr_lang="xx-none")
    with pytest.raises(ValueError, match="go with ocr"):
        vork.check_file(text_page, dpi=300)


def test_make_document_is_vork_merge(text_page, tmp_path):
    blank = tmp_path / "blank.vork"
    blank.write_bytes(vork.encode(numpy.zeros((1100, 850), dtype=bool)))
    pages = [text_page, blank]
    (tmp_path / "py").mkdir()
    (tmp_path / "tool").mkdir()
    made = vork.make_document(pages, tmp_path / "py" / "scans.pdf", pdfa=True, dpi=300, ocr=True,
                              ocr_sidecar="alto", created=1714521600)
    assert made.written and made.pages == 2 and made.exit_code == 0, made
    assert [p.ocr["words"] for p in made.page_reports] == [3, 0]
    done = tool("merge", tmp_path / "tool" / "scans.pdf", *pages, "--pdfa", "--dpi", "300", "--ocr",
                "--ocr-sidecar", "alto", "--created", "2024-05-01", "--report", tmp_path / "r.jsonl")
    assert done.returncode == 0, done.stderr
    for name in ("scans.pdf", "scans.xml"):
        assert (tmp_path / "py" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes(), name
    lines = [json.loads(line) for line in (tmp_path / "r.jsonl").read_text().splitlines()]
    # The tool's run ends in its summary; the records before it are the library's.
    assert lines.pop()["record"] == "summary"
    ours = [dict(p) for p in made.page_reports] + [dict(made)]
    for line in lines + ours:  # where each document went: the one difference
        line.pop("document")
        line.pop("output", None)
    assert ours == lines
    found = subprocess.run(["pdftotext", str(tmp_path / "py" / "scans.pdf"), "-"], capture_output=True,
                           text=True, check=True).stdout
    assert WORDS in " ".join(found.split())

    # A page that cannot be read: no document, and the record says why.
    bad = tmp_path / "bad.vork"
    bad.write_bytes(b"not a VORK file")
    failed = vork.make_document([text_page, bad], tmp_path / "bad.pdf")
    assert not failed.written and failed.exit_code != 0 and not (tmp_path / "bad.pdf").exists()
    assert failed.page_reports[1].verdict == "not-vork"
    assert failed.page_reports[0].ocr is None
    for wrong, says in [(dict(format="png"), "pdf or tiff"), (dict(format="tiff", ocr=True), "sidecar"),
                        (dict(ocr=True, ocr_lang="xx-none"), "xx-none")]:
        with pytest.raises(ValueError, match=says):
            vork.make_document(pages, tmp_path / "x.pdf", **wrong)
    assert not (tmp_path / "x.pdf").exists()


def test_cluster_converts_with_ocr_as_the_tool_does(text_page, tmp_path):
    pytest.importorskip("distributed")
    command = [sys.executable, "-m", "vork.cluster", str(text_page), "--to", str(tmp_path / "cluster"),
               "--format", "pdf", "--dpi", "300", "--ocr", "--ocr-sidecar", "hocr", "--workers", "1",
               "--report", str(tmp_path / "cluster.jsonl")]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    done = tool("convert", text_page, "--to", tmp_path / "tool", "--format", "pdf", "--dpi", "300", "--ocr",
                "--ocr-sidecar", "hocr", "--report", tmp_path / "tool.jsonl", "-q")
    assert done.returncode == 0, done.stderr
    for name in ("page.pdf", "page.hocr"):
        assert (tmp_path / "cluster" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes(), name
    pages = [[record for record in map(json.loads, (tmp_path / f).read_text().splitlines())
              if record["record"] == "page"] for f in ("cluster.jsonl", "tool.jsonl")]
    assert [len(p) for p in pages] == [1, 1]
    ocr = [p[0]["ocr"] for p in pages]
    assert ocr[0] == ocr[1] and ocr[0]["words"] == 3
    # Refused on the client, before a cluster is started.
    refused = subprocess.run(command[:-4] + ["--ocr-lang", "xx-none"], capture_output=True, text=True)
    assert refused.returncode == 2 and "xx-none" in refused.stderr
