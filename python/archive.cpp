// The archive layer in vork._vork: one file converted or checked and one document
// made as the tool does it, the record coming back as the tool's JSON lines
// (vork::reportJson, vork::documentReportLines), and the
// rules a batch of them needs (output names, the share of a shard, exit codes and
// the worst of them). The vork package turns the lines into its report records;
// nothing of a rule is written again in Python.
#include "archive.h"

#include <pybind11/stl.h>

#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vork/archive.h"
#include "vork/archive/ocr_pages.h"
#include "vork/archive/output_file.h"

namespace py = pybind11;

namespace {

vork::ImageFormat outputFormat(const std::optional<std::string>& name, const std::string& output) {
    const vork::ImageFormat format = name ? vork::formatFromName(*name) : vork::formatFromPath(output);
    if (format == vork::ImageFormat::none || format == vork::ImageFormat::vork) {
        throw py::value_error(name ? "format must be png, tiff, pbm or pdf, not " + *name
                                   : "the output's extension names no format (.png, .tif, .pbm, .pdf); "
                                     "give format=");
    }
    return format;
}

vork::DpiSetting dpiSetting(const std::optional<std::string>& text) {
    vork::DpiSetting setting;
    std::string why;
    if (text && !vork::parseDpiSetting(*text, &setting, &why)) throw py::value_error(why);
    return setting;
}

// Recognition as the tool's --ocr, --ocr-lang and --ocr-sidecar ask for it, checked
// before any file is read: the sidecar's name, and with `keptIn` (outputs that keep
// text: a document has to be a PDF or have a sidecar) a place for the text, then
// the module, languages and font. Raises ValueError with the tool's message.
vork::ocr::OcrRequest ocrRequest(bool ocr, const std::string& ocrLang, const std::optional<std::string>& ocrSidecar,
                                 bool pdf, bool keptIn) {
    vork::ocr::OcrRequest request;
    request.enabled = ocr;
    request.options.language = ocrLang;
    if (ocrSidecar && !vork::ocr::parseSidecarFormat(*ocrSidecar, &request.sidecar)) {
        throw py::value_error("ocr_sidecar must be alto, hocr or txt, not " + *ocrSidecar);
    }
    if (keptIn && ocr && !pdf && request.sidecar == vork::ocr::SidecarFormat::none) {
        throw py::value_error("ocr keeps the text in a PDF or a sidecar: give format=\"pdf\" or ocr_sidecar=");
    }
    if (ocr || ocrSidecar) {
        const vork::Status usable = vork::ocr::checkOcrRequest(request, pdf);
        if (!usable) throw py::value_error(usable.message);
    }
    return request;
}

// What convert_file's keywords ask of one file's conversion; bad ones raise ValueError.
vork::ConvertOptions convertOptions(const std::string& output, const std::optional<std::string>& format,
                                    const std::optional<std::string>& dpi, bool partial, bool overwrite,
                                    bool skipExisting, uint64_t maxMemory, bool hash, bool pdfa, int64_t created,
                                    bool ocr, const std::string& ocrLang,
                                    const std::optional<std::string>& ocrSidecar) {
    if (overwrite && skipExisting) throw py::value_error("overwrite and skip_existing exclude each other");
    vork::ConvertOptions options;
    options.output.format = outputFormat(format, output);
    options.output.dpi = dpiSetting(dpi);
    options.output.partial = partial;
    options.output.existing = overwrite ? vork::ExistingOutput::overwrite : vork::ExistingOutput::refuse;
    options.skipExisting = skipExisting;
    options.hash = hash;
    options.maxMemory = maxMemory;
    options.pdf.pdfa = pdfa;
    options.pdf.created = std::time_t(created);
    // Recognition as `vork convert --ocr` asks for it: the same checks, before any file.
    options.ocr = ocrRequest(ocr, ocrLang, ocrSidecar, options.output.format == vork::ImageFormat::pdf, false);
    return options;
}

// Paths are bytes (the Python side hands os.fsencode's), file names as they are.
// The record's line, and the paper size a guessed resolution matched ("" when none
// was guessed), which a summary shows and the line does not hold.
std::pair<std::string, std::string> convertFile(const std::string& source, const std::string& output,
                        const std::optional<std::string>& format, const std::optional<std::string>& dpi,
                        bool partial, bool overwrite, bool skipExisting, uint64_t maxMemory, bool hash,
                        bool pdfa, int64_t created,
                        const std::optional<std::pair<std::string, std::string>>& reportNames,
                        const std::string& sourceName, bool ocr, const std::string& ocrLang,
                        const std::optional<std::string>& ocrSidecar) {
    const vork::ConvertOptions options = convertOptions(output, format, dpi, partial, overwrite, skipExisting,
                                                        maxMemory, hash, pdfa, created, ocr, ocrLang, ocrSidecar);
    vork::FileReport report;
    {
        py::gil_scoped_release release;
        report = vork::convertFile(source, output, options, sourceName);
    }
    if (reportNames) std::tie(report.input, report.output) = *reportNames;
    return {vork::reportJson(report), report.resolution.paper};
}

// One file of a batch: source, output, the names its record gives them, and the
// source's name below the run's root.
using BatchFile = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// convertFile for each file in turn, as a cluster's task converts its chunk: each
// output's data sync and rename wait on a thread of their own while the next file
// is decoded, and a record is made once its output has its name. The records in
// the files' order.
std::vector<std::pair<std::string, std::string>> convertFiles(
    const std::vector<BatchFile>& files, const std::optional<std::string>& format,
    const std::optional<std::string>& dpi, bool partial, bool overwrite, bool skipExisting, uint64_t maxMemory,
    bool hash, bool pdfa, int64_t created, bool ocr, const std::string& ocrLang,
    const std::optional<std::string>& ocrSidecar) {
    std::vector<vork::ConvertOptions> options;
    for (const BatchFile& file : files) {
        options.push_back(convertOptions(std::get<1>(file), format, dpi, partial, overwrite, skipExisting, maxMemory,
                                         hash, pdfa, created, ocr, ocrLang, ocrSidecar));
    }
    std::vector<std::pair<std::string, std::string>> records(files.size());
    py::gil_scoped_release release;
    vork::OutputFinisher finisher(1, 4);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [source, output, shownSource, shownOutput, sourceName] = files[i];
        vork::convertFile(source, output, options[i], sourceName, finisher,
                          [&records, i, shown = std::make_pair(shownSource, shownOutput)](vork::FileReport report) {
                              std::tie(report.input, report.output) = shown;
                              records[i] = {vork::reportJson(report), report.resolution.paper};
                          });
    }
    finisher.drain();
    return records;
}

