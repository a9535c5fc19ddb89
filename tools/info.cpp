// `vork info`: the header as the toolkit's probe reports it, and with --check a
// full decode.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "vork/archive.h"
#include "vork/archive/json_line.h"

namespace vork::cli {

namespace {

// Turns each file's header into aligned text or one JSON object, and with --check adds how the
// decode went. runInfo drives it: it opens an InputStream per path, hands it to a Decoder as a
// read callback, and sorts the outcome into unreadable, cut off in the header, not VORK, or a
// header to show. The last goes to printHeader or headerJson and then to checkFile, which reports
// from the DecodedPage filled earlier and decodes nothing itself. Each outcome gives an exit code;
// the worst becomes the run's, unless a signal stopped it.
const char* orientationText(vork::Orientation orientation) {
    return orientation == vork::Orientation::bottomUp ? "bottom-up (rows stored bottom row first)"
                                                      : "top-down";
}

// A dpi of 0 is how guessResolution says that nothing fitted, so paper is used only past that
// test. With dpi 300 and paper Letter the text begins "300 dpi if Letter".
std::string guessText(const vork::HeaderInfo& h) {
    const PageResolution guess = guessResolution(h.width, h.height);
    if (guess.dpi == 0) return "none (no paper size at a usual resolution fits; the format stores none)";
    return std::to_string(guess.dpi) + " dpi if " + guess.paper + " (a guess: the format stores none)";
}

// Values start in column 17, after a label padded to 16 characters; the check line that checkFile
// prints below keeps the same column.
void printHeader(const std::string& path, const vork::HeaderInfo& h) {
    std::printf("%s:\n", path.c_str());
    std::printf("  format:       %u (%s)\n", h.format, h.compression.c_str());
    std::printf("  width:        %u\n", h.width);
    std::printf("  height:       %u\n", h.height);
    std::printf("  bits/pixel:   1\n");
    // By the rule in the label, a row of 1700 pixels is 212.5 bytes, so 213 whole ones, padded to
    // 216.
    std::printf("  image size:   %u bytes (rows padded to 4 bytes)\n", h.imageSize);
    std::printf("  orientation:  %u, %s\n", unsigned(h.orientation), orientationText(h.orientation));
    std::printf("  palette:      %s\n", h.palette == vork::PaletteOrder::blackAtIndex1
                                            ? "0 = white, 1 = black"
                                            : "0 = black, 1 = white");
    std::printf("  escape width: %u\n", h.escapeWidth);
    // pairFlags is asked before the number: the two other texts are for variants without flags, 0
    // and any other value.
    std::printf("  variant:      %u (%s)\n", h.variant,
                h.pairFlags ? "a flag bit ahead of every row pair"
                            : (h.variant == 0 ? "no pair flags" : "no pair flags, nonzero-variant row ends"));
    std::printf("  resolution:   %s\n", guessText(h).c_str());
}

// Gives the fields as raw values, with version and flags, which the text form leaves out. The
// object is not finished here: runInfo adds "vork" and, with --check, checkFile adds "check".
nlohmann::json headerJson(const std::string& path, const vork::HeaderInfo& h) {
    const PageResolution guess = guessResolution(h.width, h.height);
    // A braced list whose elements are all pairs starting with a string becomes a JSON object.
    // nlohmann::json sorts its keys, so the order written here is not the order printed.
    nlohmann::json json = {
        {"path", path},
        {"format", h.format},
        {"compression", h.compression},
        {"width", h.width},
        {"height", h.height},
        {"version", h.version},
        {"flags", h.flags},
        {"variant", h.variant},
        {"pair_flags", h.pairFlags},
        {"image_size", h.imageSize},
        {"orientation", unsigned(h.orientation)},
        {"black_index", h.palette == vork::PaletteOrder::blackAtIndex1 ? 1 : 0},
        {"escape_width", h.escapeWidth},
        {"resolution_guess", guess.dpi == 0 ? nlohmann::json(nullptr)
                                            : nlohmann::json{{"dpi", guess.dpi}, {"paper", guess.paper}}},
    };
    return json;
}

// A null json selects the text form; otherwise the result goes into that object and nothing is
// printed. Both ways return the verdict's exit code.
int checkFile(const DecodedPage& page, nlohmann::json* json) {
    const vork::DecodeResult& result = page.result;
    const unsigned height = result.header.height;
    // The JSON form has the same keys for every verdict, so a reader need not know the verdict
    // before it looks up a field.
    if (json != nullptr) {
        (*json)["check"] = {{"verdict", verdictName(page.verdict)},
                            {"result", result.toolkitResult},
                            {"rows_decoded", result.rowsDecoded},
                            {"rows_intact", result.rowsIntact},
                            {"rows_coded", result.rowsCoded},
                            {"failed_row", result.failedStoredRow},
                            {"detail", page.detail}};
        return exitCodeFor(page.verdict);
    }
    switch (page.verdict) {
        case Verdict::complete:
            std::printf("  check:        complete, result %d, %u of %u rows decoded (%u coded)\n",
                        result.toolkitResult, result.rowsDecoded, height, result.rowsCoded);
            break;
        // A file cut inside its header does not come here, since runInfo answers it first; the
        // header lines printed above this one are therefore from a header that was read.
        case Verdict::truncated:
            std::printf("  check:        truncated, result %d, %s; file is %llu bytes\n",
                        result.toolkitResult, page.detail.c_str(),
                        static_cast<unsigned long long>(result.fileSize));
            break;
        case Verdict::invalid:
            std::printf("  check:        invalid, result %d, %s; %u rows decoded before it\n",
                        result.toolkitResult, page.detail.c_str(), result.rowsDecoded);
            break;
        default:
            std::printf("  check:        %s, result %d, %s\n", verdictName(page.verdict),
                        result.toolkitResult, page.detail.c_str());
            break;
    }
    return exitCodeFor(page.verdict);
}

}  // namespace

int runInfo(const InfoArgs& args) {
    int worst = kExitOk;
    // Counts the files that got an answer, failures included. If a signal ends the read of the
    // third of five files, done is 2 and the closing message says 3 of 5.
    std::size_t done = 0;
    for (const std::string& path : args.files) {
        // A signal stops the run between files; a file being read from a pipe or
        // FIFO is given up at once (its read ends), one from disk is finished.
        if (interruptSignal() != 0) break;
        const std::string name = displayName(path);
        // The header comes from the decoder, which reads nothing past it unless
        // --check asks for the rows.
        InputStream stream;
        vork::Status read = stream.open(path);
        // The decoder is given a pointer to the stream, so the stream must outlive it: declared
        // later, the decoder is destroyed first. Both are new for each file, so no state passes
        // from one to the next.
        vork::Decoder decoder;
        vork::Status opened;
        DecodedPage page;
        if (read.ok()) {
            opened = decoder.openReader(&InputStream::read, &stream);
            // A header cut after the magic has no fields to show, only its verdict.
            if (args.check || opened.code == vork::StatusCode::truncated) {
                page = checkOpenedPage(decoder, opened, stream);
            }
            // The read callback can only answer -1 on an error; the reason stays in the stream. It
            // is fetched after the decode, which may read further, and before any verdict is used,
            // so a failing disk is not reported as a damaged file.
            if (!stream.failure().ok()) read = stream.failure();
        }
        const bool cut = read.ok() && opened.code == vork::StatusCode::truncated;
        const vork::HeaderInfo& header = decoder.header();
        if (isInterrupted(read)) break;  // nothing is known of it: nothing is said
        int code = kExitOk;
        if (!read.ok()) {
            // The hint depends on the exact message openInput sets for a folder; rewording it
            // there would drop the hint here without an error. This goes to standard error, so an
            // unreadable file has no JSON line on standard output.
            std::fprintf(stderr, "vork info: %s: %s%s\n", name.c_str(), read.message.c_str(),
                         read.message == "is a folder" ? " (vork check reads folders)" : "");
            code = failureExitCode(read);
        } else if (cut) {
            // The magic was found, so "vork" is true, but there are no header fields to give
            // beside the verdict.
            if (args.json) {
                std::printf("%s\n", jsonLine({{"path", name},
                                              {"vork", true},
                                              {"check", {{"verdict", verdictName(page.verdict)},
                                                         {"detail", page.detail}}}})
                                        .c_str());
            } else {
                std::printf("%s: %s (%s)\n", name.c_str(), verdictName(page.verdict), page.detail.c_str());
            }
            code = exitCodeFor(page.verdict);
        } else if (opened.code == vork::StatusCode::notVork) {
            if (args.json) {
                std::printf("%s\n", jsonLine({{"path", name}, {"vork", false}, {"refusal", opened.message}})
                                        .c_str());
            } else {
                std::printf("%s: not a VORK file (%s)\n", name.c_str(), opened.message.c_str());
            }
            code = kExitInvalidData;
        } else if (args.json) {
            nlohmann::json json = headerJson(name, header);
            json["vork"] = true;
            // The check must be added before the line is printed, because the file's whole answer
            // is one JSON object.
            if (args.check) code = checkFile(page, &json);
            std::printf("%s\n", jsonLine(json).c_str());
        } else {
            printHeader(name, header);
            if (args.check) code = checkFile(page, nullptr);
        }
        // worseOf compares by the tool's ranking of codes, so one good file after a bad one does
        // not hide the failure.
        worst = worseOf(worst, code);
        ++done;
    }
    // Standard output may be buffered while standard error is not; flushing first keeps the
    // interruption message below the results.
    std::fflush(stdout);
    if (interruptSignal() != 0) {
        std::fprintf(stderr, "vork info: interrupted: %zu of %zu files not looked at\n",
                     args.files.size() - done, args.files.size());
        return interruptExitCode();
    }
    return worst;
}

}  // namespace vork::cli
