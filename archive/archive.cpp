// One file converted or checked, and the records of both: the calls every front
// end makes (vork/archive.h).
#include "vork/archive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vork/archive/json_line.h"

namespace fs = std::filesystem;

namespace vork {

// Fewer than four bytes give false before the probe runs, so `data` must hold `size` readable
// bytes but may be as short as the file it came from.
bool beginsAsVork(const uint8_t* data, std::size_t size) {
    // The first four bytes alone: the probe calls them truncated exactly when they
    // are the magic (a header cut right after it).
    HeaderInfo header;
    return size >= 4 && probeBuffer(data, 4, &header).code == StatusCode::truncated;
}

// Works on the text of the paths alone, so neither has to exist. With folder "out", "out/a/../b"
// becomes "b" and is inside, while "out/../x" becomes "../x" and is not.
bool staysInside(const std::string& folder, const std::string& path) {
    const fs::path relative = fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
    // The relative path is empty when there is no way from one to the other by text, as when one
    // path is absolute and the other is not.
    if (relative.empty() || relative.is_absolute()) return false;
    for (const fs::path& part : relative) {
        if (part == "..") return false;
    }
    return true;
}

// The path is filled in even when the status is a failure, so a caller must look at the status
// before writing to it.
OutputName outputFor(const std::string& folder, const std::string& relative, ImageFormat format) {
    fs::path name = relative;
    // Only an ending recognised as vork is taken off. Another name keeps its ending and gets the
    // new one after it, so two sources that differ in their ending do not fall on one output name.
    if (formatFromPath(name.filename().string()) == ImageFormat::vork) name.replace_extension();
    name += std::string(".") + formatExtension(format);
    const fs::path output = fs::path(folder) / name;
    OutputName result;
    result.path = output.lexically_normal().string();
    // A `relative` with ".." can climb out of the folder, and an absolute one replaces the folder
    // altogether when joined with "/", so the joined path is what gets checked.
    if (!staysInside(folder, output.string())) {
        result.status = Status::failure(StatusCode::cannotWrite, "its output name would leave the output folder");
    }
    return result;
}

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::converted: return "converted";
        case Outcome::partial: return "partial";
        case Outcome::skipped: return "skipped";
        case Outcome::conflict: return "conflict";
        // Failed shares the return below the switch, which also answers for a value outside the
        // enum. Without a default label, a compiler that warns about unhandled enumerators can
        // point out a new outcome here.
        case Outcome::failed: break;
    }
    return "failed";
}

FileReport refusedFile(const std::string& input, const std::string& output, int exitCode, std::string why) {
    FileReport report;
    report.input = input;
    report.output = output;
    report.outcome = Outcome::failed;
    report.exitCode = exitCode;
    report.detail = std::move(why);
    return report;
}

namespace {

// Why the file at an output's name is not this source's whole output; empty when it is.
std::string notOurs(const OutputReading& found, const Provenance& source) {
    // The tests run from the least known to the most: no record at all, another source's name, the
    // same name with other contents, and last the right record over pixels that do not match it.
    // The first one that fails gives the reason.
    if (!found.hasProvenance) {
        return found.status.ok() ? "it holds no provenance" : "it cannot be read back: " + found.status.message;
    }
    const Provenance& said = found.provenance;
    if (said.source != source.source) return "it was made from " + said.source;
    if (said.sourceSha256 != source.sourceSha256 || said.sourceBytes != source.sourceBytes) {
        return "it was made from another version of the source (SHA-256 " + said.sourceSha256 + ")";
    }
    if (!found.whole()) {
        return found.status.ok() ? "its pixels are not the ones it was made with"
                                 : "it cannot be read back: " + found.status.message;
    }
    return "";
}

}  // namespace

