// Searchable documents made by the tool, read back by the system's readers: the
// words found by pdftotext, the images by pdfimages and Ghostscript, the file by
// qpdf and pdfinfo, the ALTO sidecar by Python's XML parser, the report as JSON.
// A text page and a blank one: recognition is seconds a page.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "document_pages.h"
#include "tests/tools/harness.h"
#include "vork/archive.h"
#include "vork/archive/output_file.h"
#include "word_recall.h"

namespace fs = std::filesystem;
using harness::runTool;
using harness::Scratch;
using namespace harness::exitcodes;

namespace {

std::string quote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The one strip of a TIFF, as stored.
std::vector<uint8_t> tiffStrip(const std::string& path) {
    std::vector<uint8_t> strip;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) return strip;
    uint64_t* sizes = nullptr;
    if (TIFFNumberOfStrips(tiff) == 1 && TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &sizes) == 1) {
        strip.resize(sizes[0]);
        if (TIFFReadRawStrip(tiff, 0, strip.data(), tmsize_t(strip.size())) != tmsize_t(strip.size())) strip.clear();
    }
    TIFFClose(tiff);
    return strip;
}

// A folder with a rendered text page (page1.vork, 300 dpi) and a blank one
// (page2.vork); false when no page could be rendered.
struct Pages {
    Scratch dir;
    std::string sourcePdf;  // the PDF the text page was rendered from, and its page
    int sourcePage = 0;
    vork::Bitmap blank;
};

bool makePages(Pages* pages) {
    const auto rendered = testsupport::documentPages(300, 1);
    if (rendered.empty()) return false;
    const std::string text = pages->dir / "page1.pbm";
    if (!testsupport::writePbm(text, rendered.front().image)) return false;
    testsupport::pageSource(rendered.front().name, &pages->sourcePdf, &pages->sourcePage);
    if (!vork::makeBitmap(850, 1100, 1, &pages->blank).ok()) return false;
    harness::writePbm(pages->dir / "page2.pbm", pages->blank);
    for (const char* name : {"page1", "page2"}) {
        const harness::Run run = runTool({"encode", pages->dir / (std::string(name) + ".pbm"),
                                          pages->dir / (std::string(name) + ".vork")});
        if (run.exitCode != kOk) return false;
    }
    return true;
}

