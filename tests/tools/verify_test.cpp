// Outputs that know their source, resumes that trust only them, and `vork verify`:
// the provenance read back by libtiff, libpng and qpdf, and every way an output
// can go wrong after a run found and named.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/harness.h"
#include "vork/vork.h"

namespace fs = std::filesystem;
using harness::jsonLines;
using harness::runScript;
using harness::runTool;
using harness::Scratch;
using namespace harness::exitcodes;

namespace {

constexpr int kMissing = 10, kChanged = 11, kUnprovable = 12, kExtra = 13;

using harness::vorkFile;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Three pages in a box, converted with a report; the source time fixed.
struct Run3 {
    Scratch dir;
    std::vector<vork::Bitmap> pages;
    Run3() {
        fs::create_directories(dir / "src/box");
        for (uint32_t i = 0; i < 3; ++i) {
            pages.push_back(harness::pageImage(120, 80, 10 + i));
            const std::string path = dir / ("src/box/p" + std::to_string(i) + ".vork");
            harness::writeBytes(path, vorkFile(pages.back()));
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        }
    }
    harness::Run convert(const std::string& format, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"convert", dir / "src/", "--to", dir / ("out-" + format), "--format",
                                         format,    "--report", dir / ("r-" + format + ".jsonl"), "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        return runTool(args);
    }
    harness::Run verify(const std::string& format) const {
        return runTool({"verify", dir / ("r-" + format + ".jsonl"), "--to", dir / ("out-" + format), "-q"});
    }
};

std::string tiffText(TIFF* tiff, ttag_t tag) {
    char* value = nullptr;
    return TIFFGetField(tiff, tag, &value) == 1 && value != nullptr ? value : "";
}

}  // namespace