namespace {

// `held`: where the output and its sidecar go once written (writeOutput).
FileReport convertWithin(const std::string& input, const std::string& output, const ConvertOptions& options,
                         const std::string& sourceName, PendingOutputs* held) {
    const auto start = std::chrono::steady_clock::now();
    FileReport report;
    report.input = input;
    report.output = output;
    // Sets only the outcome, code and detail. What the report already holds, such as the verdict
    // and the intact rows, stays for the record of a failed file.
    auto fail = [&](int code, std::string why) {
        report.outcome = Outcome::failed;
        report.exitCode = code;
        report.detail = std::move(why);
    };
    const OutputPlan plan = planOutput(output);
    Provenance provenance;
    // The source is hashed only when the output's name can be used. An empty hash afterwards
    // stands for a source that could not be read, and the steps below test for that.
    if (plan.status.ok()) provenance = fileProvenance(input, sourceName);
    report.sourceSha256 = provenance.sourceSha256;
    // Our own whole output whose sidecar, asked for, is missing (its write failed
    // after the page got its name): the file is made again, the page over itself.
    bool remake = false;
    if (!plan.status.ok()) {
        fail(kExitCannotWrite, plan.status.message);
    } else if (plan.exists && options.skipExisting) {
        // The existing output is read back rather than judged by its name, so a damaged file or
        // one made from something else ends as a conflict and not as a skip.
        const OutputReading found = readOutputBack(plan.path, options.maxMemory);
        const std::string why = provenance.sourceSha256.empty() ? "the source cannot be read" : notOurs(found, provenance);
        if (!why.empty()) {
            report.outcome = Outcome::conflict;
            report.exitCode = kExitCannotWrite;
            report.detail = "a file at the output's name is not this source's output: " + why +
                            " (left as it is; --overwrite replaces it)";
        } else if (ocr::sidecarMissing(options.ocr, output)) {
            remake = true;
        } else {
            report.outcome = Outcome::skipped;
            report.detail = "the output exists, made from this source";
            report.sha256 = found.pixelSha256;
            report.width = found.width;
            report.height = found.height;
        }
    }
    // A remake must pass this test although the output exists and skipping was asked for; it goes
    // on to the sidecar check and the decode.
    if (!plan.status.ok() || (plan.exists && options.skipExisting && !remake)) {
        // failed, skipped or a conflict: decided above
    } else if (plan.exists && !remake && options.output.existing != ExistingOutput::overwrite) {
        // Refused before the page is decoded, as is a sidecar that may not be written, so a
        // refusal costs no decode.
        fail(kExitCannotWrite, existsMessage());
    } else if (const Status sidecar = ocr::sidecarRefused(options.ocr, output, options.output.existing); !sidecar) {
        fail(kExitCannotWrite, sidecar.message);
    } else {
        const DecodedPage page = decodePage(input, options.maxMemory, options.output.format);
        report.decoded = true;
        report.verdict = page.verdict;
        report.hasRows = page.hasRows();
        report.rowsIntact = page.result.rowsIntact;
        report.width = page.result.header.width;
        report.height = page.result.header.height;
        report.pageDetail = page.detail;
        // A complete page goes on, and a damaged one only when partial output was asked for. Any
        // other verdict fails here, after the report has taken the row counts and the detail.
        if (page.verdict != Verdict::complete && !(page.damaged() && options.output.partial)) {
            fail(exitCodeFor(page.verdict), std::string(verdictName(page.verdict)) + ": " + page.detail);
        } else {
            // A copy, because the options are shared by the caller's other files while the PDF
            // defaults, text, provenance and overwrite mode set below belong to this one.
            OutputOptions written = options.output;
            // Fills only what was not given: the title from the output's name ("out/scan.pdf"
            // gives "scan") and the creation time from the source's modification time, so the same
            // source gives the same values on a later run.
            written.pdf = pdfDefaults(options.pdf, {input}, output);
            ocr::PageText text;
            if (options.ocr.enabled) {
                const unsigned dpi = resolutionFor(written.dpi, page.bitmap.width, page.bitmap.height).dpi;
                report.ocr = ocr::recognisePage(page.bitmap, dpi, options.ocr.options, &text);
                // Points at the local `text`, which therefore has to outlive the writePage call
                // below.
                if (written.format == ImageFormat::pdf) written.text = &text;
                written.ocrDataPath = options.ocr.options.dataPath;
            }
            written.provenance = provenance;
            // Taken from the decoded bitmap whether or not a hash was asked for, because the
            // provenance needs it; `options.hash` only decides if the report shows it.
            const std::string pixels = pixelHash(page.bitmap);
            written.provenance.pixelSha256 = pixels;
            // Must come after the pixel hash is set, since it clears that too: a record without
            // its source's hash could not be matched by a later run.
            if (provenance.sourceSha256.empty()) written.provenance = Provenance{};  // nothing to vouch for
            // Saved before a remake switches the page to overwrite. That permission covers only
            // our own page; the sidecar keeps the mode the caller chose.
            const ExistingOutput sidecarExisting = written.existing;
            if (remake) written.existing = ExistingOutput::overwrite;
            WrittenPage done = writePage(page, plan, written, held);
            // The sidecar is tried only once the page has succeeded, so a failed page leaves no
            // new text beside it. Its failure then becomes the file's failure.
            if (done.status) done.status = ocr::writeSidecar(options.ocr, output, {text}, sidecarExisting, held);
            report.resolution = done.resolution;
            if (!done.status.ok()) {
                fail(failureExitCode(done.status), done.status.message);
            } else {
                if (options.hash) report.sha256 = pixels;
                report.bytes = done.bytes;
                // Only complete and damaged pages reach this point, so anything not complete is
                // partial. Such a page is written and still carries its verdict's exit code.
                report.outcome = page.verdict == Verdict::complete ? Outcome::converted : Outcome::partial;
                report.exitCode = exitCodeFor(page.verdict);
                if (page.verdict != Verdict::complete) {
                    report.detail = std::string(verdictName(page.verdict)) + ": " + page.detail;
                }
                if (remake) {
                    // Added to a partial page's detail and not put in its place, so the record
                    // tells both.
                    report.detail += std::string(report.detail.empty() ? "" : "; ") +
                                     "made again over its own output, whose sidecar was missing";
                }
            }
        }
    }
    report.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return report;
}

// Only std::bad_alloc becomes a report; another exception passes through to the caller.
FileReport convertCaught(const std::string& input, const std::string& output, const ConvertOptions& options,
                         const std::string& sourceName, PendingOutputs* held) {
    try {
        return convertWithin(input, output, options, sourceName, held);
    } catch (const std::bad_alloc&) {
        // A file's strings, records and buffers come from the heap: with none left,
        // the file failed for want of memory, and the batch goes on. A temporary
        // being written is gone with its writer's scope; a page written before
        // (held or not) keeps its name, as when its text's sidecar fails.
        FileReport report = refusedFile(input, output, kExitNoMemory, "no memory to convert the file");
        report.verdict = Verdict::noMemory;
        return report;
    }
}

}  // namespace

