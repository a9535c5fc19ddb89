// One file converted or checked, and the records of both: the calls every front
// end makes (vork/archive.h).
#include "vork/archive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "vork/archive/json_line.h"

namespace fs = std::filesystem;

namespace vork {

bool beginsAsVork(const uint8_t* data, std::size_t size) {
    // The first four bytes alone: the probe calls them truncated exactly when they
    // are the magic (a header cut right after it).
    HeaderInfo header;
    return size >= 4 && probeBuffer(data, 4, &header).code == StatusCode::truncated;
}

bool staysInside(const std::string& folder, const std::string& path) {
    const fs::path relative = fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
    if (relative.empty() || relative.is_absolute()) return false;
    for (const fs::path& part : relative) {
        if (part == "..") return false;
    }
    return true;
}

OutputName outputFor(const std::string& folder, const std::string& relative, ImageFormat format) {
    fs::path name = relative;
    if (formatFromPath(name.filename().string()) == ImageFormat::vork) name.replace_extension();
    name += std::string(".") + formatExtension(format);
    const fs::path output = fs::path(folder) / name;
    OutputName result;
    result.path = output.lexically_normal().string();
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

FileReport convertFile(const std::string& input, const std::string& output, const ConvertOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    FileReport report;
    report.input = input;
    report.output = output;
    auto fail = [&](int code, std::string why) {
        report.outcome = Outcome::failed;
        report.exitCode = code;
        report.detail = std::move(why);
    };
    const OutputPlan plan = planOutput(output);
    if (!plan.status.ok()) {
        fail(kExitCannotWrite, plan.status.message);
    } else if (plan.exists && options.skipExisting) {
        report.outcome = Outcome::skipped;
        report.detail = "the output exists";
    } else if (plan.exists && options.output.existing != ExistingOutput::overwrite) {
        fail(kExitCannotWrite, existsMessage());
    } else if (const Status sidecar = ocr::sidecarRefused(options.ocr, output, options.output.existing); !sidecar) {
        fail(kExitCannotWrite, sidecar.message);
    } else {
        const DecodedPage page = decodePage(input, options.maxMemory);
        report.decoded = true;
        report.verdict = page.verdict;
        report.hasRows = page.hasRows();
        report.rowsIntact = page.result.rowsIntact;
        report.width = page.result.header.width;
        report.height = page.result.header.height;
        report.pageDetail = page.detail;
        if (page.verdict != Verdict::complete && !(page.damaged() && options.output.partial)) {
            fail(exitCodeFor(page.verdict), std::string(verdictName(page.verdict)) + ": " + page.detail);
        } else {
            OutputOptions written = options.output;
            written.pdf = pdfDefaults(options.pdf, {input}, output);
            ocr::PageText text;
            if (options.ocr.enabled) {
                const unsigned dpi = resolutionFor(written.dpi, page.bitmap.width, page.bitmap.height).dpi;
                report.ocr = ocr::recognisePage(page.bitmap, dpi, options.ocr.options, &text);
                if (written.format == ImageFormat::pdf) written.text = &text;
                written.ocrDataPath = options.ocr.options.dataPath;
            }
            WrittenPage done = writePage(page, plan, written);
            if (done.status) done.status = ocr::writeSidecar(options.ocr, output, {text}, written.existing);
            report.resolution = done.resolution;
            if (!done.status.ok()) {
                fail(failureExitCode(done.status), done.status.message);
            } else {
                if (options.hash) report.sha256 = pixelHash(page.bitmap);
                report.bytes = done.bytes;
                report.outcome = page.verdict == Verdict::complete ? Outcome::converted : Outcome::partial;
                report.exitCode = exitCodeFor(page.verdict);
                if (page.verdict != Verdict::complete) {
                    report.detail = std::string(verdictName(page.verdict)) + ": " + page.detail;
                }
            }
        }
    }
    report.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return report;
}

namespace {

nlohmann::json orNull(bool known, const nlohmann::json& value) { return known ? value : nlohmann::json(nullptr); }

}  // namespace

std::string reportJson(const FileReport& report) {
    nlohmann::json line = {{"input", report.input}, {"output", report.output}};
    line["outcome"] = outcomeName(report.outcome);
    line["verdict"] = orNull(report.decoded, verdictName(report.verdict));
    line["rows_intact"] = orNull(report.hasRows, report.rowsIntact);
    line["height"] = orNull(report.hasRows, report.height);
    line["sha256"] = orNull(!report.sha256.empty(), report.sha256);
    line["bytes"] = report.bytes;
    line["dpi"] = orNull(report.resolution.dpi != 0, report.resolution.dpi);
    line["ms"] = report.milliseconds;
    line["exit_code"] = report.exitCode;
    if (!report.detail.empty()) line["detail"] = report.detail;
    if (report.ocr.ran) line["ocr"] = ocr::ocrJson(report.ocr);
    return jsonLine(line);
}

CheckReport checkFile(const std::string& input, bool hash, uint64_t maxMemory) {
    CheckReport report;
    const DecodedPage page = checkPage(input, hash ? &report.sha256 : nullptr, maxMemory);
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

CheckReport unreadableFile(const std::string& path, std::string why) {
    CheckReport report;
    report.path = path;
    report.verdict = Verdict::unreadable;
    report.detail = std::move(why);
    return report;
}

std::string reportJson(const CheckReport& report) {
    nlohmann::json json = {{"path", report.path}, {"verdict", verdictName(report.verdict)}};
    if (report.hasRows) {
        json["width"] = report.width;
        json["height"] = report.height;
        json["rows_intact"] = report.rowsIntact;
        json["failed_row"] = orNull(report.failedRow >= 0, report.failedRow);
    }
    json["detail"] = report.detail;
    if (!report.sha256.empty()) json["sha256"] = report.sha256;
    return jsonLine(json);
}

ReportFile::~ReportFile() { close(); }

Status ReportFile::open(const std::string& path) {
    file_ = path == "-" ? stdout : std::fopen(path.c_str(), "a");
    if (file_ == nullptr) return Status::failure(StatusCode::cannotWrite, std::strerror(errno));
    return Status::success();
}

void ReportFile::append(const std::string& line) {
    const std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    errno = 0;
    if ((std::fputs(text.c_str(), file_) < 0 || std::fflush(file_) != 0) && error_ == 0) {
        error_ = errno != 0 ? errno : EIO;
    }
}

int ReportFile::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr && file_ != stdout && std::fclose(file_) != 0 && error_ == 0) error_ = errno;
    file_ = nullptr;
    return error_;
}

}  // namespace vork