TEST(MergeOcr, SearchablePdfaOverTheUntouchedImages) {
    Pages pages;
    ASSERT_TRUE(makePages(&pages));
    const Scratch& dir = pages.dir;
    const std::string pdf = dir / "scans.pdf";
    harness::Run run = runTool({"merge", pdf, dir / "page1.vork", dir / "page2.vork", "--ocr", "--pdfa",
                                "--dpi", "300", "--ocr-sidecar", "alto", "--report", dir / "report.jsonl",
                                "--created", "2024-05-01"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;

    // The words: what the source PDF's own text holds, page by page.
    const std::string found = ocrtest::run("pdftotext -f 1 -l 1 " + quote(pdf) + " -");
    if (!pages.sourcePdf.empty()) {
        const auto reference = ocrtest::wordsOf(ocrtest::run(
            "pdftotext -f " + std::to_string(pages.sourcePage) + " -l " + std::to_string(pages.sourcePage) +
            " " + quote(pages.sourcePdf) + " -"));
        ASSERT_GT(reference.size(), 50u);
        const double recall = ocrtest::recall(reference, ocrtest::wordsOf(found));
        std::printf("merge --ocr: pdftotext word recall %.3f\n", recall);
        EXPECT_GE(recall, 0.95);
    } else {
        EXPECT_GT(ocrtest::wordsOf(found).size(), 50u);
    }
    // The blank page is still there, with no text.
    EXPECT_NE(ocrtest::run("pdfinfo " + quote(pdf) + " | tr -s ' '").find("Pages: 2\n"), std::string::npos);
    EXPECT_TRUE(ocrtest::wordsOf(ocrtest::run("pdftotext -f 2 -l 2 " + quote(pdf) + " -")).empty());

    // PDF/A as without text, and sound.
    EXPECT_NE(ocrtest::run("qpdf --check " + quote(pdf) + " 2>&1").find("No syntax or stream encoding errors"),
              std::string::npos);
    const std::string meta = ocrtest::run("pdfinfo -meta " + quote(pdf));
    EXPECT_NE(meta.find("<pdfaid:part>1</pdfaid:part>"), std::string::npos);
    EXPECT_NE(meta.find("<pdfaid:conformance>B</pdfaid:conformance>"), std::string::npos);

    // The images: ccitt, the TIFF's strips byte for byte, rendered as decoded.
    const std::string list = ocrtest::run("pdfimages -list " + quote(pdf));
    ASSERT_EQ(linesOf(list).size(), 4u) << list;
    for (int page = 1; page <= 2; ++page) {
        const std::string name = "page" + std::to_string(page);
        EXPECT_NE(linesOf(list)[page + 1].find(" ccitt "), std::string::npos) << list;
        ASSERT_EQ(runTool({"decode", dir / (name + ".vork"), dir / (name + ".tif"), "--dpi", "300"}).exitCode, kOk);
        ASSERT_EQ(runTool({"decode", dir / (name + ".vork"), dir / (name + "-decoded.pbm")}).exitCode, kOk);
    }
    ocrtest::run("pdfimages -ccitt " + quote(pdf) + " " + quote(dir / "image"));
    EXPECT_TRUE(harness::readBytes(dir / "image-000.ccitt") == tiffStrip(dir / "page1.tif"));
    EXPECT_TRUE(harness::readBytes(dir / "image-001.ccitt") == tiffStrip(dir / "page2.tif"));
    ocrtest::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pbmraw -r300 -dFirstPage=1 -dLastPage=1 -o " +
                 quote(dir / "render1.pbm") + " " + quote(pdf));
    testsupport::Bitmap rendered, decoded;
    ASSERT_TRUE(testsupport::readPbm(dir / "render1.pbm", &rendered));
    ASSERT_TRUE(testsupport::readPbm(dir / "page1-decoded.pbm", &decoded));
    EXPECT_EQ(rendered.width, decoded.width);
    EXPECT_EQ(rendered.height, decoded.height);
    EXPECT_TRUE(rendered.bits == decoded.bits) << "Ghostscript's page differs from vork decode's";

    // The ALTO sidecar beside the document: XML, its words inside their pages.
    ASSERT_TRUE(fs::exists(dir / "scans.xml"));
    const std::string alto = ocrtest::run(
        "python3 -c " +
        quote("import sys, xml.etree.ElementTree as ET\n"
              "ns = '{http://www.loc.gov/standards/alto/ns-v4#}'\n"
              "root = ET.parse(sys.argv[1]).getroot()\n"
              "for page in root.iter(ns + 'Page'):\n"
              "    w, h = float(page.get('WIDTH')), float(page.get('HEIGHT'))\n"
              "    words = list(page.iter(ns + 'String'))\n"
              "    inside = all(float(s.get('HPOS')) + float(s.get('WIDTH')) <= w and\n"
              "                 float(s.get('VPOS')) + float(s.get('HEIGHT')) <= h for s in words)\n"
              "    print(int(w), int(h), len(words), inside)\n") +
        " " + quote(dir / "scans.xml") + " 2>&1");
    const std::vector<std::string> altoPages = linesOf(alto);
    ASSERT_EQ(altoPages.size(), 2u) << alto;
    std::istringstream first(altoPages[0]);
    unsigned width = 0, height = 0, words = 0;
    std::string inside;
    first >> width >> height >> words >> inside;
    EXPECT_EQ(width, harness::readPbm(dir / "page1-decoded.pbm").width);
    EXPECT_GT(words, 100u);
    EXPECT_EQ(inside, "True");
    EXPECT_EQ(altoPages[1], "850 1100 0 True");

    // The report: a line a page with what recognition did, then the document's,
    // then the run's summary.
    std::ifstream report(dir / "report.jsonl");
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(report, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3]["record"], "summary");
    for (int page = 0; page < 2; ++page) {
        const nlohmann::json& ocr = lines[page]["ocr"];
        EXPECT_EQ(lines[page]["page"], page + 1);
        EXPECT_EQ(ocr["ran"], true);
        EXPECT_EQ(ocr["ok"], true);
        EXPECT_EQ(ocr["language"], "eng");
        EXPECT_EQ(ocr["dpi_assumed"], false);
    }
    EXPECT_EQ(lines[0]["ocr"]["words"], words);
    EXPECT_GT(lines[0]["ocr"]["mean_confidence"].get<double>(), 80);
    EXPECT_EQ(lines[1]["ocr"]["words"], 0);
    EXPECT_EQ(lines[2]["written"], true);
    EXPECT_EQ(lines[2]["bytes"], fs::file_size(pdf));
}