FileReport convertFile(const std::string& input, const std::string& output, const ConvertOptions& options,
                       const std::string& sourceName) {
    // With no place to hold them, the page and its sidecar are given their names before this
    // returns, and the report is final.
    return convertCaught(input, output, options, sourceName, nullptr);
}

void convertFile(const std::string& input, const std::string& output, const ConvertOptions& options,
                 const std::string& sourceName, OutputFinisher& finisher, std::function<void(FileReport)> done) {
    // Its own clock, because the time reported at the end has to include the wait for the output's
    // name, which convertWithin cannot see.
    const auto start = std::chrono::steady_clock::now();
    PendingOutputs pending;
    FileReport report = convertCaught(input, output, options, sourceName, &pending);
    // Nothing is waiting for a name, as after a skip, a conflict or an early failure, so `done`
    // runs here on the calling thread before this returns.
    if (pending.empty()) {
        done(std::move(report));
        return;
    }
    // Named even when a step after the page failed (its text's sidecar), as a
    // write at once names it; that step's failure is the file's.
    finisher.submit(std::move(pending), [report = std::move(report), start, done = std::move(done)](
                                            const Status& named) mutable {
        // A report that had already failed keeps its own code and detail; a naming error replaces
        // only a success.
        const bool made = report.outcome == Outcome::converted || report.outcome == Outcome::partial;
        if (!named.ok() && made) {
            // As a write that failed: the page was made, the file never named.
            report.outcome = Outcome::failed;
            report.exitCode = failureExitCode(named);
            report.detail = named.message;
            // The hash and size describe a file that now does not exist under its name, so the
            // record must not show them.
            report.sha256.clear();
            report.bytes = 0;
        }
        report.milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        done(std::move(report));
    });
}

// Corrects the result of a document whose file was held for naming. A document that was not
// written keeps its status, while a written one loses its earlier exit code, a damaged page's
// included, to the naming failure.
void documentNamed(const std::string& output, const Status& named, DocumentResult* result) {
    if (named.ok() || !result->written) return;
    result->written = false;
    result->bytes = 0;
    result->status = Status::failure(named.code, "cannot write " + output + ": " + named.message);
    result->exitCode = failureExitCode(named);
}

namespace {

// Both arguments are evaluated before the call, so `known` picks what is shown but does not keep
// `value` from being computed.
nlohmann::json orNull(bool known, const nlohmann::json& value) { return known ? value : nlohmann::json(nullptr); }

}  // namespace