// Every format names its source, hashes and tool where its own readers look, dates
// itself by the source, and is made the same again from the same source.
TEST(Provenance, EveryOutputNamesItsSourceInItsOwnMetadata) {
    Run3 run;
    const std::string source = run.dir / "src/box/p1.vork";
    std::string sourceSha;
    ASSERT_EQ(run.convert("tiff").exitCode, kOk);
    const std::vector<nlohmann::json> report =
        harness::pageRecords(jsonLines(text(harness::readBytes(run.dir / "r-tiff.jsonl"))));
    ASSERT_EQ(report.size(), 3u);
    for (const auto& line : report) {
        if (line.value("input", "") == source) sourceSha = line["source_sha256"];
    }
    ASSERT_EQ(sourceSha.size(), 64u);
    const std::string pixels = harness::pixelSha256(run.pages[1]);
    struct stat sourceStat {};
    ASSERT_EQ(::stat(source.c_str(), &sourceStat), 0);

    // TIFF, through libtiff: DocumentName, Software, DateTime and the XMP packet.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen((run.dir / "out-tiff/box/p1.tif").c_str(), "r"), TIFFClose);
    ASSERT_TRUE(tiff);
    EXPECT_EQ(tiffText(tiff.get(), TIFFTAG_DOCUMENTNAME), "box/p1.vork");
    EXPECT_EQ(tiffText(tiff.get(), TIFFTAG_SOFTWARE), std::string("vork ") + vork::versionString());
    char date[32];
    std::tm parts{};
    gmtime_r(&sourceStat.st_mtime, &parts);
    std::strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &parts);
    EXPECT_EQ(tiffText(tiff.get(), TIFFTAG_DATETIME), date);
    uint32_t xmpSize = 0;
    const char* xmp = nullptr;
    ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_XMLPACKET, &xmpSize, &xmp), 1);
    const std::string packet(xmp, xmpSize);
    EXPECT_TRUE(has(packet, "vork:sourceSha256=\"" + sourceSha + "\"")) << packet;
    EXPECT_TRUE(has(packet, "vork:pixelSha256=\"" + pixels + "\"")) << packet;
    EXPECT_TRUE(has(packet, "vork:source=\"box/p1.vork\"")) << packet;

    // PNG, through libpng: the XMP iTXt chunk and tIME.
    ASSERT_EQ(run.convert("png").exitCode, kOk);
    const harness::PngFacts png = harness::readPngFacts(run.dir / "out-png/box/p1.png");
    ASSERT_EQ(png.text.count("XML:com.adobe.xmp"), 1u);
    EXPECT_TRUE(has(png.text.at("XML:com.adobe.xmp"), "vork:pixelSha256=\"" + pixels + "\""));
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
            std::fopen((run.dir / "out-png/box/p1.png").c_str(), "rb"), std::fclose);
        png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(reader);
        png_init_io(reader, file.get());
        png_read_info(reader, info);
        png_timep when = nullptr;
        ASSERT_EQ(png_get_tIME(reader, info, &when), PNG_INFO_tIME);
        EXPECT_EQ(when->year, parts.tm_year + 1900);
        EXPECT_EQ(when->day, parts.tm_mday);
        EXPECT_EQ(when->second, parts.tm_sec);
        png_destroy_read_struct(&reader, &info, nullptr);
    }

    // PBM: one comment line; PDF and PDF/A: the XMP metadata stream, through qpdf.
    ASSERT_EQ(run.convert("pbm").exitCode, kOk);
    EXPECT_TRUE(has(text(harness::readBytes(run.dir / "out-pbm/box/p1.pbm")),
                    "\n# vork:source=\"box/p1.vork\" vork:sourceBytes="));
    ASSERT_EQ(run.convert("pdf", {"--pdfa"}).exitCode, kOk);
    const harness::Run shown = runScript("qpdf --show-object=trailer out-pdf/box/p1.pdf >/dev/null && "
                                         "qpdf --qdf --object-streams=disable out-pdf/box/p1.pdf - | "
                                         "grep -a -c 'vork:pixelSha256=\"" + pixels + "\"'",
                                         run.dir.path());
    EXPECT_EQ(shown.out, "1\n") << shown.err;
    const harness::Run pdfa = runScript("python3 " VORK_PDF_METADATA_CHECK " out-pdf/box/p1.pdf", run.dir.path());
    EXPECT_EQ(pdfa.exitCode, 0) << pdfa.out << pdfa.err;
    EXPECT_TRUE(has(pdfa.out, "part=1\nconformance=B\n")) << pdfa.out;

    // The output is dated as the source (cp -p), and the same source makes the same bytes.
    for (const char* output : {"out-tiff/box/p1.tif", "out-png/box/p1.png", "out-pdf/box/p1.pdf"}) {
        struct stat outputStat {};
        ASSERT_EQ(::stat((run.dir / output).c_str(), &outputStat), 0);
        EXPECT_EQ(outputStat.st_mtime, sourceStat.st_mtime) << output;
    }
    const std::vector<uint8_t> first = harness::readBytes(run.dir / "out-pdf/box/p1.pdf");
    ASSERT_EQ(run.convert("pdf", {"--pdfa", "--overwrite"}).exitCode, kOk);
    EXPECT_EQ(harness::readBytes(run.dir / "out-pdf/box/p1.pdf"), first);
}

// --skip-existing leaves only this source's whole output; anything else at its
// name is a conflict (exit 5), left as it is, and --overwrite replaces it.
TEST(Provenance, AResumeSkipsOnlyTheWholeOutputOfTheSameSource) {
    for (const std::string format : {"tiff", "png", "pbm", "pdf"}) {
        SCOPED_TRACE(format);
        Run3 run;
        ASSERT_EQ(run.convert(format).exitCode, kOk);
        const std::string extension = format == "tiff" ? "tif" : format;
        const std::string out = run.dir / ("out-" + format + "/box/p");
        harness::writeBytes(out + "0." + extension, harness::readBytes(out + "1." + extension));  // another page
        harness::writeBytes(out + "2." + extension, {'f', 'o', 'r', 'e', 'i', 'g', 'n'});          // a foreign file
        const std::vector<uint8_t> foreign = harness::readBytes(out + "2." + extension);

        harness::Run resumed = run.convert(format, {"--skip-existing"});
        EXPECT_EQ(resumed.exitCode, kCannotWrite) << resumed.out;
        EXPECT_TRUE(has(resumed.out, "conflict: 2 ")) << resumed.out;
        EXPECT_TRUE(has(resumed.out, "it was made from box/p1.vork")) << resumed.out;
        EXPECT_TRUE(has(resumed.out, "skipped: 1 whose output exists")) << resumed.out;
        EXPECT_EQ(harness::readBytes(out + "2." + extension), foreign);
        // The skipped line holds the hashes the output's provenance holds.
        const std::vector<nlohmann::json> lines = jsonLines(text(harness::readBytes(run.dir / ("r-" + format + ".jsonl"))));
        std::size_t conflicts = 0;
        for (const auto& line : lines) {
            // (Not every record has an outcome: the summary, an entry left alone.)
            conflicts += line.value("outcome", "") == "conflict" && line["exit_code"] == kCannotWrite;
            if (line.value("outcome", "") == "skipped") {
                EXPECT_EQ(line["sha256"], harness::pixelSha256(run.pages[1]));
            }
        }
        EXPECT_EQ(conflicts, 2u);

        ASSERT_EQ(run.convert(format, {"--overwrite"}).exitCode, kOk);
        resumed = run.convert(format, {"--skip-existing"});
        EXPECT_EQ(resumed.exitCode, kOk) << resumed.out;
        EXPECT_TRUE(has(resumed.out, "skipped: 3 whose output exists")) << resumed.out;
        EXPECT_EQ(run.verify(format).exitCode, kOk);
    }
}