std::string checkFile(const std::string& source, bool hash, uint64_t maxMemory, bool ocr,
                      const std::string& ocrLang, const std::optional<std::string>& dpi) {
    vork::CheckOptions options;
    options.hash = hash;
    options.maxMemory = maxMemory;
    // As `vork check --ocr`: the module and languages checked before the file is read.
    if (!ocr && (ocrLang != "eng" || dpi)) throw py::value_error("ocr_lang and dpi go with ocr=True");
    options.ocr = ocrRequest(ocr, ocrLang, std::nullopt, false, false).enabled;
    options.ocrOptions.language = ocrLang;
    options.dpi = dpiSetting(dpi);
    py::gil_scoped_release release;
    return vork::reportJson(vork::checkFile(source, options));
}

// A document of `sources` as `vork merge` makes it: its report's lines, a page a
// line, then the document's own (vork::documentReportLines).
std::vector<std::string> makeDocument(const std::vector<std::string>& sources, const std::string& output,
                                      const std::optional<std::string>& format, const std::optional<std::string>& dpi,
                                      bool partial, bool overwrite, bool pdfa, const std::string& title,
                                      int64_t created, unsigned jobs, uint64_t maxMemory, bool ocr,
                                      const std::string& ocrLang, const std::optional<std::string>& ocrSidecar) {
    vork::DocumentOptions options;
    options.format = format ? vork::formatFromName(*format) : vork::formatFromPath(output);
    if (options.format != vork::ImageFormat::pdf && options.format != vork::ImageFormat::tiff) {
        throw py::value_error(format ? "a document's format is pdf or tiff, not " + *format
                                     : "the output's extension names no document format (.pdf, .tif); give format=");
    }
    if (sources.empty()) throw py::value_error("a document needs a page at least");
    options.dpi = dpiSetting(dpi);
    options.partial = partial;
    options.existing = overwrite ? vork::ExistingOutput::overwrite : vork::ExistingOutput::refuse;
    options.pdf.pdfa = pdfa;
    options.pdf.title = title;
    options.pdf.created = std::time_t(created);
    options.jobs = jobs;
    options.maxMemory = maxMemory;
    options.ocr = ocrRequest(ocr, ocrLang, ocrSidecar, options.format == vork::ImageFormat::pdf, true);
    vork::DocumentResult result;
    {
        py::gil_scoped_release release;
        result = vork::makeDocument(sources, output, options);
    }
    return vork::documentReportLines(output, result);
}

