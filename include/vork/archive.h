// The archive layer: what every front end (the tool, the Python module and its
// cluster) does with VORK files beyond decoding them, written once on top of the
// library (vork/vork.h). One call converts one file, one call checks one file,
// one call makes one document (vork/archive/document.h makeDocument); each gives
// back a plain record that has one JSON form, the same whoever asks.
//
// The rules held here and nowhere else:
//   - a file's verdict: the library's vocabulary (vork::Verdict, verdictName),
//     with unreadable for an input that fails on its way (vork/archive/page.h);
//   - the exit code of each verdict and failure, and a batch's worst
//     (vork/archive/exit_codes.h);
//   - the partial note of a damaged page's outputs (partialNote) and its rows:
//     the ones recovered, the rest white;
//   - the magic test of a folder walk and of an input's format (beginsAsVork);
//   - output names and the rule that an output stays inside its target folder
//     (outputFor);
//   - the overwrite and skip rules and the atomic write (vork/archive/output_file.h);
//   - the writers, each page coded once: PNG, TIFF G4, PBM, PDF and PDF/A,
//     multi-page TIFF (vork/archive/image_io.h, g4.h, pdf_writer.h, document.h);
//   - the pixel hash (vork/archive/pixel_hash.h) and resolutions (resolution.h);
//   - the share of a batch --shard K/N keeps (vork/archive/shard.h);
//   - the per-file report record and its JSON line, with "_bytes" beside every
//     name that is not UTF-8 (vork/archive/json_line.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "vork/archive/document.h"
#include "vork/archive/exit_codes.h"
#include "vork/archive/image_io.h"
#include "vork/archive/ocr_pages.h"
#include "vork/archive/output_file.h"
#include "vork/archive/page.h"
#include "vork/archive/pdf_writer.h"
#include "vork/archive/pixel_hash.h"
#include "vork/archive/provenance.h"
#include "vork/archive/resolution.h"
#include "vork/archive/shard.h"
#include "vork/archive/stop.h"
#include "vork/archive/verify.h"
#include "vork/vork.h"

namespace vork {

// ---------------------------------------------------------------- names

// The first bytes of a file begin with the VORK magic (the library's probe
// decides): what a folder walk takes as a VORK file whatever its name, and what
// an input's format is sniffed as.
bool beginsAsVork(const uint8_t* data, std::size_t size);

// Where a file's output goes: `folder` / `relative` with a ".vork" extension (any
// case) replaced by the format's, any other name with it added; normalised. Fails
// (cannotWrite, nothing made) when the name would leave `folder`.
struct OutputName {
    std::string path;
    Status status;
};
OutputName outputFor(const std::string& folder, const std::string& relative, ImageFormat format);

// `path` lies inside `folder`, judged on the names alone.
bool staysInside(const std::string& folder, const std::string& path);

// ---------------------------------------------------------------- one file

// What converting one file needs besides the file.
struct ConvertOptions {
    OutputOptions output;   // format, resolution, partial, existing; output.pdf is per file
    PdfOptions pdf;         // a PDF's title, date and PDF/A before a file's defaults (pdfDefaults)
    // An output already there made from this same source (its provenance names
    // the source's path and SHA-256) and whole (its pixels read back to the hash
    // it holds) is left, the file skipped; any other file there is a conflict.
    bool skipExisting = false;
    bool hash = true;           // FileReport::sha256: the pixel hash of what was written
    uint64_t maxMemory = kDefaultMaxMemory;  // what the file's decode may allocate (0: no bound)
    ocr::OcrRequest ocr;  // a PDF's text layer and a sidecar beside the output (ocr_pages.h)
};

// conflict: --skip-existing found a file at the output's name that is not this
// source's whole output (another source's, a foreign or a damaged file); it is
// left as it is, exit code 5.
enum class Outcome { converted, partial, skipped, failed, conflict };
// "converted", "partial", "skipped", "failed", "conflict".
const char* outcomeName(Outcome outcome);

// The per-file record of a conversion: what the tool's --report holds a line of.
struct FileReport {
    std::string input;
    std::string output;
    Outcome outcome = Outcome::failed;
    bool decoded = false;      // the input was read and judged: verdict is set
    Verdict verdict = Verdict::unreadable;
    bool hasRows = false;      // rowsIntact, width and height are known
    uint32_t rowsIntact = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string pageDetail;    // the page's own detail: why it is not complete (not in the JSON)
    std::string sha256;        // the pixel hash of what was written (or found, skipped); empty when none
    std::string sourceSha256;  // SHA-256 of the source's bytes, as written into the output's provenance
    uint64_t bytes = 0;        // the output's size
    PageResolution resolution;
    double milliseconds = 0;
    int exitCode = kExitOk;
    std::string detail;        // why it failed, or what a partial output lacks
    ocr::PageOcr ocr;          // what recognition made of the page, when asked for