// What can befall an output after its run, each found and named with its own exit
// code: a changed bit (neither proven nor resumed over), a deleted output, a stray
// file (a killed run's temporary), another page under an output's name.
TEST(Verify, ChangedMissingStrayAndReplacedOutputsAreFoundAndNamed) {
    for (const std::string format : {"tiff", "png", "pdf"}) {
        SCOPED_TRACE(format);
        Run3 run;
        ASSERT_EQ(run.convert(format).exitCode, kOk);
        harness::Run proof = run.verify(format);
        ASSERT_EQ(proof.exitCode, kOk) << proof.out;
        EXPECT_TRUE(has(proof.out, "proven: 3 of 3 outputs")) << proof.out;

        const std::string extension = format == "tiff" ? "tif" : format;
        const std::string out = run.dir / ("out-" + format + "/box/p");
        // One bit of the coded page: for PNG inside its compressed data, which libpng
        // then refuses (a CRC error); for TIFF and PDF inside the Group 4 strip.
        std::vector<uint8_t> bytes = harness::readBytes(out + "1." + extension);
        const std::size_t at = format == "tiff" ? 12 : format == "pdf" ? text(bytes).find("stream\n", text(bytes).find("/CCITTFaxDecode")) + 12
                                                                : text(bytes).find("IDAT") + 14;
        bytes[at] ^= 0x08;
        harness::writeBytes(out + "1." + extension, bytes);
        proof = run.verify(format);
        EXPECT_TRUE(has(proof.out, "box/p1." + extension)) << proof.out;
        EXPECT_TRUE(format == "png" ? proof.exitCode == kUnprovable : proof.exitCode == kChanged) << proof.out;
        harness::Run skip = run.convert(format, {"--skip-existing"});
        EXPECT_EQ(skip.exitCode, kCannotWrite) << skip.out;  // never resumed over

        ASSERT_EQ(run.convert(format, {"--overwrite"}).exitCode, kOk);
        fs::remove(out + "2." + extension);
        proof = run.verify(format);
        EXPECT_EQ(proof.exitCode, kMissing) << proof.out;
        EXPECT_TRUE(has(proof.out, "missing " + out + "2." + extension)) << proof.out;

        ASSERT_EQ(run.convert(format, {"--skip-existing"}).exitCode, kOk);
        harness::writeBytes(run.dir / ("out-" + format + "/box/.p9.tmp-abc"), {'x'});
        proof = run.verify(format);
        EXPECT_EQ(proof.exitCode, kExtra) << proof.out;
        EXPECT_TRUE(has(proof.out, "extra " + run.dir / ("out-" + format + "/box/.p9.tmp-abc"))) << proof.out;
        fs::remove(run.dir / ("out-" + format + "/box/.p9.tmp-abc"));

        // Another page under p0's name, its own provenance intact.
        harness::writeBytes(out + "0." + extension, harness::readBytes(out + "1." + extension));
        proof = runTool({"verify", run.dir / ("r-" + format + ".jsonl"), "--to", run.dir / ("out-" + format), "-q",
                         "--json"});
        EXPECT_EQ(proof.exitCode, kChanged) << proof.out;
        std::size_t changed = 0;
        for (const auto& line : jsonLines(proof.out)) {
            if (line["proof"] == "changed") {
                ++changed;
                EXPECT_EQ(line["output"], out + "0." + extension);
                EXPECT_TRUE(has(line["detail"].get<std::string>(), "box/p1.vork")) << line.dump();
            }
        }
        EXPECT_EQ(changed, 1u);
    }
}

