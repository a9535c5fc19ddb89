// `vork decode IN [OUT]`: one VORK file to PNG, TIFF (Group 4), PBM or PDF.
#include <cstdio>

#include "commands.h"
#include "merge.h"
#include "vork/archive.h"

namespace vork::cli {

namespace {

// IN's name with .png in place of a .vork extension, beside it.
std::string defaultOutput(const std::string& input) {
    std::string output = input;
    const std::size_t slash = output.find_last_of('/');
    const std::size_t dot = output.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        formatFromPath(output) == ImageFormat::vork) {
        output.erase(dot);
    }
    return output + ".png";
}

}  // namespace

int runDecode(const DecodeArgs& args) {
    std::string output = args.output;
    if (output.empty()) {
        if (isStandardStream(args.input)) {
            std::fprintf(stderr, "vork decode: give OUT when the input is standard input\n");
            return kExitUsage;
        }
        output = defaultOutput(args.input);
    }
    ImageFormat format = args.format.empty() ? formatFromPath(output) : formatFromName(args.format);
    if (format == ImageFormat::none && output == "-") format = ImageFormat::png;
    if (format != ImageFormat::png && format != ImageFormat::tiff && format != ImageFormat::pbm &&
        format != ImageFormat::pdf) {
        std::fprintf(stderr,
                     "vork decode: cannot tell the output format from \"%s\": name it .png, "
                     ".tif, .tiff, .pbm or .pdf, or give --format\n",
                     output.c_str());
        return kExitUsage;
    }
    OutputOptions options;
    options.format = format;
    options.partial = args.partial;
    options.existing = args.overwrite ? ExistingOutput::overwrite : ExistingOutput::refuse;
    std::string why;
    if (!args.dpi.empty() && !parseDpiSetting(args.dpi, &options.dpi, &why)) {
        std::fprintf(stderr, "vork decode: %s\n", why.c_str());
        return kExitUsage;
    }
    DocumentFlags pdfFlags;
    pdfFlags.pdfa = args.pdfa;
    pdfFlags.title = args.title;
    pdfFlags.created = args.created;
    PdfOptions pdf;
    if (const vork::Status parsed = pdfOptions(pdfFlags, &pdf); !parsed) {
        std::fprintf(stderr, "vork decode: %s\n", parsed.message.c_str());
        return kExitUsage;
    }
    options.pdf = pdfDefaults(pdf, {args.input}, output);
    // Before the input is read: a refused output costs no decode.
    const OutputPlan plan = planOutput(output);
    vork::Status refused = plan.status;
    if (refused.ok() && plan.exists && !args.overwrite) {
        refused = vork::Status::failure(vork::StatusCode::cannotWrite, existsMessage());
    }
    if (!refused.ok()) {
        std::fprintf(stderr, "vork decode: %s: %s\n", output.c_str(), refused.message.c_str());
        return kExitCannotWrite;
    }

    const DecodedPage page = decodePage(args.input, args.maxMemory);
    const std::string name = displayName(args.input);
    // Before the verdict: an input given up at the signal is neither unreadable nor damaged.
    if (interruptSignal() != 0) {
        std::fprintf(stderr, "vork decode: interrupted: nothing written\n");
        return interruptExitCode();
    }
    if (page.verdict != Verdict::complete) {
        std::fprintf(stderr, "vork decode: %s: %s: %s\n", name.c_str(), verdictName(page.verdict),
                     page.detail.c_str());
    }
    if (page.verdict != Verdict::complete && !(page.damaged() && args.partial)) {
        if (page.damaged()) {
            std::fprintf(stderr, "vork decode: nothing written; --partial writes the rows recovered\n");
        }
        return exitCodeFor(page.verdict);
    }
    const WrittenPage written = writePage(page, plan, options);
    if (!written.status.ok()) {
        std::fprintf(stderr, "vork decode: %s: %s\n", output.c_str(), written.status.message.c_str());
        return failureExitCode(written.status);
    }
    if (options.dpi.dpi != 0 && format == ImageFormat::pbm) {
        std::fprintf(stderr, "vork decode: %s: a PBM has no place for a resolution: --dpi %u not written\n",
                     output.c_str(), options.dpi.dpi);
    }
    if (options.dpi.automatic) {
        if (written.resolution.dpi != 0 && format == ImageFormat::pbm) {
            std::fprintf(stderr,
                         "vork decode: %s: %u x %u is %s at %u dpi, but a PBM has no place for a "
                         "resolution: none written\n",
                         name.c_str(), page.bitmap.width, page.bitmap.height,
                         written.resolution.paper.c_str(), written.resolution.dpi);
        } else if (written.resolution.dpi != 0) {
            std::fprintf(stderr, "vork decode: %s: %u x %u is %s at %u dpi: tagged %u dpi\n",
                         name.c_str(), page.bitmap.width, page.bitmap.height,
                         written.resolution.paper.c_str(), written.resolution.dpi,
                         written.resolution.dpi);
        } else {
            std::fprintf(stderr,
                         "vork decode: %s: %u x %u matches no paper size: no resolution written\n",
                         name.c_str(), page.bitmap.width, page.bitmap.height);
        }
    }
    if (page.verdict != Verdict::complete) {
        std::fprintf(stderr, "vork decode: %s: written as partial, the rows not recovered blank\n",
                     output.c_str());
    }
    return exitCodeFor(page.verdict);
}

}  // namespace vork::cli
