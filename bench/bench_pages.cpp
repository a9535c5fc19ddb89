/*
 * Renders a fixed list of document pages at two resolutions and codes each as three VORK variants
 * and a Group 4 TIFF. A source is found or drawn first, then rendered to a PBM in the cache
 * folder, read back and coded in memory. PBMs already in the cache are used again, while the
 * codings are made anew on each call. A missing document or a failed rendering only shortens the
 * set, but a failed VORK coding gives up the whole of it. The VORK files can then be written out
 * with a list of their sizes.
 */
#include "bench_pages.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "encoder/encoder.h"
#include "g4_codec.h"
#include "document_pages.h"
#include "test_images.h"

#ifndef VORK_BENCH_PAGE_CACHE
// A relative path, so without a definition from the build the cache lands in the working
// directory.
#define VORK_BENCH_PAGE_CACHE "bench-pages"
#endif

namespace benchpages {

using namespace vork::detail;

namespace {

// A document and the pages taken from it.
struct Document {
    const char* name;
    const char* folder;  // the package's documentation folder; "" for the halftoned page of our own
    // 0 marks an unused slot, which codedPages passes over.
    int pages[2];
};

// With two resolutions the seven pages named here give at most 14 coded ones, in the order of this
// table.
const Document kDocuments[] = {
    {"libtasn1", "/usr/share/doc/libtasn1-doc", {28, 31}},     // text, tables
    {"shared-mime-info", "/usr/share/doc/shared-mime-info", {5, 0}},
    {"valgrind", "/usr/share/doc/valgrind", {20, 40}},         // small type, listing
    {"bzip2", "/usr/share/doc/bzip2", {18, 0}},                // code listing
    {"halftone", "", {1, 0}},                                  // dithered greys
};

const int kDpis[] = {200, 300};

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// mkdir fails when the folder is already there; its result is not looked at, so a later call just
// returns the same path.
std::string cache() {
    mkdir(VORK_BENCH_PAGE_CACHE, 0777);
    return VORK_BENCH_PAGE_CACHE;
}

// Shades of grey that ghostscript's halftone screen turns into dots: a ramp, grey
// boxes behind text and a photograph-like radial blend.
bool writeHalftonePage(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%%!PS\n");
    // Forty strips 12 points wide run from x = 66 to 546, their grey rising in steps of 0.025 from
    // 0 to 0.975.
    for (int i = 0; i < 40; ++i) {
        std::fprintf(f, "%.3f setgray %d 560 12 200 rectfill\n", i / 40.0, 66 + i * 12);
    }
    std::fprintf(f, "/Times-Roman findfont 10 scalefont setfont\n");
    // The boxes are grey 0.60, 0.72 and 0.84 with their lower edges at 400, 260 and 120. Nine
    // lines of text fit in each: in the first they run from y = 505 down to 409, inside its 400 to
    // 520.
    for (int box = 0; box < 3; ++box) {
        std::fprintf(f, "%.2f setgray 72 %d 468 120 rectfill 0 setgray\n", 0.6 + box * 0.12, 400 - box * 140);
        for (int line = 0; line < 9; ++line) {
            std::fprintf(f, "80 %d moveto (Grey behind text: the screen makes dots of every shade, row after row.) show\n",
                         505 - box * 140 - line * 12);
        }
    }
    // The discs are painted from the largest down, each over the one before: step 0 is black with
    // radius 60, step 30 is mid-grey with radius 30, and so the blend brightens towards the
    // centre.
    std::fprintf(f, "gsave 306 130 translate 0 1 60 { dup 60 div setgray 60 exch sub 0 0 3 -1 roll 0 360 arc fill } for grestore\n");
    std::fprintf(f, "showpage\n");
    // Buffered output may reach the disk only on closing, so the result of fclose is part of
    // whether the page was written.
    return std::fclose(f) == 0;
}

// The document as a file ghostscript reads, or "" when it is not on this machine.
std::string source(const Document& doc, const std::string& folder) {
    if (doc.folder[0] == '\0') {
        const std::string ps = folder + "/halftone.ps";
        // An existing file is used as it is. A change to writeHalftonePage shows only once
        // halftone.ps and the PBMs rendered from it are removed from the cache.
        return exists(ps) || writeHalftonePage(ps) ? ps : "";
    }
    return testsupport::packagePdf(doc.folder, doc.name, folder);
}

}  // namespace

std::vector<CodedPage> codedPages(std::string* why) {
    const std::string folder = cache();
    std::vector<CodedPage> pages;
    for (const Document& doc : kDocuments) {
        const std::string input = source(doc, folder);
        if (input.empty()) {
            std::fprintf(stderr, "bench pages: %s is not on this machine, left out\n", doc.name);
            continue;
        }
        for (int dpi : kDpis) {
            for (int page : doc.pages) {
                if (page == 0) continue;
                // Document, page and resolution are all in the name because it is also the key of
                // the cache: another page number in the table gets a new PBM and not an old one.
                const std::string name = std::string(doc.name) + "-p" + std::to_string(page) + "-" +
                                         std::to_string(dpi) + "dpi";
                const std::string pbm = folder + "/" + name + ".pbm";
                testsupport::Bitmap image;
                // Rendering is tried only when the PBM is absent, and the file is read in either
                // case, so a cached page and a fresh one take the same path from here.
                if ((!exists(pbm) && !testsupport::renderPage(input, page, dpi, pbm, nullptr)) ||
                    !testsupport::readPbm(pbm, &image)) {
                    std::fprintf(stderr, "bench pages: %s did not render, left out\n", name.c_str());
                    continue;
                }
                CodedPage coded;
                coded.name = name;
                coded.width = image.width;
                coded.height = image.height;
                coded.stride = image.stride;
                // PBM's bit 1 is black; under header flags 0 palette index 1 is white.
                const testsupport::Bitmap indices = testsupport::inverted(image);
                EncoderOptions noRepeats;
                noRepeats.repeats = false;
                EncoderOptions seeded;
                seeded.seeded = true;
                // A constant seed, so that each run asks the encoder for the same random choices
                // and timings can be compared.
                seeded.seed = 0x5EED;
                std::string error;
                if (!encodeVork(indices.view(), EncoderOptions{}, &coded.vork, nullptr, &error) ||
                    !encodeVork(indices.view(), noRepeats, &coded.noRepeats, nullptr, &error) ||
                    !encodeVork(indices.view(), seeded, &coded.seeded, nullptr, &error)) {
                    if (why) *why = name + ": " + error;
                    return {};
                }
                // This takes the image as read, not the inverted indices: in a min-is-white TIFF a
                // 1 is black, as in PBM.
                coded.g4 = encodeG4Tiff(image.bits.data(), image.width, image.height, image.stride);
                pages.push_back(std::move(coded));
            }
        }
    }
    if (pages.empty() && why && why->empty()) *why = "no document of the page set is on this machine";
    return pages;
}

// why must not be null here, unlike in codedPages, since a failed write stores its message there
// unasked.
bool writeCodedPages(const std::vector<CodedPage>& pages, const std::string& folder, std::string* why) {
    mkdir(folder.c_str(), 0777);
    auto write = [&](const std::string& path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) *why = "cannot write " + path;
        return bool(out);
    };
    std::string list;
    for (const CodedPage& page : pages) {
        if (!write(folder + "/" + page.name + ".vork", page.vork) ||
            !write(folder + "/" + page.name + ".norepeats.vork", page.noRepeats) ||
            !write(folder + "/" + page.name + ".seeded.vork", page.seeded)) {
            return false;
        }
        list += page.name + " " + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
    }
    // The list is written last, after every page's files, so a failure on the way leaves no new
    // list naming files that were not written.
    return write(folder + "/list.txt", std::vector<uint8_t>(list.begin(), list.end()));
}

}  // namespace benchpages