// With no report, each output stands on its own record, its source found below --sources.
TEST(Verify, WithoutAReportTheOutputsProveThemselves) {
    Run3 run;
    ASSERT_EQ(run.convert("tiff").exitCode, kOk);
    harness::Run proof = runTool({"verify", "--to", run.dir / "out-tiff", "--sources", run.dir / "src/", "-q"});
    EXPECT_EQ(proof.exitCode, kOk) << proof.out;
    EXPECT_TRUE(has(proof.out, "proven: 3 of 3 outputs")) << proof.out;
    // The source changed to another page since: the output no longer proves it.
    harness::writeBytes(run.dir / "src/box/p2.vork", vorkFile(run.pages[0]));
    proof = runTool({"verify", "--to", run.dir / "out-tiff", "--sources", run.dir / "src", "-q"});
    EXPECT_EQ(proof.exitCode, kChanged) << proof.out;
    EXPECT_TRUE(has(proof.out, "src/box/p2.vork now decodes to")) << proof.out;
    harness::writeBytes(run.dir / "out-tiff/notes.txt", {'n'});
    proof = runTool({"verify", "--to", run.dir / "out-tiff", "-q"});
    EXPECT_TRUE(has(proof.out, "extra " + run.dir / "out-tiff/notes.txt")) << proof.out;
}

namespace {

// Folders of pages made into documents (--document-per-folder), with a report.
struct Folders {
    Scratch dir;
    std::map<std::string, std::vector<vork::Bitmap>> pages;  // folder -> its pages in order
    Folders() {
        uint32_t seed = 40;
        for (const std::string folder : {"a", "b", "c", "d"}) {
            fs::create_directories(dir / ("src/" + folder));
            for (uint32_t i = 0; i < 3; ++i) {
                pages[folder].push_back(harness::pageImage(96, 64, seed++));
                harness::writeBytes(dir / ("src/" + folder + "/p" + std::to_string(i) + ".vork"),
                                    vorkFile(pages[folder].back()));
            }
        }
    }
    std::string out(const std::string& format) const { return dir / ("out-" + format); }
    std::string report(const std::string& format) const { return dir / ("r-" + format + ".jsonl"); }
    harness::Run convert(const std::string& format, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"convert", dir / "src/", "--to", out(format), "--format", format,
                                         "--document-per-folder", "--report", report(format), "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        return runTool(args);
    }
    harness::Run verify(const std::string& format) const {
        return runTool({"verify", report(format), "--to", out(format), "-q"});
    }
    // The report's document records, the last of each document winning.
    std::map<std::string, nlohmann::json> records(const std::string& format) const {
        std::map<std::string, nlohmann::json> found;
        for (const auto& line : jsonLines(text(harness::readBytes(report(format))))) {
            if (line.contains("sources")) found[line["output"]] = line;
        }
        return found;
    }
};

std::string extensionOf(const std::string& format) { return format == "tiff" ? "tif" : format; }

}  // namespace