// Facts that are not known are written as null, so their keys are present in each page record;
// only `detail` and `ocr` are left out when there is nothing to say.
std::string reportJson(const FileReport& report) {
    nlohmann::json line = {{"record", "page"}, {"input", report.input}, {"output", report.output}};
    line["outcome"] = outcomeName(report.outcome);
    line["verdict"] = orNull(report.decoded, verdictName(report.verdict));
    line["rows_intact"] = orNull(report.hasRows, report.rowsIntact);
    // Depends on rows from a decode and not on the number itself: a skipped file has a height read
    // back from its output, but no decode set `hasRows` for it.
    line["height"] = orNull(report.hasRows, report.height);
    line["sha256"] = orNull(!report.sha256.empty(), report.sha256);
    line["source_sha256"] = orNull(!report.sourceSha256.empty(), report.sourceSha256);
    line["bytes"] = report.bytes;
    line["dpi"] = orNull(report.resolution.dpi != 0, report.resolution.dpi);
    line["ms"] = report.milliseconds;
    line["exit_code"] = report.exitCode;
    if (!report.detail.empty()) line["detail"] = report.detail;
    if (report.ocr.ran) line["ocr"] = ocr::ocrJson(report.ocr);
    return jsonLine(line);
}

CheckReport checkFile(const std::string& input, const CheckOptions& options) {
    CheckReport report;
    DecodedPage page;
    // Two ways to the same report: with recognition the page is decoded into a bitmap and hashed
    // here, without it checkPage does the work and fills in the hash itself.
    if (options.ocr) {
        // Recognition needs the page whole: decoded as a conversion decodes it, the
        // hash taken from the same rows checkPage hashes (intact ones, the rest white).
        page = decodePage(input, options.maxMemory);
        // A page that could not be decoded has no pixels. Its hash stays empty, and the record
        // then leaves the key out.
        if (options.hash && !page.bitmap.pixels.empty()) report.sha256 = pixelHash(page.bitmap);
        if (page.hasRows() && !page.bitmap.pixels.empty()) {
            const unsigned dpi = resolutionFor(options.dpi, page.bitmap.width, page.bitmap.height).dpi;
            // Needed only as the place recognisePage puts its text; a check keeps the summary in
            // `report.ocr` and drops the text.
            ocr::PageText text;
            report.ocr = ocr::recognisePage(page.bitmap, dpi, options.ocrOptions, &text);
        }
    } else {
        page = checkPage(input, options.hash ? &report.sha256 : nullptr, options.maxMemory);
    }
    report.path = displayName(input);
    report.verdict = page.verdict;
    report.detail = page.detail;
    report.hasRows = page.hasRows();
    report.width = page.result.header.width;
    report.height = page.result.header.height;
    report.rowsIntact = page.result.rowsIntact;
    report.failedRow = page.result.failedStoredRow;
    return report;
}

// Shorthand for callers without recognition settings; the other options stay at the defaults of
// CheckOptions.
CheckReport checkFile(const std::string& input, bool hash, uint64_t maxMemory) {
    CheckOptions options;
    options.hash = hash;
    options.maxMemory = maxMemory;
    return checkFile(input, options);
}

CheckReport unreadableFile(const std::string& path, std::string why) {
    CheckReport report;
    report.path = path;
    report.verdict = Verdict::unreadable;
    report.detail = std::move(why);
    return report;
}

std::string reportJson(const CheckReport& report) {
    nlohmann::json json = {{"record", "page"}, {"path", report.path}, {"verdict", verdictName(report.verdict)}};
    // Without rows the four keys are absent, not null as in a conversion's record. Within them a
    // negative failed row means none and becomes null, so row 0 is still reported as a failure.
    if (report.hasRows) {
        json["width"] = report.width;
        json["height"] = report.height;
        json["rows_intact"] = report.rowsIntact;
        json["failed_row"] = orNull(report.failedRow >= 0, report.failedRow);
    }
    json["detail"] = report.detail;
    if (!report.sha256.empty()) json["sha256"] = report.sha256;
    if (report.ocr.ran) json["ocr"] = ocr::ocrJson(report.ocr);
    return jsonLine(json);
}

// The error that close() returns is lost here, so a caller who needs to know that the report
// reached its file calls close() first. The second close then does nothing.
ReportFile::~ReportFile() { close(); }

