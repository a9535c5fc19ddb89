// Outputs that know their source, resumes that trust only them, and `vork verify`:
// the provenance read back by libtiff, libpng and qpdf, and every way an output
// can go wrong after a run found and named.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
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

std::vector<uint8_t> vorkFile(const vork::Bitmap& image) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(vork::encode(image, {}, &bytes).ok());
    return bytes;
}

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
        if (line["input"] == source) sourceSha = line["source_sha256"];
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
            conflicts += line["outcome"] == "conflict" && line["exit_code"] == kCannotWrite;
            if (line["outcome"] == "skipped") {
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
