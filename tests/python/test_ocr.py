"""Searchable PDFs from Python, as `vork convert --ocr` makes them: a page of text
rendered by Ghostscript, recognised, its words found by pdftotext in the PDF."""
import json
import os
import shutil
import subprocess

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