std::string refusedFile(const std::string& input, const std::string& output, int exitCode,
                        const std::string& why) {
    return vork::reportJson(vork::refusedFile(input, output, exitCode, why));
}

// The output's path, or None with the reason it is refused.
std::pair<py::bytes, py::object> outputFor(const std::string& folder, const std::string& relative,
                                           const std::string& format) {
    const vork::OutputName name = vork::outputFor(folder, relative, outputFormat(format, ""));
    return {py::bytes(name.path), name.status.ok() ? py::object(py::none()) : py::object(py::str(name.status.message))};
}

std::pair<unsigned, unsigned> parseShard(const std::string& text) {
    vork::ShardChoice shard;
    std::string why;
    if (!vork::parseShardChoice(text, &shard, &why)) throw py::value_error(why);
    return {shard.index, shard.count};
}

bool inShard(const std::pair<unsigned, unsigned>& shard, const std::string& relative) {
    return vork::inShard(vork::ShardChoice{shard.first, shard.second}, relative);
}

int worstExitCode(const std::vector<int>& codes) {
    int worst = vork::kExitOk;
    for (const int code : codes) worst = vork::worseOf(worst, code);
    return worst;
}

}  // namespace

void bindArchive(py::module_& m) {
    // A new output gets the mode any new file gets: the mask is read now, at import.
    vork::rememberUmask();
    m.def("convert_file", &convertFile, py::arg("source"), py::arg("output"), py::kw_only(),
          py::arg("format"), py::arg("dpi"), py::arg("partial"), py::arg("overwrite"),
          py::arg("skip_existing"), py::arg("max_memory"), py::arg("hash"), py::arg("pdfa"),
          py::arg("created"), py::arg("report_names"), py::arg("source_name") = std::string(),
          py::arg("ocr") = false, py::arg("ocr_lang") = std::string("eng"),
          py::arg("ocr_sidecar") = std::optional<std::string>());
    m.def("convert_files", &convertFiles, py::arg("files"), py::kw_only(), py::arg("format"), py::arg("dpi"),
          py::arg("partial"), py::arg("overwrite"), py::arg("skip_existing"), py::arg("max_memory"),
          py::arg("hash"), py::arg("pdfa"), py::arg("created"), py::arg("ocr"), py::arg("ocr_lang"),
          py::arg("ocr_sidecar"));
    m.def("check_file", &checkFile, py::arg("source"), py::kw_only(), py::arg("hash"), py::arg("max_memory"),
          py::arg("ocr") = false, py::arg("ocr_lang") = std::string("eng"),
          py::arg("dpi") = std::optional<std::string>());
    m.def("make_document", &makeDocument, py::arg("sources"), py::arg("output"), py::kw_only(),
          py::arg("format"), py::arg("dpi"), py::arg("partial"), py::arg("overwrite"), py::arg("pdfa"),
          py::arg("title"), py::arg("created"), py::arg("jobs"), py::arg("max_memory"), py::arg("ocr"),
          py::arg("ocr_lang"), py::arg("ocr_sidecar"));
    // What the cluster checks on its client before it sends any file to a worker.
    m.def("check_ocr", [](const std::string& ocrLang, const std::optional<std::string>& ocrSidecar, bool pdf) {
        ocrRequest(true, ocrLang, ocrSidecar, pdf, true);
    }, py::arg("ocr_lang"), py::arg("ocr_sidecar"), py::arg("pdf"));
    m.def("refused_file", &refusedFile, py::arg("input"), py::arg("output"), py::arg("exit_code"),
          py::arg("why"));
    m.def("output_for", &outputFor, py::arg("folder"), py::arg("relative"), py::arg("format"));
    m.def("stays_inside", &vork::staysInside, py::arg("folder"), py::arg("path"));
    // A worker's writes into the batch's target, as `vork convert --to` keeps them:
    // the folder opened once, every output's folder resolved beneath it, so that a
    // link planted in it meanwhile carries no write out. Each returns None, or why not.
    m.def("keep_outputs_inside", [](const std::string& folder) -> std::optional<std::string> {
        const vork::Status status = vork::keepOutputsInside(folder);
        if (status.ok()) return std::nullopt;
        return status.message;
    }, py::arg("folder"));
    m.def("make_output_folder", [](const std::string& folder) -> std::optional<std::string> {
        const vork::Status status = vork::makeOutputFolder(folder);
        if (status.ok()) return std::nullopt;
        return status.message;
    }, py::arg("folder"));
    m.def("check_dpi", [](const std::string& text) { dpiSetting(text); }, py::arg("text"));
    m.def("parse_shard", &parseShard, py::arg("text"));
    m.def("in_shard", &inShard, py::arg("shard"), py::arg("relative"));
    m.def("worst_exit_code", &worstExitCode, py::arg("codes"));
    m.def("exit_code_for", [](const std::string& verdict) {
        for (const vork::Verdict v : vork::kFileVerdicts) {
            if (verdict == vork::verdictName(v)) return vork::exitCodeFor(v);
        }
        throw py::value_error("no such verdict: " + verdict);
    }, py::arg("verdict"));
    m.attr("FILE_VERDICTS") = [] {
        py::list names;
        for (const vork::Verdict v : vork::kFileVerdicts) names.append(vork::verdictName(v));
        return py::tuple(names);
    }();
    for (const auto& [name, code] : std::initializer_list<std::pair<const char*, int>>{
             {"EXIT_OK", vork::kExitOk}, {"EXIT_USAGE", vork::kExitUsage},
             {"EXIT_UNREADABLE", vork::kExitUnreadable}, {"EXIT_INVALID_DATA", vork::kExitInvalidData},
             {"EXIT_CANNOT_WRITE", vork::kExitCannotWrite}, {"EXIT_CANNOT_ENCODE", vork::kExitCannotEncode},
             {"EXIT_TRUNCATED", vork::kExitTruncated}, {"EXIT_NO_MEMORY", vork::kExitNoMemory},
             {"EXIT_OVER_MEMORY_LIMIT", vork::kExitOverMemoryLimit}}) {
        m.attr(name) = code;
    }
    // A run's report as the tool writes it: whole lines only, a torn last line cut
    // away when opened (open gives back what was mended, "" when nothing was).
    py::class_<vork::ReportFile>(m, "ReportFile")
        .def(py::init<>())
        .def("open", [](vork::ReportFile& report, const std::string& path) {
            if (const vork::Status opened = report.open(path); !opened) {
                PyErr_SetString(PyExc_OSError, opened.message.c_str());
                throw py::error_already_set();
            }
            return report.repaired();
        }, py::arg("path"))
        .def("append", &vork::ReportFile::append, py::arg("line"))
        .def("close", &vork::ReportFile::close);
    // What a batch's decodes running at once may allocate together unless told (the
    // tool's convert and documents).
    m.attr("BATCH_MAX_MEMORY") = vork::DocumentOptions{}.maxMemory;
}
