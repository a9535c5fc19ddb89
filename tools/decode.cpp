// `vork decode IN [OUT]`: one VORK file to PNG, TIFF (Group 4), PBM or PDF, through
// the archive layer's convertFile, as convert does for each of its files.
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
    // The dot must come after the last slash, or a folder's dot would count as the extension: in
    // "scans.v1/page" the dot is at 5 and the slash at 8, so nothing is cut and the result is
    // "scans.v1/page.png". "a/page.vork" gives "a/page.png".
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
    // --format wins over the extension of OUT; the extension counts only when the option is
    // absent.
    ImageFormat format = args.format.empty() ? formatFromPath(output) : formatFromName(args.format);
    // Standard output has no extension to judge by, so it falls back to PNG instead of failing
    // below.
    if (format == ImageFormat::none && output == "-") format = ImageFormat::png;
    // Listing the accepted formats also turns away ImageFormat::vork, which a name ending in .vork
    // would give.
    if (format != ImageFormat::png && format != ImageFormat::tiff && format != ImageFormat::pbm &&
        format != ImageFormat::pdf) {
        std::fprintf(stderr,
                     "vork decode: cannot tell the output format from \"%s\": name it .png, "
                     ".tif, .tiff, .pbm or .pdf, or give --format\n",
                     output.c_str());
        return kExitUsage;
    }
    ConvertOptions options;
    options.output.format = format;
    options.output.partial = args.partial;
    options.output.existing = args.overwrite ? ExistingOutput::overwrite : ExistingOutput::refuse;
    options.hash = false;
    options.maxMemory = args.maxMemory;
    options.output.maxMemory = args.maxMemory;  // the bound covers writing the output too
    std::string why;
    // An empty --dpi skips the parser and leaves the default setting of ConvertOptions in place.
    if (!args.dpi.empty() && !parseDpiSetting(args.dpi, &options.output.dpi, &why)) {
        std::fprintf(stderr, "vork decode: %s\n", why.c_str());
        return kExitUsage;
    }
    DocumentFlags pdfFlags;
    pdfFlags.pdfa = args.pdfa;
    pdfFlags.title = args.title;
    pdfFlags.created = args.created;
    // Parsed whatever the output format is, so a bad PDF flag is a usage error even when writing a
    // PNG, and it is found before the input is read.
    if (const vork::Status parsed = pdfOptions(pdfFlags, &options.pdf); !parsed) {
        std::fprintf(stderr, "vork decode: %s\n", parsed.message.c_str());
        return kExitUsage;
    }

    // A refused output is refused before the input is read: it costs no decode.
    const FileReport report = convertFile(args.input, output, options);
    // Without a decode there is no verdict to report, so the detail and exit code are all that is
    // used. The checks below rely on having passed this one.
    if (!report.decoded) {
        std::fprintf(stderr, "vork decode: %s: %s\n", output.c_str(), report.detail.c_str());
        return report.exitCode;
    }
    const std::string name = displayName(args.input);
    // Before the verdict: an input given up at the signal is neither unreadable nor damaged.
    if (interruptSignal() != 0) {
        std::fprintf(stderr, "vork decode: interrupted: nothing written\n");
        return interruptExitCode();
    }
    // Printed for damaged input even when --partial lets the run go on, so a partial file never
    // appears without its reason.
    if (report.verdict != Verdict::complete) {
        std::fprintf(stderr, "vork decode: %s: %s: %s\n", name.c_str(), verdictName(report.verdict),
                     report.pageDetail.c_str());
    }
    // Two cases go on: a complete page, and a damaged one with --partial. A verdict that is
    // neither complete nor damaged stops here without the hint, because --partial would not help
    // it.
    if (report.verdict != Verdict::complete && !(report.damaged() && args.partial)) {
        if (report.damaged()) {
            std::fprintf(stderr, "vork decode: nothing written; --partial writes the rows recovered\n");
        }
        return report.exitCode;
    }
    // The input was good enough to use, so a failure left at this point is reported against the
    // output's name.
    if (report.outcome == Outcome::failed) {
        std::fprintf(stderr, "vork decode: %s: %s\n", output.c_str(), report.detail.c_str());
        return report.exitCode;
    }
    const PageResolution& resolution = report.resolution;
    if (options.output.dpi.dpi != 0 && format == ImageFormat::pbm) {
        std::fprintf(stderr, "vork decode: %s: a PBM has no place for a resolution: --dpi %u not written\n",
                     output.c_str(), options.output.dpi.dpi);
    }
    if (options.output.dpi.automatic) {
        // PBM is tested first, since the next branch claims that the file was tagged.
        if (resolution.dpi != 0 && format == ImageFormat::pbm) {
            std::fprintf(stderr,
                         "vork decode: %s: %u x %u is %s at %u dpi, but a PBM has no place for a "
                         "resolution: none written\n",
                         name.c_str(), report.width, report.height, resolution.paper.c_str(), resolution.dpi);
        } else if (resolution.dpi != 0) {
            std::fprintf(stderr, "vork decode: %s: %u x %u is %s at %u dpi: tagged %u dpi\n", name.c_str(),
                         report.width, report.height, resolution.paper.c_str(), resolution.dpi, resolution.dpi);
        } else {
            std::fprintf(stderr, "vork decode: %s: %u x %u matches no paper size: no resolution written\n",
                         name.c_str(), report.width, report.height);
        }
    }
    if (report.outcome == Outcome::partial) {
        std::fprintf(stderr, "vork decode: %s: written as partial, the rows not recovered blank\n",
                     output.c_str());
    }
    // Taken from the report even after a successful write, so scripts must not read a nonzero code
    // as proof that no file exists.
    return report.exitCode;
}

}  // namespace vork::cli