// SIGINT while pages are recognised: the page under way ends, no further one
// starts, and neither the document nor its sidecar nor a temporary file is left.
TEST(MergeOcr, InterruptLeavesNothing) {
    Pages pages;
    ASSERT_TRUE(makePages(&pages));
    // Job control on (set -m): without it bash starts background jobs with SIGINT ignored.
    const harness::Run run = harness::runScript(R"(
        set -m
        "$VORK" merge doc.pdf page1.vork page2.vork page1.vork --ocr --jobs 1 --dpi 300 \
            --ocr-sidecar txt 2> log &
        pid=$!
        for i in $(seq 3000); do grep -q '^\[1/3\]' log && break; sleep 0.01; done
        kill -INT $pid
        wait $pid
        echo "exit $?"
        cat log
        rm log
    )", pages.dir.path());
    EXPECT_NE(run.out.find("exit 130\n"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("no document written"), std::string::npos) << run.out;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(pages.dir.path())) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".vork" && entry.path().extension() != ".pbm") left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << run.out;
}

// A blank page (recognition is quick on it) as in/box/p1.vork below `dir`.
bool writeBlankFolder(const fs::path& dir) {
    vork::Bitmap blank;
    if (!vork::makeBitmap(850, 1100, 1, &blank).ok()) return false;
    fs::create_directories(dir / "in/box");
    harness::writePbm(dir / "blank.pbm", blank);
    return runTool({"encode", dir / "blank.pbm", dir / "in/box/p1.vork"}).exitCode == kOk;
}