// A document names every page's source, in order, where its own readers look: the
// PDF's XMP (an XML parser, with the PDF/A extension schema declaring every
// property), each TIFF page's tag 700 (libtiff); the report's record agrees, and
// the same pages make the same bytes.
TEST(DocumentProvenance, EveryPageNamesItsSourceInOrder) {
    Folders run;
    for (const std::string format : {"pdf", "tiff"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(run.convert(format, format == "pdf" ? std::vector<std::string>{"--pdfa"}
                                                      : std::vector<std::string>{}).exitCode, kOk);
        const std::string document = run.out(format) + "/b." + extensionOf(format);
        const nlohmann::json record = run.records(format).at(document);
        EXPECT_EQ(record["outcome"], "converted");
        ASSERT_EQ(record["sources"].size(), 3u);
        std::string expected;
        for (std::size_t i = 0; i < 3; ++i) {
            const nlohmann::json& page = record["sources"][i];
            EXPECT_EQ(page["source"], "b/p" + std::to_string(i) + ".vork");
            EXPECT_EQ(page["sha256"], harness::pixelSha256(run.pages["b"][i]));
            expected += "page=b/p" + std::to_string(i) + ".vork " + page["source_sha256"].get<std::string>() +
                        " " + page["sha256"].get<std::string>() + "\n";
        }
        if (format == "pdf") {
            const harness::Run facts = runScript("python3 " VORK_PDF_METADATA_CHECK " " + document, run.dir.path());
            EXPECT_EQ(facts.exitCode, 0) << facts.out << facts.err;
            EXPECT_TRUE(has(facts.out, "part=1\nconformance=B\n")) << facts.out;
            EXPECT_TRUE(has(facts.out, expected)) << facts.out;
            EXPECT_EQ(runScript("qpdf --check " + document, run.dir.path()).exitCode, 0);
        } else {
            std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(document.c_str(), "r"), TIFFClose);
            ASSERT_TRUE(tiff);
            std::string found;
            do {
                uint32_t size = 0;
                const char* xmp = nullptr;
                ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_XMLPACKET, &size, &xmp), 1);
                const std::string packet(xmp, size);
                auto value = [&](const std::string& name) {
                    const std::size_t at = packet.find(" vork:" + name + "=\"") + name.size() + 8;
                    return packet.substr(at, packet.find('"', at) - at);
                };
                EXPECT_EQ(tiffText(tiff.get(), TIFFTAG_DOCUMENTNAME), value("source"));
                found += "page=" + value("source") + " " + value("sourceSha256") + " " + value("pixelSha256") + "\n";
            } while (TIFFReadDirectory(tiff.get()) == 1);
            EXPECT_EQ(found, expected);
        }
        const std::vector<uint8_t> first = harness::readBytes(document);
        ASSERT_EQ(run.convert(format, format == "pdf" ? std::vector<std::string>{"--pdfa", "--overwrite"}
                                                      : std::vector<std::string>{"--overwrite"}).exitCode, kOk);
        EXPECT_EQ(harness::readBytes(document), first);
    }
}

// --skip-existing leaves only the whole document of exactly these pages: a page
// changed, added or reordered, or a foreign file there, is a conflict (exit 5)
// left as it is; --overwrite replaces it. merge resumes by the same rule.
TEST(DocumentResume, SkipsOnlyTheWholeDocumentOfTheSamePages) {
    for (const std::string format : {"pdf", "tiff"}) {
        SCOPED_TRACE(format);
        Folders run;
        ASSERT_EQ(run.convert(format).exitCode, kOk);
        const std::string ext = extensionOf(format);
        harness::Run resumed = run.convert(format, {"--skip-existing"});
        EXPECT_EQ(resumed.exitCode, kOk) << resumed.out;
        EXPECT_TRUE(has(resumed.out, "skipped: 4 whose document exists")) << resumed.out;
        const nlohmann::json skipped = run.records(format).at(run.out(format) + "/a." + ext);
        EXPECT_EQ(skipped["outcome"], "skipped");
        EXPECT_EQ(skipped["sources"][2]["sha256"], harness::pixelSha256(run.pages["a"][2]));
        EXPECT_EQ(skipped["sources"][2]["verdict"], nullptr);  // not decoded: read back

        // a: a page changed since; b: a page added; c: a foreign file at its name.
        harness::writeBytes(run.dir / "src/a/p1.vork", vorkFile(run.pages["a"][0]));
        harness::writeBytes(run.dir / "src/b/p3.vork", vorkFile(run.pages["a"][0]));
        harness::writeBytes(run.out(format) + "/c." + ext, {'n', 'o', 't', 'e'});
        const std::vector<uint8_t> before = harness::readBytes(run.out(format) + "/a." + ext);
        resumed = run.convert(format, {"--skip-existing"});
        EXPECT_EQ(resumed.exitCode, kCannotWrite) << resumed.out;
        EXPECT_TRUE(has(resumed.out, "conflict: 3 ")) << resumed.out;
        EXPECT_TRUE(has(resumed.out, "skipped: 1 ")) << resumed.out;
        EXPECT_TRUE(has(resumed.out, "page 2 was made from another version of a/p1.vork")) << resumed.out;
        EXPECT_TRUE(has(resumed.out, "it holds 3 pages, not 4")) << resumed.out;
        EXPECT_EQ(harness::readBytes(run.out(format) + "/a." + ext), before);
        EXPECT_EQ(text(harness::readBytes(run.out(format) + "/c." + ext)), "note");
        EXPECT_EQ(run.records(format).at(run.out(format) + "/c." + ext)["outcome"], "conflict");

        EXPECT_EQ(run.convert(format, {"--overwrite"}).exitCode, kOk);
        resumed = run.convert(format, {"--skip-existing"});
        EXPECT_EQ(resumed.exitCode, kOk) << resumed.out;
        EXPECT_TRUE(has(resumed.out, "skipped: 4 ")) << resumed.out;

        // merge: the same pages in the same order are skipped, another order is not.
        const std::string merged = run.dir / ("m." + ext);
        const std::string p0 = run.dir / "src/d/p0.vork", p1 = run.dir / "src/d/p1.vork";
        ASSERT_EQ(runTool({"merge", merged, p0, p1}).exitCode, kOk);
        harness::Run again = runTool({"merge", merged, p0, p1, "--skip-existing"});
        EXPECT_EQ(again.exitCode, kOk) << again.err;
        EXPECT_TRUE(has(again.out, "skipped")) << again.out;
        again = runTool({"merge", merged, p1, p0, "--skip-existing"});
        EXPECT_EQ(again.exitCode, kCannotWrite) << again.err;
        EXPECT_TRUE(has(again.err, "page 1 was made from " + p0)) << again.err;
        EXPECT_FALSE(has(again.err, "unreadable")) << again.err;  // no page was looked at
    }
}

