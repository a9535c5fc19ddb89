/*
 * Turns the options of one subcommand into a single document build and reports how it went. The
 * add functions bind options to fields of structs the caller owns, which CLI11 fills during
 * parsing, so those structs must outlive the command. After parsing, runMerge has documentOptions
 * translate the raw flags, with pdfOptions and ocrRequest doing their parts, gathers the page
 * names and hands both to makeDocument. The result then feeds three outputs: messages, the JSON
 * lines report and the exit code. Checks that need only the arguments come first, so a usage error
 * ends the run before the report is opened.
 */
#include "merge.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "document_inventory.h"
#include "support/progress.h"
#include "support/sources.h"
#include "vork/archive.h"
#include "vork/archive/json_line.h"

namespace vork::cli {

void addPdfFlags(CLI::App* command, DocumentFlags* flags) {
    command->add_flag(
        "--pdfa", flags->pdfa, "PDF/A-1b: XMP metadata, a grey ICC output intent, a document ID");
    // The date is kept as plain text here and parsed later by pdfOptions, so a malformed one gets
    // past the command line parser and fails there.
    command->add_option(
        "--created", flags->created,
        "document creation date, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS in UTC; default: the newest "
        "page's modification time");
}

// The default named in the help text is not set here: the string keeps whatever the caller put in
// it when the option is absent. DocumentFlags starts it as eng, and any other caller must do the
// same for the help to be true.
void addOcrLanguageOption(CLI::App* command, std::string* languages) {
    command->add_option("--ocr-lang", *languages, "languages to recognise, joined by '+' (eng+deu); default: eng");
}

void addOcrFlags(CLI::App* command, DocumentFlags* flags) {
    command->add_flag("--ocr", flags->ocr,
                      "recognise the pages' text: drawn invisibly over each PDF page's image, so "
                      "that it can be searched and copied (the image stays as it was), and kept in "
                      "a sidecar with --ocr-sidecar");
    addOcrLanguageOption(command, &flags->ocrLang);
    command->add_option("--ocr-sidecar", flags->ocrSidecar,
                        "also write the text beside each output: alto (ALTO XML, .xml), hocr "
                        "(.hocr) or txt (plain text, .txt)")
        ->check(CLI::IsMember({"alto", "hocr", "txt"}));
}

// Resets the request first, so a run without --ocr succeeds with a default one. With --ocr the
// checks go from cheap to costly: the sidecar's name, then whether the text has somewhere to go,
// then checkOcrRequest.
vork::Status ocrRequest(const DocumentFlags& flags, ImageFormat format, ocr::OcrRequest* request) {
    *request = ocr::OcrRequest{};
    if (!flags.ocr) {
        // The flags do not record whether an option was given, so the language is compared with
        // its default: without --ocr, --ocr-lang deu is refused but --ocr-lang eng passes. The
        // literal must stay equal to the default in DocumentFlags, or every run without --ocr
        // would fail here.
        if (flags.ocrSidecar.empty() && flags.ocrLang == "eng") return vork::Status::success();
        return vork::Status::failure(vork::StatusCode::invalidArgument,
                                     "--ocr-lang and --ocr-sidecar go with --ocr");
    }
    request->enabled = true;
    request->options.language = flags.ocrLang;
    // An empty name skips the parse and leaves the sidecar at the value the reset gave it, which
    // the test for none below relies on.
    if (!flags.ocrSidecar.empty() && !ocr::parseSidecarFormat(flags.ocrSidecar, &request->sidecar)) {
        return vork::Status::failure(vork::StatusCode::invalidArgument,
                                     "--ocr-sidecar " + flags.ocrSidecar + ": give alto, hocr or txt");
    }
    const bool pdf = format == ImageFormat::pdf;
    // A TIFF has no place for the text, so --format tiff --ocr stops here, while adding
    // --ocr-sidecar txt lets it through. A PDF passes with or without a sidecar.
    if (!pdf && request->sidecar == ocr::SidecarFormat::none) {
        return vork::Status::failure(vork::StatusCode::invalidArgument,
                                     "--ocr keeps the text in a PDF or a sidecar: give --format pdf "
                                     "or --ocr-sidecar alto|hocr|txt");
    }
    return ocr::checkOcrRequest(*request, pdf);
}

// Looks at the parsed setting, not the flag's text, so it has to run after documentOptions. The
// note appears only when recognition is on and the resolution is neither automatic nor a number:
// --dpi 200 and --dpi auto both give an empty string.
std::string ocrDpiNote(const DocumentFlags& flags, const DpiSetting& dpi) {
    if (!flags.ocr || dpi.automatic || dpi.dpi != 0) return {};
    return "the pages have no resolution (give --dpi N or auto): text recognition assumes " +
           std::to_string(int(ocr::kDefaultOcrDpi)) + " dpi";
}

void addDocumentFlags(CLI::App* command, DocumentFlags* flags) {
    command->add_flag("--partial", flags->partial,
                      "keep a damaged page with the rows it holds (the rest blank) and note it in "
                      "the document's metadata, instead of writing no document");
    command->add_flag("--overwrite", flags->overwrite, "replace OUT if it exists");
    addPdfFlags(command, flags);
    addOcrFlags(command, flags);
    command->add_option("--title", flags->title, "document title; default: the output's name");
    command->add_option("--dpi", flags->dpi,
                        "resolution of the pages, a number or auto (the format stores none): each "
                        "page's printed size and TIFF resolution. Default: unknown, a pixel a point");
    // The range applies only to a value that is typed: --jobs 0 is refused, yet the field's own
    // default of 0 stays and stands for one per core.
    command->add_option("--jobs,-j", flags->jobs, "pages decoded at once; default: one per core")
        ->check(CLI::Range(1u, 1024u));
    // The false argument makes KB, MB and GB powers of 1024 like KiB, MiB and GiB, so 4GB is
    // stored as 4294967296. A plain 0 passes and means no bound.
    command
        ->add_option("--max-memory", flags->maxMemory,
                     "bytes the pages decoded at once may allocate together, shared evenly between "
                     "the jobs (512MiB, 4GB ...; 0: no bound); default 1GiB")
        ->transform(CLI::AsSizeValue(false));
}

// Starts from fresh options, then copies the flags. When the date fails, the other fields are
// already set, so the caller must go by the status and not use the result.
vork::Status pdfOptions(const DocumentFlags& flags, PdfOptions* pdf) {
    *pdf = PdfOptions{};
    pdf->pdfa = flags.pdfa;
    pdf->title = flags.title;
    if (!flags.created.empty() && !parsePdfDate(flags.created, &pdf->created)) {
        return vork::Status::failure(vork::StatusCode::invalidArgument,
                                     "--created " + flags.created +
                                         ": give YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS");
    }
    return vork::Status::success();
}

// The options are taken by value because a callback is put into them that refers to the local
// progress object. The caller's copy never gets that callback, which would dangle once this
// function returns.
DocumentResult makeDocumentWithProgress(const std::vector<std::string>& pages, const std::string& output,
                                        DocumentOptions options, bool shown) {
    if (!shown) return makeDocument(pages, output, options);
    Progress progress(pages.size(), true);
    options.pageDone = [&progress](const PageOutcome& page) {
        // A page is marked bad when it yielded no rows, or when recognition ran on it and failed.
        // A page where recognition did not run is judged by its rows alone.
        const bool bad = !page.hasRows || (page.ocr.ran && !page.ocr.ok);
        progress.finished(bad, page.source + (page.ocr.ran ? ": " + std::to_string(page.ocr.words) + " words" : ""));
    };
    DocumentResult result;
    // The document's own workers tick the bar; run() only draws it meanwhile.
    progress.run(1, [&](std::size_t index) {
        if (index == 0) result = makeDocument(pages, output, options);
    });
    return result;
}

// Resets the options and fills them from the flags, stopping at the first failure in the order
// date, resolution, recognition. It does not set skipExisting, which runMerge adds afterwards;
// setting it before this call would lose it to the reset.
vork::Status documentOptions(const DocumentFlags& flags, ImageFormat format, DocumentOptions* options) {
    *options = DocumentOptions{};
    options->format = format;
    options->partial = flags.partial;
    options->existing = flags.overwrite ? ExistingOutput::overwrite : ExistingOutput::refuse;
    options->jobs = flags.jobs;
    options->maxMemory = flags.maxMemory;
    const vork::Status pdf = pdfOptions(flags, &options->pdf);
    if (!pdf) return pdf;
    std::string why;
    // Without --dpi the setting keeps its default and is not parsed, which is the case ocrDpiNote
    // warns about when recognition is on.
    if (!flags.dpi.empty() && !parseDpiSetting(flags.dpi, &options->dpi, &why)) {
        return vork::Status::failure(vork::StatusCode::invalidArgument, why);
    }
    return ocrRequest(flags, format, &options->ocr);
}

CLI::App* addMergeCommand(CLI::App& app, MergeArgs* args) {
    CLI::App* command = app.add_subcommand(
        "merge", "Make one PDF or multi-page TIFF (CCITT Group 4) of VORK pages, in the order given.");
    command->add_option("OUT", args->output, "document to write (.pdf, .tif/.tiff)")->required();
    // Not marked required, because --files-from can supply all the pages; runMerge refuses the run
    // if both sources turn out empty. The first positional name goes to OUT and the rest land
    // here: out.pdf a.vork b.vork gives two pages.
    command->add_option("PAGES", args->pages,
                        "VORK files, one per page, in the order given (not sorted: see below)");
    command->add_option("--files-from", args->filesFrom,
                        "more pages after PAGES, one name a line, in the list's order; - is standard input");
    command->add_flag("-0,--null", args->nullSeparated,
                      "the --files-from names end in a NUL byte, not a newline (find -print0)");
    command->add_option("--shard", args->shard,
                        "K/N: make the document only when its name falls in the K-th of N shares, "
                        "split as convert --shard splits outputs");
    command->add_flag("--skip-existing", args->skipExisting,
                      "leave OUT when its provenance names exactly these pages, in this order, with the "
                      "same SHA-256, and its pages read back whole; any other file there is a conflict "
                      "(exit 5)");
    command->add_option("--format", args->format, "pdf or tiff; default: from OUT's extension")
        ->check(CLI::IsMember({"pdf", "tiff", "tif"}, CLI::ignore_case));
    addDocumentFlags(command, &args->document);
    command->add_option("--report", args->document.report,
                        "append JSON lines to this file (- for standard output): one per page "
                        "(its verdict, resolution and, with --ocr, whether recognition ran, the "
                        "language, the word count and the mean confidence), then the document's record: "
                        "its outcome and every page's source and hashes, as vork verify reads them; a "
                        "summary record last (the run's counts, exit code and arguments)");
    command->footer(
        "Each page keeps its own size; its Group 4 coding is made once and stored as it is\n"
        "in the PDF or TIFF, so both are lossless and hold the same bytes. A damaged page\n"
        "(data ending early or invalid) stops the document: nothing is written and every\n"
        "damaged page is named; the exit code is the worst page's, 4 (invalid) before 7\n"
        "(ends early), an unreadable page (3) before both. With --partial the\n"
        "document is written with the rows recovered, its metadata names the damaged\n"
        "pages (PDF Subject, TIFF ImageDescription), and the exit code still says so.\n"
        "The file is written to a temporary name next to OUT and renamed when complete;\n"
        "an existing OUT is replaced only with --overwrite, or left with --skip-existing\n"
        "when it is this same document. Every page's source (its name as given, size and\n"
        "SHA-256), its pixel hash and the tool are recorded in the document: a PDF's XMP\n"
        "(vork:pages), each TIFF page's own XMP (tag 700); vork verify proves the pages.\n\n"
        "Pages go in the order given. A shell sorts page*.vork by bytes, page10 before\n"
        "page2: give $(ls -v scan/page*.vork), or put the pages in a folder and use\n"
        "vork convert FOLDER --to DIR --format pdf --document-per-folder, which sorts\n"
        "them naturally (page2 before page10).\n\n"
        "A page whose image needs more than its share of --max-memory is refused (exit\n"
        "code 9) before anything is allocated for it, and no document is written.\n"
        "On SIGINT or SIGTERM no new page is decoded and no document is written (exit\n"
        "code 130 or 143).\n\n"
        "With --ocr each page is recognised right after its decode, --jobs at once, at its\n"
        "resolution (--dpi; none: 300 dpi is assumed). A page whose recognition fails\n"
        "keeps its image, is named on standard error and in the report, and the\n"
        "document is still written. The sidecar goes beside OUT (scans.pdf -> scans.xml)\n"
        "under the same rules as OUT.");
    return command;
}

namespace {

// What the run was asked, for its summary.
nlohmann::json mergeArguments(const MergeArgs& args, ImageFormat format, unsigned jobs) {
    // An option left empty is recorded as null instead of an empty string, so a run without --dpi
    // has "dpi": null.
    auto orNull = [](const std::string& value) { return value.empty() ? nlohmann::json() : nlohmann::json(value); };
    const DocumentFlags& flags = args.document;
    // The JSON library makes an object of this list only because each entry is a pair that starts
    // with a string; one entry of another shape would turn the whole value into an array. The
    // pages are those named on the command line, while names read from a list are represented by
    // files_from alone. The job count is the resolved one, not the flag's 0.
    return {{"output", args.output},
            {"pages", args.pages},
            {"files_from", orNull(args.filesFrom)},
            {"format", formatName(format)},
            {"shard", orNull(args.shard)},
            {"dpi", orNull(flags.dpi)},
            {"partial", flags.partial},
            {"overwrite", flags.overwrite},
            {"skip_existing", args.skipExisting},
            {"pdfa", flags.pdfa},
            {"title", orNull(flags.title)},
            {"created", orNull(flags.created)},
            {"ocr", flags.ocr},
            {"max_memory", flags.maxMemory},
            {"jobs", jobs}};
}

}  // namespace

// Returns the process's exit code. Until the report is open, a failure returns directly and leaves
// no summary; from then on each return must go through finish, or the report would lack its last
// record.
int runMerge(const MergeArgs& args) {
    const auto startedAt = std::chrono::system_clock::now();
    // An explicit --format wins over the extension, so scans.out with --format tiff becomes a
    // TIFF. The test below admits just the two document formats, whichever way the format was
    // found.
    const ImageFormat format =
        args.format.empty() ? formatFromPath(args.output) : formatFromName(args.format);
    if (format != ImageFormat::pdf && format != ImageFormat::tiff) {
        std::fprintf(stderr,
                     "vork merge: cannot tell the document format from \"%s\": name it .pdf, .tif "
                     "or .tiff, or give --format\n",
                     args.output.c_str());
        return kExitUsage;
    }
    DocumentOptions options;
    const vork::Status parsed = documentOptions(args.document, format, &options);
    if (!parsed) {
        std::fprintf(stderr, "vork merge: %s\n", parsed.message.c_str());
        return kExitUsage;
    }
    if (args.skipExisting && args.document.overwrite) {
        std::fprintf(stderr, "vork merge: --overwrite and --skip-existing exclude each other\n");
        return kExitUsage;
    }
    options.skipExisting = args.skipExisting;
    std::string why;
    ShardChoice shard;
    if (!args.shard.empty() && !parseShardChoice(args.shard, &shard, &why)) {
        std::fprintf(stderr, "vork merge: %s\n", why.c_str());
        return kExitUsage;
    }
    // A copy, since names from the list are appended to it. Order is page order and nothing is
    // sorted or deduplicated: a b on the command line and c a in the list give a b c a.
    std::vector<std::string> pages = args.pages;
    if (!args.filesFrom.empty()) {
        std::vector<std::string> listed;
        if (!readNameList(args.filesFrom, args.nullSeparated ? '\0' : '\n', &listed, &why)) {
            std::fprintf(stderr, "vork merge: %s\n", why.c_str());
            return kExitUnreadable;
        }
        pages.insert(pages.end(), listed.begin(), listed.end());
    }
    // Also reached when --files-from was given but its list held no names.
    if (pages.empty()) {
        std::fprintf(stderr, "vork merge: name the pages, or give --files-from LIST\n");
        return kExitUsage;
    }
    ReportFile report;
    if (!args.document.report.empty()) {
        // Opened before the shard is asked: a run of another shard's document has
        // its summary too, so that the reports of all shards hold every run.
        if (const vork::Status opened = report.open(args.document.report); !opened) {
            std::fprintf(stderr, "vork merge: cannot write the report %s: %s\n",
                         args.document.report.c_str(), opened.message.c_str());
            return kExitCannotWrite;
        }
        // A repair to the report is only announced; the run goes on and appends to it.
        if (!report.repaired().empty()) {
            std::fprintf(stderr, "vork merge: the report %s: %s\n", args.document.report.c_str(),
                         report.repaired().c_str());
        }
    }
    DocumentRunFacts run;
    run.started = startedAt;
    // The number of jobs depends on the page count as well, so this must come after the list has
    // been read in.
    run.jobs = threadCount(options.jobs, pages.size());
    DocumentTally tally;
    // The summary last, then the report closed: the exit code is the summary's,
    // unless the close itself fails.
    auto finish = [&](int exitCode) {
        if (!report.isOpen()) return exitCode;
        // Read before the summary is appended, so the summary can say that earlier lines failed to
        // be written and carry the worse exit code. A failure in writing the summary itself can
        // only show at the close below.
        run.reportWhole = report.error() == 0;
        run.exitCode = run.reportWhole ? exitCode : worseOf(exitCode, kExitCannotWrite);
        report.append(jsonLine(documentSummary("merge", run, tally, mergeArguments(args, format, run.jobs))));
        if (report.close() != 0) {
            std::fprintf(stderr, "vork merge: the report %s is incomplete: %s\n",
                         args.document.report.c_str(), std::strerror(report.error()));
            return worseOf(run.exitCode, kExitCannotWrite);
        }
        return run.exitCode;
    };
    // The share is the document's, by its name: every shard's run agrees which one makes it.
    if (!inShard(shard, std::filesystem::path(args.output).filename().string())) {
        std::printf("%s: not in shard %s, not made here\n", args.output.c_str(), args.shard.c_str());
        run.outsideShard = 1;
        return finish(kExitOk);
    }
    const std::string dpiNote = ocrDpiNote(args.document, options.dpi);
    if (!dpiNote.empty()) std::fprintf(stderr, "vork merge: %s\n", dpiNote.c_str());
    // The progress display is tied to recognition; without it the document is built directly.
    const DocumentResult result = makeDocumentWithProgress(pages, args.output, options, options.ocr.enabled);
    for (const std::string& line : describeDocumentPages(result)) {
        std::fprintf(stderr, "vork merge: %s\n", line.c_str());
    }
    for (const std::string& line : describeRecognition(result)) {
        std::fprintf(stderr, "vork merge: %s\n", line.c_str());
    }
    if (result.status.code == vork::StatusCode::cancelled) {
        // Stopped by a signal: no document, so no document record; its pages are
        // listed as not started, as convert lists the files it did not get to.
        for (const std::string& line : notStartedLines(pages, args.output)) report.append(line);
        run.notStarted = 1;
        run.interrupted = true;
    } else {
        // Failed and skipped documents are recorded and tallied too; only a cancelled run takes
        // the other branch.
        for (const std::string& line : documentReportLines(args.output, result)) report.append(line);
        tally.add(result);
    }
    // The report is finished before the closing message, and its exit code may be worse than the
    // document's. The messages below go by the result alone.
    const int exitCode = finish(result.exitCode);
    // Tested before written, so that a document left in place is announced as skipped and cannot
    // fall into the failure message.
    if (result.skipped) {
        std::printf("%s: skipped: it exists, made from these %zu pages (--skip-existing)\n", args.output.c_str(),
                    pages.size());
    } else if (!result.written) {
        std::fprintf(stderr, "vork merge: no document written: %s\n", result.status.message.c_str());
    } else {
        // The document's own exit code decides on "some partial"; using the final one would blame
        // the pages for a report that could not be written. The temporary string behind c_str()
        // lives until the printf call ends, so it must not be moved into a pointer beforehand.
        std::printf("%s: %zu pages%s%s\n", args.output.c_str(), pages.size(),
                    result.exitCode != 0 ? ", some partial" : "",
                    options.ocr.enabled ? (", " + describeWords(result)).c_str() : "");
        // A document can be written and still carry a status that is not ok, so its message is
        // printed in addition to the success line.
        if (!result.status.ok()) std::fprintf(stderr, "vork merge: %s\n", result.status.message.c_str());
    }
    return exitCode;
}

}  // namespace vork::cli
