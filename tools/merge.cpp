#include "merge.h"

#include <cstdio>

#include "vork/archive.h"

namespace vork::cli {

void addPdfFlags(CLI::App* command, DocumentFlags* flags) {
    command->add_flag(
        "--pdfa", flags->pdfa, "PDF/A-1b: XMP metadata, a grey ICC output intent, a document ID");
    command->add_option(
        "--created", flags->created,
        "document creation date, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS in UTC; default: the newest "
        "page's modification time");
}

void addDocumentFlags(CLI::App* command, DocumentFlags* flags) {
    command->add_flag("--partial", flags->partial,
                      "keep a damaged page with the rows it holds (the rest blank) and note it in "
                      "the document's metadata, instead of writing no document");
    command->add_flag("--overwrite", flags->overwrite, "replace OUT if it exists");
    addPdfFlags(command, flags);
    command->add_option("--title", flags->title, "document title; default: the output's name");
    command->add_option("--dpi", flags->dpi,
                        "resolution of the pages, a number or auto (the format stores none): each "
                        "page's printed size and TIFF resolution. Default: unknown, a pixel a point");
    command->add_option("--jobs,-j", flags->jobs, "pages decoded at once; default: one per core")
        ->check(CLI::Range(1u, 1024u));
    command
        ->add_option("--max-memory", flags->maxMemory,
                     "bytes the pages decoded at once may allocate together, shared evenly between "
                     "the jobs (512MiB, 4GB ...; 0: no bound); default 1GiB")
        ->transform(CLI::AsSizeValue(false));
}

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
    if (!flags.dpi.empty() && !parseDpiSetting(flags.dpi, &options->dpi, &why)) {
        return vork::Status::failure(vork::StatusCode::invalidArgument, why);
    }
    return vork::Status::success();
}

CLI::App* addMergeCommand(CLI::App& app, MergeArgs* args) {
    CLI::App* command = app.add_subcommand(
        "merge", "Make one PDF or multi-page TIFF (CCITT Group 4) of VORK pages, in the order given.");
    command->add_option("OUT", args->output, "document to write (.pdf, .tif/.tiff)")->required();
    command
        ->add_option("PAGES", args->pages,
                     "VORK files, one per page, in the order given (not sorted: see below)")
        ->required();
    command->add_option("--format", args->format, "pdf or tiff; default: from OUT's extension")
        ->check(CLI::IsMember({"pdf", "tiff", "tif"}, CLI::ignore_case));
    addDocumentFlags(command, &args->document);
    command->footer(
        "Each page keeps its own size; its Group 4 coding is made once and stored as it is\n"
        "in the PDF or TIFF, so both are lossless and hold the same bytes. A damaged page\n"
        "(data ending early or invalid) stops the document: nothing is written and the\n"
        "page is named, exit code 7 (ends early) or 4 (invalid). With --partial the\n"
        "document is written with the rows recovered, its metadata names the damaged\n"
        "pages (PDF Subject, TIFF ImageDescription), and the exit code still says so.\n"
        "The file is written to a temporary name next to OUT and renamed when complete;\n"
        "an existing OUT is replaced only with --overwrite.\n\n"
        "Pages go in the order given. A shell sorts page*.vork by bytes, page10 before\n"
        "page2: give $(ls -v scan/page*.vork), or put the pages in a folder and use\n"
        "vork convert FOLDER --to DIR --format pdf --document-per-folder, which sorts\n"
        "them naturally (page2 before page10).\n\n"
        "A page whose image needs more than its share of --max-memory is refused (exit\n"
        "code 9) before anything is allocated for it, and no document is written.\n"
        "On SIGINT or SIGTERM no new page is decoded and no document is written (exit\n"
        "code 130 or 143).");
    return command;
}

int runMerge(const MergeArgs& args) {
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
    const DocumentResult result = makeDocument(args.pages, args.output, options);
    for (const std::string& line : describeDocumentPages(result)) {
        std::fprintf(stderr, "vork merge: %s\n", line.c_str());
    }
    if (!result.written) {
        std::fprintf(stderr, "vork merge: no document written: %s\n", result.status.message.c_str());
    } else {
        std::printf("%s: %zu pages%s\n", args.output.c_str(), args.pages.size(),
                    result.exitCode != 0 ? ", some partial" : "");
    }
    return result.exitCode;
}

}  // namespace vork::cli