// verify reads every page of a document back (a PDF's strips through qpdf, a
// TIFF's pages through libtiff) and names each page that is not its source's: a
// page replaced by another, pages reordered, a page missing, a changed bit.
TEST(DocumentVerify, ChangedMissingAndReplacedPagesAreNamed) {
    for (const std::string format : {"pdf", "tiff"}) {
        SCOPED_TRACE(format);
        Folders run;
        ASSERT_EQ(run.convert(format).exitCode, kOk);
        harness::Run proof = run.verify(format);
        EXPECT_EQ(proof.exitCode, kOk) << proof.out;
        EXPECT_TRUE(has(proof.out, "proven: 4 of 4 outputs")) << proof.out;
        const std::string ext = extensionOf(format);
        const std::string a = run.out(format) + "/a." + ext, b = run.out(format) + "/b." + ext;
        const std::string src = run.dir / "src/";

        // a: page 2 replaced by another page, with its own provenance intact.
        ASSERT_EQ(runTool({"merge", a, src + "a/p0.vork", src + "b/p0.vork", src + "a/p2.vork", "--overwrite"}).exitCode, kOk);
        // b: its last page gone.
        ASSERT_EQ(runTool({"merge", b, src + "b/p0.vork", src + "b/p1.vork", "--overwrite"}).exitCode, kOk);
        // c: one bit of page 3's strip.
        const std::string c = run.out(format) + "/c." + ext;
        std::vector<uint8_t> bytes = harness::readBytes(c);
        const std::string all = text(bytes);
        std::size_t at = 0;
        if (format == "pdf") {
            for (int k = 0; k < 3; ++k) at = all.find("/CCITTFaxDecode", at + 1);
            at = all.find("stream\n", at) + 12;
        } else {
            std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(c.c_str(), "r"), TIFFClose);
            ASSERT_TRUE(TIFFSetDirectory(tiff.get(), 2));
            uint64_t* offsets = nullptr;
            ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_STRIPOFFSETS, &offsets), 1);
            at = std::size_t(offsets[0]) + 4;
        }
        bytes[at] ^= 0x08;
        harness::writeBytes(c, bytes);

        proof = runTool({"verify", run.report(format), "--to", run.out(format), "-q", "--json"});
        EXPECT_EQ(proof.exitCode, kChanged) << proof.out;
        std::map<std::string, std::string> found;
        std::map<std::string, std::string> pageProofs;  // output -> each page's proof, in order
        for (const auto& line : jsonLines(proof.out)) {
            found[line["output"]] = line["proof"].get<std::string>() + ": " + line.value("detail", "");
            for (const auto& page : line.value("pages", nlohmann::json::array())) {
                pageProofs[line["output"]] += page["proof"].get<std::string>() + " ";
            }
        }
        EXPECT_EQ(pageProofs[a], "proven changed proven ");
        EXPECT_EQ(pageProofs[b], "proven proven missing ");
        EXPECT_TRUE(has(found[a], "changed: page 2: it holds the page of " + src + "b/p0.vork")) << found[a];
        EXPECT_FALSE(has(found[a], "page 1")) << found[a];
        EXPECT_TRUE(has(found[b], "it holds 2 pages, the report names 3")) << found[b];
        EXPECT_TRUE(has(found[b], "page 3 (" + src + "b/p2.vork) is missing")) << found[b];
        EXPECT_TRUE(has(found[c], "page 3: ")) << found[c];
        EXPECT_FALSE(has(found[c], "page 1")) << found[c];
        EXPECT_TRUE(has(found[run.out(format) + "/d." + ext], "proven")) << proof.out;

        // With no report, each page stands on its own record and its source.
        ASSERT_EQ(run.convert(format, {"--overwrite"}).exitCode, kOk);
        proof = runTool({"verify", "--to", run.out(format), "--sources", src, "-q"});
        EXPECT_EQ(proof.exitCode, kOk) << proof.out;
        EXPECT_TRUE(has(proof.out, "proven: 4 of 4 outputs")) << proof.out;
        harness::writeBytes(src + "d/p1.vork", vorkFile(run.pages["a"][0]));
        proof = runTool({"verify", "--to", run.out(format), "--sources", src, "-q"});
        EXPECT_EQ(proof.exitCode, kChanged) << proof.out;
        EXPECT_TRUE(has(proof.out, "page 2: the source " + src + "d/p1.vork now decodes to")) << proof.out;
    }
}