// Blank pages only (recognition is quick on them): single-page PDFs and
// documents per folder with sidecars, the report's record, a page without a
// resolution, and what is refused before any page is decoded.
TEST(ConvertOcr, SidecarsReportAndRefusals) {
    Scratch dir;
    ASSERT_TRUE(writeBlankFolder(dir.path()));

    harness::Run run = runTool({"convert", dir / "in/", "--to", dir / "out", "--format", "pdf", "--ocr",
                                "--ocr-sidecar", "txt", "--report", dir / "report.jsonl", "-q"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_NE(run.err.find("assumes 300 dpi"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(dir / "out/box/p1.pdf"));
    EXPECT_TRUE(fs::exists(dir / "out/box/p1.txt"));
    std::ifstream report(dir / "report.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(report, line));
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["ocr"]["ran"], true);
    EXPECT_EQ(record["ocr"]["words"], 0);
    EXPECT_EQ(record["ocr"]["dpi_assumed"], true);

    run = runTool({"convert", dir / "in/", "--to", dir / "docs", "--format", "pdf", "--document-per-folder", "--ocr",
                   "--ocr-sidecar", "hocr", "--dpi", "100", "-q"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_TRUE(fs::exists(dir / "docs/box.pdf"));
    EXPECT_TRUE(fs::exists(dir / "docs/box.hocr"));

    // A sidecar in the way stops the document before its pages are read, as OUT would.
    { std::ofstream(dir / "doc.hocr") << "kept"; }
    run = runTool({"merge", dir / "doc.pdf", dir / "in/box/p1.vork", "--ocr", "--ocr-sidecar", "hocr"});
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.err;
    EXPECT_FALSE(fs::exists(dir / "doc.pdf"));
    EXPECT_EQ(harness::readBytes(dir / "doc.hocr"), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
    run = runTool({"merge", dir / "doc.pdf", dir / "in/box/p1.vork", "--ocr", "--ocr-sidecar", "hocr",
                   "--overwrite"});
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_NE(harness::readBytes(dir / "doc.hocr").size(), 4u);

    struct Refused {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Refused> refused = {
        {{"--ocr", "--ocr-lang", "xx"}, "no recognition data for the language \"xx\""},
        {{"--ocr-sidecar", "txt"}, "go with --ocr"},
        {{"--ocr", "--format", "tiff"}, "keeps the text in a PDF or a sidecar"},
    };
    // A document to standard output has nowhere beside it for a sidecar.
    run = runTool({"merge", "-", dir / "in/box/p1.vork", "--format", "pdf", "--ocr", "--ocr-sidecar", "txt"});
    EXPECT_EQ(run.exitCode, kCannotWrite) << run.err;
    EXPECT_NE(run.err.find("is a stream"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
    for (const Refused& c : refused) {
        std::vector<std::string> args = {"merge", dir / "refused.pdf", dir / "in/box/p1.vork"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run = runTool(args);
        EXPECT_EQ(run.exitCode, kUsage) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "refused.pdf"));
    }
}

// The names in `folder` that are not temporaries, sorted.
std::vector<std::string> namedIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!vork::isTemporaryName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The outcome the last run's report gives its file or document.
std::string lastOutcome(const std::string& report) {
    std::ifstream in(report);
    std::string outcome;
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json record = nlohmann::json::parse(line);
        if (record["record"] == "page" || record["record"] == "document") outcome = record["outcome"];
    }
    return outcome;
}

// --skip-existing leaves an output of this source only with the sidecar the run
// asks for: without it (its write failed after the output was named) the output
// is made again over itself and the sidecar made; a file that is not ours stays a
// conflict, sidecar or not. Files, documents per folder and merge alike.
TEST(ConvertOcr, SkipExistingMakesAgainAnOutputWithoutItsSidecar) {
    Scratch dir;
    ASSERT_TRUE(writeBlankFolder(dir.path()));

    struct Command {
        std::vector<std::string> args;
        std::string output, sidecar;
    };
    const std::vector<Command> commands = {
        {{"convert", dir / "in/", "--to", dir / "files", "--format", "pdf"}, dir / "files/box/p1.pdf",
         dir / "files/box/p1.txt"},
        {{"convert", dir / "in/", "--to", dir / "docs", "--format", "pdf", "--document-per-folder"},
         dir / "docs/box.pdf", dir / "docs/box.txt"},
        {{"merge", dir / "book.pdf", dir / "in/box/p1.vork"}, dir / "book.pdf", dir / "book.txt"},
    };
    for (const Command& command : commands) {
        const std::string report = dir / (fs::path(command.output).stem().string() + "-report.jsonl");
        auto rerun = [&](bool skip) {
            std::vector<std::string> args = command.args;
            for (const char* arg : {"--ocr", "--ocr-sidecar", "txt"}) args.push_back(arg);
            if (skip) args.push_back("--skip-existing");
            args.push_back("--report");
            args.push_back(report);
            return runTool(args);
        };
        SCOPED_TRACE(command.output);
        const harness::Run first = rerun(false);
        ASSERT_EQ(first.exitCode, kOk) << first.err;
        const std::vector<uint8_t> made = harness::readBytes(command.output);

        struct Case {
            const char* what;
            bool dropSidecar, foreign;
            int exitCode;
            const char* outcome;
        };
        const Case cases[] = {
            {"both there", false, false, kOk, "skipped"},
            {"sidecar missing", true, false, kOk, "converted"},
            {"made again, then both there", false, false, kOk, "skipped"},
            {"not ours, sidecar missing", true, true, kCannotWrite, "conflict"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.dropSidecar) fs::remove(command.sidecar);
            if (c.foreign) harness::writeBytes(command.output, {'f', 'o', 'r', 'e', 'i', 'g', 'n'});
            const std::vector<uint8_t> before = harness::readBytes(command.output);
            const harness::Run run = rerun(true);
            EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
            EXPECT_EQ(lastOutcome(report), c.outcome);
            if (c.foreign) {
                EXPECT_EQ(harness::readBytes(command.output), before);
                EXPECT_FALSE(fs::exists(command.sidecar));
            } else {
                EXPECT_EQ(harness::readBytes(command.output), made);
                EXPECT_TRUE(fs::exists(command.sidecar));
            }
        }
        for (const auto& entry : fs::directory_iterator(fs::path(command.output).parent_path())) {
            EXPECT_FALSE(vork::isTemporaryName(entry.path().filename().string())) << entry.path();
        }
    }
}

// A batch's sidecar waits for the finisher with its output: neither has its name
// before the output's turn comes, both have theirs after, for a file converted
// and for a document alike.
TEST(ConvertOcr, ABatchHoldsTheSidecarWithItsOutput) {
    Scratch dir;
    fs::create_directories(dir / "out");
    harness::writeBytes(dir / "page.vork", harness::vorkFile(harness::pageImage(96, 64, 7)));
    vork::ocr::OcrRequest ocr;
    ocr.enabled = true;
    ocr.sidecar = vork::ocr::SidecarFormat::txt;

    vork::ConvertOptions options;
    options.output.format = vork::ImageFormat::pbm;
    options.ocr = ocr;
    std::promise<vork::FileReport> reported;
    {
        vork::OutputFinisher finisher(1, 4);
        // The finisher's one thread kept busy until the names are looked at.
        std::promise<void> looked;
        std::shared_future<void> go = looked.get_future().share();
        vork::PendingOutputs first;
        ASSERT_TRUE(vork::writeOutput(vork::planOutput(dir / "first.pbm"), {1, 2, 3},
                                      vork::ExistingOutput::refuse, 0, &first).ok());
        finisher.submit(std::move(first), [go](const vork::Status&) { go.wait(); });
        vork::convertFile(dir / "page.vork", dir / "out/page.pbm", options, "", finisher,
                          [&reported](vork::FileReport report) { reported.set_value(std::move(report)); });
        EXPECT_EQ(namedIn(dir / "out"), std::vector<std::string>{});
        looked.set_value();
    }
    const vork::FileReport report = reported.get_future().get();
    EXPECT_EQ(report.outcome, vork::Outcome::converted) << report.detail;
    EXPECT_TRUE(report.ocr.ran);
    EXPECT_EQ(namedIn(dir / "out"), (std::vector<std::string>{"page.pbm", "page.txt"}));

    vork::DocumentOptions document;
    document.format = vork::ImageFormat::pdf;
    document.ocr = ocr;
    vork::PendingOutputs held;
    document.held = &held;
    vork::DocumentResult result = vork::makeDocument({dir / "page.vork"}, dir / "out/book.pdf", document);
    ASSERT_TRUE(result.written) << result.status.message;
    EXPECT_FALSE(fs::exists(dir / "out/book.pdf"));
    EXPECT_FALSE(fs::exists(dir / "out/book.txt"));
    vork::documentNamed(dir / "out/book.pdf", held.finish(), &result);
    EXPECT_TRUE(result.written) << result.status.message;
    EXPECT_TRUE(fs::exists(dir / "out/book.pdf"));
    EXPECT_TRUE(fs::exists(dir / "out/book.txt"));
    EXPECT_EQ(harness::listFiles(dir / "out").size(), 4u);  // no temporary left
}

}  // namespace

namespace {

std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    for (const std::string& line : linesOf(text)) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// check --ocr says per page what recognition found, the record convert's report
// has for the same page; a damaged page is read as far as it is intact; nothing
// is written, and without --ocr the module is never loaded.
TEST(CheckOcr, RecordsEachPagesTextAsConvertDoes) {
    Pages pages;
    ASSERT_TRUE(makePages(&pages));
    const Scratch& dir = pages.dir;
    std::vector<uint8_t> cut = harness::readBytes(dir / "page2.vork");
    cut.resize(cut.size() / 2);
    harness::writeBytes(dir / "cut.vork", cut);

    harness::Run run = runTool({"check", dir / "page1.vork", dir / "page2.vork", dir / "cut.vork", "--ocr",
                                "--dpi", "300", "--json", "--jobs", "2"});
    ASSERT_EQ(run.exitCode, kTruncated) << run.err;
    const std::vector<nlohmann::json> lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    for (int page = 0; page < 3; ++page) {
        EXPECT_EQ(lines[page]["ocr"]["ran"], true) << lines[page];
        EXPECT_EQ(lines[page]["ocr"]["ok"], true) << lines[page];
        EXPECT_EQ(lines[page]["ocr"]["dpi"], 300);
    }
    EXPECT_GT(lines[0]["ocr"]["words"].get<unsigned>(), 100u);
    EXPECT_EQ(lines[1]["ocr"]["words"], 0);
    EXPECT_EQ(lines[2]["verdict"], "truncated");
    const nlohmann::json& summary = lines[3]["summary"]["ocr"];
    EXPECT_EQ(summary["pages"], 3);
    EXPECT_EQ(summary["failed"], 0);
    EXPECT_EQ(summary["words"], lines[0]["ocr"]["words"]);

    // The record convert's report has of the same page, field for field.
    run = runTool({"convert", dir / "page1.vork", "--to", dir / "out", "--format", "pdf", "--dpi", "300", "--ocr",
                   "--report", dir / "report.jsonl", "-q"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    std::ifstream report(dir / "report.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(report, line));
    EXPECT_EQ(nlohmann::json::parse(line)["ocr"], lines[0]["ocr"]);

    // The text form, with no resolution given: assumed, and said so.
    run = runTool({"check", dir / "page2.vork", "--ocr"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_NE(run.out.find("rows intact; text: 0 words, mean confidence 0.0 (eng at 300 dpi assumed)\n"),
              std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\ntext: 0 words recognised on 1 page\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("assumes 300 dpi"), std::string::npos) << run.err;

    // Without --ocr the module is never loaded (the loader's own log says what it
    // loads), and the record is as before; with a module that cannot load, the run
    // stops before any page is read.
    run = runTool({"check", dir / "page2.vork", "--json"}, "LD_DEBUG=files ");
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_EQ(run.err.find("vork-ocr"), std::string::npos) << run.err;
    EXPECT_FALSE(jsonLines(run.out)[0].contains("ocr")) << run.out;
    EXPECT_FALSE(jsonLines(run.out)[1]["summary"].contains("ocr")) << run.out;
    run = runTool({"check", dir / "page2.vork", "--ocr", "-q"}, "LD_DEBUG=files ");
    EXPECT_NE(run.err.find("vork-ocr"), std::string::npos);
    const std::string noModule = "VORK_OCR_MODULE=" + quote(dir / "none.so") + " ";
    run = runTool({"check", dir / "page2.vork", "--ocr"}, noModule);
    EXPECT_EQ(run.exitCode, kUsage);
    EXPECT_NE(run.err.find("text recognition is not"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;

    struct Refused {
        std::vector<std::string> args;
        std::string says;
    };
    for (const Refused& c : std::vector<Refused>{
             {{"--ocr", "--ocr-lang", "xx"}, "no recognition data for the language \"xx\""},
             {{"--ocr-lang", "deu"}, "go with --ocr"},
             {{"--dpi", "300"}, "go with --ocr"},
             {{"--ocr", "--dpi", "many"}, "many"},
         }) {
        std::vector<std::string> args = {"check", dir / "page2.vork"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run = runTool(args);
        EXPECT_EQ(run.exitCode, kUsage) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

}  // namespace