    // Decoded with rows that are not all intact: a partial output can show them.
    bool damaged() const { return decoded && hasRows && verdict != Verdict::complete; }
};

// Converts one VORK file (`input`, as read: a path) to `output` under the rules
// above: an output that cannot be written is refused before the input is read; an
// existing one is skipped (skipExisting), replaced (overwrite) or refused; a
// damaged page is written only with output.partial, marked partial. The output
// holds its provenance (vork/archive/provenance.h): `sourceName` (the input's
// path below the run's root; empty: the input's file name, as a file named alone
// to `convert` is), the source's size and SHA-256, the pixel hash and the tool; it
// is dated, and its modification time set, to the source's modification time, as
// `cp -p` does. An input that is not a regular file (a pipe, a FIFO) is read only
// once, by the decode: its output carries no record. Never throws.
FileReport convertFile(const std::string& input, const std::string& output, const ConvertOptions& options,
                       const std::string& sourceName = {});

// convertFile for a batch: the output is written and handed to `finisher`, and this
// returns while its data sync and rename wait there. `done` gets the file's report
// once the output has its name (or failed to get it: the report then says so, with
// its exit code), on a finisher thread or, when nothing waits, on this one. `done`
// must not throw.
void convertFile(const std::string& input, const std::string& output, const ConvertOptions& options,
                 const std::string& sourceName, OutputFinisher& finisher,
                 std::function<void(FileReport)> done);

// A document made with its outputs held (DocumentOptions::held) once they were finished:
// `named` is the finish's status. One whose sync or rename failed was not written,
// and says so as a failed write does.
void documentNamed(const std::string& output, const Status& named, DocumentResult* result);

// A file refused before it was looked at (a walk's failure, a clashing output name).
FileReport refusedFile(const std::string& input, const std::string& output, int exitCode, std::string why);

// The record as one JSON line (no newline): record ("page"), input, output, outcome, verdict,
// rows_intact, height, sha256, source_sha256, bytes, dpi, ms, exit_code, detail,
// and ocr when recognition was asked for (ocr_pages.h ocrJson).
std::string reportJson(const FileReport& report);

// The per-file record of a check.
struct CheckReport {
    std::string path;          // as shown: "standard input" for "-"
    Verdict verdict = Verdict::unreadable;
    std::string detail;
    bool hasRows = false;      // its size and rows are known
    uint32_t width = 0, height = 0, rowsIntact = 0;
    int32_t failedRow = -1;    // in stored order; -1 when none
    std::string sha256;        // with a hash asked for and rows to hash
    ocr::PageOcr ocr;          // what recognition made of the page, when asked for
};

// What checking one file needs besides the file.
struct CheckOptions {
    bool hash = false;  // CheckReport::sha256
    uint64_t maxMemory = kDefaultMaxMemory;
    // Recognise the text of every page with rows to show (a damaged page's intact
    // rows), at its resolution under `dpi` (none: kDefaultOcrDpi): the report
    // records what recognition made of it, and nothing is written. The page is then
    // decoded whole into memory, as a conversion does, not row by row.
    bool ocr = false;
    ocr::OcrOptions ocrOptions;
    DpiSetting dpi;
};

// Checks one file as `vork check` does: every row decoded, nothing written, memory
// fixed whatever the height (but with ocr); with `hash` the pixel hash of the rows
// (intact rows, the rest white). A page recognition fails on keeps its verdict; its
// ocr record says why.
CheckReport checkFile(const std::string& input, const CheckOptions& options);
CheckReport checkFile(const std::string& input, bool hash, uint64_t maxMemory = kDefaultMaxMemory);

// A failure found before the file was opened (a walk's): unreadable, with the reason.
CheckReport unreadableFile(const std::string& path, std::string why);

// The record as one JSON line: record ("page"), path, verdict, width, height,
// rows_intact, failed_row (with rows), detail, sha256 (with a hash), and ocr when
// recognition ran (ocr_pages.h ocrJson, as a conversion's record has it).
std::string reportJson(const CheckReport& report);

// ---------------------------------------------------------------- reports

// A run's report: JSON lines appended to a file ("-": standard output), each
// written whole and flushed as it comes, from any thread, so that an interrupted
// run still has the lines of what it did and a resumed one adds its own after
// them. A report holds whole lines only: each line goes out in one write and, when
// the write fails part-way (a full disk, a size limit), the file is cut back to
// where the line began; a report whose last line was torn by a run that could not
// finish it (no newline at its end) is cut back to its last whole line when opened
// (repaired() says so). A write that fails is kept (error()); the run goes on, and
// a report with lines missing is an output not made.
//
// Every line says what it records in its "record" field: "page" (a file's
// conversion, reportJson), "left_alone" (an entry a walk met and did not take,
// leftAloneJson) or "summary" (the run's own, its last line).
class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Fails with cannotWrite and the system's reason.
    Status open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }
    // One line; the newline is added.
    void append(const std::string& line);
    // Closes the file; the first error of any write or of the close, 0 when none.
    int close();
    int error() const;
    // What open mended, for the user to be told: the torn last line cut away;
    // empty when the report was whole.
    const std::string& repaired() const { return repaired_; }

private:
    int fd_ = -1;
    bool ours_ = false;       // opened here, closed here (not standard output)
    bool regular_ = false;    // a regular file: a torn line can be cut away
    mutable std::mutex mutex_;
    int error_ = 0;  // the first write that failed: its errno
    std::string repaired_;
};

// The record of an entry a walk met and did not take: path, reason (a short name
// of why: "not_vork", "walked_already", "output_folder", "temporary",
// "not_a_file", "not_started"), detail (the reason in words).
std::string leftAloneJson(const std::string& path, const std::string& reason, const std::string& detail);

}  // namespace vork