// Documents split in shards and from lists as files are: each document is made in
// exactly one shard (by its output name), the union is one whole run, proven.
TEST(DocumentResume, ShardsAndListsMakeEachDocumentOnce) {
    Folders run;
    const std::string whole = run.dir / "whole";
    ASSERT_EQ(runTool({"convert", run.dir / "src/", "--to", whole, "--format", "tiff", "--document-per-folder", "-q"}).exitCode, kOk);
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        const harness::Run part = run.convert("tiff", {"--shard", shard});
        EXPECT_EQ(part.exitCode, kOk) << part.out;
    }
    EXPECT_EQ(harness::listFiles(run.out("tiff")), harness::listFiles(whole));
    for (const std::string& name : harness::listFiles(whole)) {
        EXPECT_EQ(harness::readBytes(run.out("tiff") + "/" + name), harness::readBytes(whole + "/" + name)) << name;
    }
    std::size_t records = 0;
    for (const auto& line : jsonLines(text(harness::readBytes(run.report("tiff"))))) records += line.contains("sources");
    EXPECT_EQ(records, 4u);  // each document in one shard only
    EXPECT_EQ(run.verify("tiff").exitCode, kOk);

    // Two sources of one document (the pages of box/ itself and of box/box/, which
    // were once made into one document of both): the clash is reported and
    // recorded, in its one shard.
    fs::create_directories(run.dir / "clash/box");
    fs::copy_file(run.dir / "src/a/p0.vork", run.dir / "clash/p0.vork");
    fs::copy_file(run.dir / "src/a/p1.vork", run.dir / "clash/box/p0.vork");
    fs::rename(run.dir / "clash", run.dir / "box");
    int clashes = 0;
    for (const char* shard : {"1/2", "2/2"}) {
        const harness::Run part = runTool({"convert", run.dir / "box/", "--to", run.dir / "clashed", "--format", "pdf",
                                           "--document-per-folder", "--shard", shard, "--report", run.dir / "clash.jsonl", "-q"});
        clashes += part.exitCode == kCannotWrite;
    }
    EXPECT_EQ(clashes, 1);
    std::size_t recorded = 0;
    for (const auto& line : jsonLines(text(harness::readBytes(run.dir / "clash.jsonl")))) {
        recorded += line.value("outcome", "") == "failed" &&
                    has(line.value("detail", ""), "is already made from the folder of");
    }
    EXPECT_EQ(recorded, 1u);

    // A list of pages: each keeps its whole path below --to, a document per folder.
    std::string list;
    for (const char* page : {"src/c/p1.vork", "src/c/p0.vork", "src/c/p2.vork"}) list += std::string(page) + '\0';
    harness::writeBytes(run.dir / "list", std::vector<uint8_t>(list.begin(), list.end()));
    harness::Run listed = runScript("\"$VORK\" convert --files-from list -0 --to listed --format pdf --document-per-folder -q",
                                    run.dir.path());
    EXPECT_EQ(listed.exitCode, kOk) << listed.out << listed.err;
    EXPECT_TRUE(fs::exists(run.dir / "listed/src/c.pdf")) << listed.out;
    // merge takes its pages from a list, in the list's order, and keeps to its shard.
    harness::writeBytes(run.dir / "pages", {'s', 'r', 'c', '/', 'a', '/', 'p', '2', '.', 'v', 'o', 'r', 'k', '\n'});
    listed = runScript("\"$VORK\" merge m.pdf src/a/p0.vork --files-from pages --report m.jsonl", run.dir.path());
    EXPECT_EQ(listed.exitCode, kOk) << listed.err;
    const auto lines = jsonLines(text(harness::readBytes(run.dir / "m.jsonl")));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back()["record"], "summary");
    EXPECT_EQ(lines[lines.size() - 2]["sources"][1]["source"], "src/a/p2.vork");
    int made = 0;
    for (const char* shard : {"1/2", "2/2"}) {
        fs::remove(run.dir / "s.pdf");
        const harness::Run part = runScript(std::string("\"$VORK\" merge s.pdf src/a/p0.vork --shard ") + shard, run.dir.path());
        EXPECT_EQ(part.exitCode, kOk) << part.err;
        made += fs::exists(run.dir / "s.pdf");
    }
    EXPECT_EQ(made, 1);
}

