/*
 * Supplies page bitmaps from installed PDF manuals, or from one generated PostScript page when no
 * manual page loads. documentPages walks a fixed table, finds each PDF, renders pages missing from
 * the cache folder and reads them back. The cache goes by file name alone, so a change to the
 * rendering or the text page takes effect only once the old files are gone. Output of gzip and
 * ghostscript gets a name with the process id first and is then renamed. pageSource parses the
 * names documentPages builds, so the two must change together.
 */
#include "document_pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#ifndef VORK_TEST_PAGE_CACHE
// Used when the build passes no path: a folder relative to the working directory.
#define VORK_TEST_PAGE_CACHE "test-pages"
#endif

namespace testsupport {

namespace {

// The name starts both the page names and the cache file names. pageSource finds an entry by name
// plus "-p", so that prefix must fit one entry only.
struct Source {
    const char* name;
    const char* folder;  // package documentation, where Debian puts it: its one PDF
    // Page numbers count from 1, in order of preference; 0 marks an unused slot, so {5, 1, 0}
    // offers two pages.
    int pages[3];
};

// Dense pages of body text, listings and tables first, then a title page.
const Source kSources[] = {
    {"libtasn1", "/usr/share/doc/libtasn1-doc", {28, 31, 3}},
    {"shared-mime-info", "/usr/share/doc/shared-mime-info", {5, 1, 0}},
};

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A page of our own: lines of text in the built-in fonts, a rule and a box.
bool writeTextPage(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%%!PS\n/Times-Roman findfont 11 scalefont setfont\n");
    // Baselines run from 740 down to 740 - 55 * 12 = 80 points, which keeps the text above the
    // rule at 60.
    for (int line = 0; line < 56; ++line) {
        std::fprintf(f, "72 %d moveto (%03d  The row coder rebuilds each row from the row above it, "
                        "step by step; quick brown foxes.) show\n", 740 - line * 12, line);
    }
    std::fprintf(f, "/Helvetica-Bold findfont 18 scalefont setfont 72 760 moveto (Test page) show\n");
    std::fprintf(f, "2 setlinewidth 72 60 moveto 540 60 lineto stroke 400 80 100 40 rectstroke\nshowpage\n");
    // Buffered text may fail to reach the disk only at the final flush, so the result of fclose
    // decides.
    return std::fclose(f) == 0;
}

}  // namespace

std::string pageCacheFolder() {
    // Makes one level only, so the parent must exist. The result is ignored because the folder is
    // usually there already.
    mkdir(VORK_TEST_PAGE_CACHE, 0777);
    return VORK_TEST_PAGE_CACHE;
}

std::string packagePdf(const std::string& folder, const std::string& name, const std::string& cacheFolder) {
    std::string pdf, packed;
    std::error_code ec;
    // With the error code a missing folder yields an empty range instead of an exception, and the
    // function returns "".
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string path = entry.path().string();
        if (pdf.empty() && entry.path().extension() == ".pdf") pdf = path;
        // extension() would give just ".gz" here, hence the comparison of the last seven
        // characters. The length test keeps the subtraction from wrapping.
        if (packed.empty() && path.size() > 7 && path.compare(path.size() - 7, 7, ".pdf.gz") == 0) packed = path;
    }
    // Covers two cases: a plain PDF wins over a packed one, and with neither the returned string
    // is empty.
    if (!pdf.empty() || packed.empty()) return pdf;
    // Ghostscript reads plain PDF only.
    const std::string unpacked = cacheFolder + "/" + name + ".pdf";
    if (exists(unpacked)) return unpacked;
    const std::string temp = unpacked + ".tmp" + std::to_string(getpid());
    const std::string command = "gzip -dc '" + packed + "' > '" + temp + "'";
    if (std::system(command.c_str()) != 0 || std::rename(temp.c_str(), unpacked.c_str()) != 0) {
        std::remove(temp.c_str());
        return "";
    }
    return unpacked;
}

bool renderPage(const std::string& input, int page, int dpi, const std::string& output, std::string* why) {
    const std::string temp = output + ".tmp" + std::to_string(getpid());
    std::string command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r" + std::to_string(dpi);
    if (page > 0) command += " -dFirstPage=" + std::to_string(page) + " -dLastPage=" + std::to_string(page);
    command += " -sOutputFile='" + temp + "' '" + input + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !exists(temp)) {
        // Ghostscript's own output is discarded, so the command line is what a reader has to go
        // on.
        if (why) *why = "ghostscript failed: " + command;
        std::remove(temp.c_str());
        return false;
    }
    return std::rename(temp.c_str(), output.c_str()) == 0;
}

std::vector<DocumentPage> documentPages(int dpi, size_t maxPages, std::string* why) {
    const std::string folder = pageCacheFolder();
    std::vector<DocumentPage> pages;
    auto load = [&](const std::string& name, const std::string& input, int page) {
        const std::string file = folder + "/" + name + ".pbm";
        // A page that fails is skipped and the others go on, so *why can be set although pages are
        // returned; an empty result is the sign of failure.
        if (!exists(file) && !renderPage(input, page, dpi, file, why)) return;
        DocumentPage p{name, {}};
        if (readPbm(file, &p.image)) pages.push_back(std::move(p));
    };
    for (const Source& source : kSources) {
        const std::string pdf = packagePdf(source.folder, source.name, folder);
        if (pdf.empty()) continue;
        for (int page : source.pages) {
            // Counts the pages loaded, not those tried: a failed page leaves its place to the next
            // one.
            if (page == 0 || pages.size() >= maxPages) continue;
            load(std::string(source.name) + "-p" + std::to_string(page) + "-" + std::to_string(dpi) + "dpi",
                 pdf, page);
        }
    }
    if (pages.empty()) {
        const std::string ps = folder + "/text-page.ps";
        if (exists(ps) || writeTextPage(ps)) load("text-page-" + std::to_string(dpi) + "dpi", ps, 0);
    }
    return pages;
}

// Takes the number between "-p" and the next dash: "libtasn1-p28-300dpi" leaves "28-300dpi", where
// atoi stops at 28. A "text-page-..." name fits no prefix and gives false.
bool pageSource(const std::string& pageName, std::string* pdf, int* page) {
    for (const Source& source : kSources) {
        const std::string prefix = std::string(source.name) + "-p";
        if (pageName.compare(0, prefix.size(), prefix) != 0) continue;
        *page = std::atoi(pageName.c_str() + prefix.size());
        *pdf = packagePdf(source.folder, source.name, pageCacheFolder());
        return *page > 0 && !pdf->empty();
    }
    return false;
}

}  // namespace testsupport