namespace {

// The length of a report's whole lines: up to and with its last newline.
bool wholeLength(int fd, off_t size, off_t* whole) {
    char chunk[65536];
    // Reads backwards in blocks from the end, so a long report with a whole last line costs one
    // read. For 100 bytes with the last newline at offset 90 the result is 91, and 9 bytes are
    // torn.
    for (off_t end = size; end > 0;) {
        const off_t begin = end > off_t(sizeof chunk) ? end - off_t(sizeof chunk) : 0;
        const ssize_t got = ::pread(fd, chunk, std::size_t(end - begin), begin);
        // A short read counts as a failure too. It does not set errno, which is why open() clears
        // errno beforehand and falls back to EIO.
        if (got != end - begin) return false;
        for (off_t i = got; i > 0; --i) {
            if (chunk[i - 1] == '\n') {
                *whole = begin + i;
                return true;
            }
        }
        end = begin;
    }
    *whole = 0;
    return true;
}

}  // namespace

Status ReportFile::open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // `ours_` is not set on this path, so append() goes through stdio and close() leaves standard
    // output open for the rest of the program.
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        return Status::success();
    }
    // Read too, to find a torn last line; a report that may only be written is
    // appended to as it is.
    bool readable = true;
    int fd;
    do {
        // O_APPEND puts each write at the file's current end, so lines from an earlier run are
        // kept and the file offset does not matter.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    // Only a refusal of permission leads to the second try, without reading; other errors, such as
    // a missing folder, are reported as they are.
    if (fd < 0 && errno == EACCES) {
        readable = false;
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return Status::failure(StatusCode::cannotWrite, std::strerror(errno));
    struct stat info {};
    // Only a regular file can be measured and cut. For a pipe or a device both the repair here and
    // the undo in append() are left out.
    regular_ = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular_ && readable && info.st_size > 0) {
        // A line without its end (a disk that filled up under a version that
        // wrote lines in parts, a copy cut short): what is appended would join it,
        // and both would be lost to a reader of lines.
        off_t whole = 0;
        errno = 0;
        if (!wholeLength(fd, info.st_size, &whole)) {
            // Saved before the descriptor is closed, because close may change errno.
            const int error = errno != 0 ? errno : EIO;
            ::close(fd);
            return Status::failure(StatusCode::cannotWrite,
                                   std::string("cannot read it: ") + std::strerror(error));
        }
        // With no newline anywhere the whole length is 0, and the entire content is cut as one
        // torn line.
        if (whole != info.st_size) {
            if (::ftruncate(fd, whole) != 0) {
                const int error = errno;
                ::close(fd);
                return Status::failure(StatusCode::cannotWrite,
                                       std::string("cannot cut away its torn last line: ") + std::strerror(error));
            }
            repaired_ = "its last line was torn (" + std::to_string(info.st_size - whole) +
                        " bytes without an end, from a run that could not finish writing it): cut away";
        }
    }
    // Set only after the checks have passed, so a failed open leaves no descriptor behind for
    // append() or close() to use.
    fd_ = fd;
    ours_ = true;
    return Status::success();
}

void ReportFile::append(const std::string& line) {
    // The line and its newline are joined first, so they normally go out in one write, and the
    // lock is not held while the string is built.
    const std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    if (!ours_) {
        // Standard output, shared with what the tool prints: through its buffer, in order.
        errno = 0;
        if ((std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) && error_ == 0) {
            error_ = errno != 0 ? errno : EIO;
        }
        return;
    }
    // Where the line begins, to cut a line written in part back out.
    const off_t start = regular_ ? ::lseek(fd_, 0, SEEK_END) : off_t(-1);
    std::size_t done = 0;
    int failure = 0;
    // A write may take only part of the text, so the loop goes on from `done`. An interrupted
    // write is tried again, and a write of zero bytes counts as EIO so that the loop ends.
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            failure = wrote < 0 ? errno : EIO;
            break;
        }
        done += std::size_t(wrote);
    }
    if (failure == 0) return;
    // With a report of 1000 bytes and 40 of a line's 200 written, the file goes back to 1000, so
    // the next line starts on its own. If nothing was written there is nothing to cut.
    if (done != 0 && start >= 0) ::ftruncate(fd_, start);
    // The first error is kept, since it tells where the report began to lose lines; later lines
    // are still attempted.
    if (error_ == 0) error_ = failure;
}

int ReportFile::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The descriptor is closed before `error_` is looked at, so an earlier write error does not
    // leave it open. A failed close counts because some file systems report a lost write only
    // then.
    if (fd_ >= 0 && ours_ && ::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    ours_ = false;
    return error_;
}

int ReportFile::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::string leftAloneJson(const std::string& path, const std::string& reason, const std::string& detail) {
    // Each inner pair begins with a string, which makes the JSON library build an object from the
    // list and not an array of arrays.
    return jsonLine({{"record", "left_alone"}, {"path", path}, {"reason", reason}, {"detail", detail}});
}

}  // namespace vork