// A run of documents stopped by SIGINT, then one killed (kill -9), then resumed
// with --skip-existing: the union is one uninterrupted run, byte for byte, with no
// temporary left, and verify proves it from the appended report.
TEST(DocumentResume, InterruptedAndKilledRunsResumeToOneWholeRun) {
    Scratch dir;
    for (uint32_t folder = 0; folder < 24; ++folder) {
        const std::string name = dir / ("src/f" + std::to_string(folder));
        fs::create_directories(name);
        for (uint32_t i = 0; i < 3; ++i) {
            harness::writeBytes(name + "/p" + std::to_string(i) + ".vork",
                                vorkFile(harness::pageImage(400, 300, folder * 3 + i)));
        }
    }
    const std::string run =
        "\"$VORK\" convert src/ --to out --format tiff --document-per-folder --skip-existing --report r.jsonl -q -j 1";
    const harness::Run script = runScript(
        "\"$VORK\" convert src/ --to whole --format tiff --document-per-folder -q >/dev/null || exit 1\n"
        // Job control: a background job of a script otherwise ignores SIGINT.
        "set -m\nstop() { " + run + " >/dev/null & pid=$!\n"
        "  for i in $(seq 400); do [ -n \"$(ls out 2>/dev/null)\" ] && break; sleep 0.005; done\n"
        "  kill -$1 $pid; wait $pid; echo \"$1=$?\"; }\n"
        "stop INT\nstop KILL\n" + run + " >/dev/null; echo \"resumed=$?\"\n"
        "\"$VORK\" verify r.jsonl --to out -q >/dev/null; echo \"verify=$?\"",
        dir.path());
    // Stopped part way (or, on a fast machine, done before the signal came).
    EXPECT_TRUE(has(script.out, "INT=130\n") || has(script.out, "INT=0\n")) << script.out << script.err;
    EXPECT_TRUE(has(script.out, "KILL=137\n") || has(script.out, "KILL=0\n")) << script.out << script.err;
    EXPECT_TRUE(has(script.out, "resumed=0\nverify=0\n")) << script.out << script.err;
    ASSERT_EQ(harness::listFiles(dir / "out"), harness::listFiles(dir / "whole"));
    for (const std::string& name : harness::listFiles(dir / "whole")) {
        EXPECT_EQ(harness::readBytes(dir / ("out/" + name)), harness::readBytes(dir / ("whole/" + name))) << name;
    }
}
