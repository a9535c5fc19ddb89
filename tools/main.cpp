// vork: look at, check, decode, encode and batch-convert VORK bilevel images.
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "convert_documents.h"
#include "merge.h"
#include "support/interrupt.h"
#include "vork/archive.h"

namespace vork::cli {

namespace {

// One line per code, with the verdicts that give it; the ranking in front of it
// comes from vork/archive/exit_codes.h.
const char* kExitCodesList =
    "  0  success: every file complete and every output written\n"
    "  2  bad arguments\n"
    "  3  an input could not be opened or read, or a folder could not be listed\n"
    "  4  an input is not a VORK file (not-vork), holds no byte (empty), its header\n"
    "     gives no image (no-image), or its data is invalid\n"
    "  5  an output could not be written, or exists (see --overwrite)\n"
    "  6  encode: the image cannot be coded\n"
    "  7  the data of a file ends early (truncated: cut off, in its rows or its header)\n"
    "  8  the image does not fit in memory\n"
    "  9  the image needs more memory than --max-memory allows\n"
    "  130, 143  interrupted by SIGINT or SIGTERM (what was running was finished, or\n"
    "            given up if it was waiting for input from a pipe or FIFO)\n";

// Only the table is written by hand, in order of number. The ranking comes from worstFirstText,
// and the 0 is put at its end here because success is the least bad outcome.
std::string exitCodesText() {
    return "Exit codes (a run over several files exits with the worst file's code; worst\n"
           "first: " +
           worstFirstText() + ", then 0):\n" + kExitCodesList;
}

// Shared by the main help and the footers of decode and convert, so a change of wording shows in
// all three.
const char* kOrientationText =
    "Orientation: a VORK file stores its rows top-down (orientation 4) or bottom-up\n"
    "(orientation 1). Bottom-up images are flipped vertically on decoding, so every\n"
    "PNG, TIFF and PBM the tool writes has its top row first.\n";

// Shared by the main help and the footers of decode and encode; convert describes its outputs in
// its own words.
const char* kOutputText =
    "Outputs: a file is written under a hidden temporary name beside it and renamed\n"
    "when complete, so an output that exists is always whole. An existing file is\n"
    "never replaced unless --overwrite is given. \"-\" is standard output, and\n"
    "/dev/stdout, /dev/fd/N and /proc/self/fd/N are the descriptor as it is open; a\n"
    "FIFO or a character device is written straight through; a symlink is followed to\n"
    "its target. Nothing is written for a damaged file unless --partial is given.\n";

// Shared by the footers of decode and convert. An example of the automatic choice: 2550 x 3300
// pixels at 300 dpi is 8.5 x 11 inches, which is Letter.
const char* kDpiText =
    "Resolution: a VORK file stores none. --dpi N tags TIFF and PNG outputs with N\n"
    "dots per inch (TIFF XResolution/YResolution, PNG pHYs); --dpi auto tags a page\n"
    "with the resolution (100, 150, 200, 240, 300, 400 or 600 dpi) at which its size\n"
    "is A4, Letter, Legal or A3 within 1.5 %, and leaves other pages untagged. A PDF\n"
    "page is its pixels at that resolution (untagged: a pixel a point).\n";

// `text` in lines of at most 80 columns, broken at spaces, each ending in a newline.
std::string wrapped(const std::string& text) {
    // lines holds what is finished and line what is being filled, without its newline. A newline
    // inside the text is not a break here: it counts as a character of its word.
    std::string lines, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The 1 is the space before the word: a line of 75 takes a word of 4 (80 columns), but a
        // word of 5 would make 81 and starts the next line. The test for an empty line lets a word
        // longer than 80 stand uncut on a line of its own, with no blank line before it.
        if (!line.empty() && line.size() + 1 + word.size() > 80) {
            lines += line + "\n";
            line.clear();
        }
        // Two spaces in a row give an empty word, which still adds its space, so double spaces
        // survive inside a line; at the start of a line they vanish.
        line += (line.empty() ? "" : " ") + word;
        // After the last word this goes one past the size, which ends the loop.
        start = end + 1;
    }
    // Empty text gives an empty string, not a lone newline.
    return line.empty() ? lines : lines + line + "\n";
}

// run() refuses a first word that is not in this list before CLI11 sees it. A new subcommand
// therefore needs its name here as well as its setup and its branch in run(), and in the message
// there that spells the names out.
const char* kSubcommands[] = {"info", "check", "decode", "encode", "convert", "merge", "verify"};

const char* kDpiHelp = "resolution to tag outputs with: dots per inch, or auto (from the paper size)";

// The one list that the --format options of decode and convert are checked against.
std::vector<std::string> outputFormats() { return {"png", "tiff", "pbm", "pdf"}; }

// Each subcommand's options and help, added to `app`; the subcommand returned
// says after parsing whether the run named it.
CLI::App* addInfoCommand(CLI::App& app, InfoArgs* args) {
    // Options keep references to the fields of args and write them during app.parse, so args must
    // live until the parse is over. The same holds for the other functions that add a subcommand.
    CLI::App* command =
        app.add_subcommand("info", "Show the header of VORK files as the toolkit's probe reports it.");
    // Being required, a run without a file ends as a usage error and runInfo is not called.
    command->add_option("FILE", args->files, "VORK files; - is standard input")->required();
    command->add_flag("--check", args->check,
                      "Decode each file fully and report the result code, the rows decoded "
                      "and where the data ended early or went invalid");
    command->add_flag("--json", args->json, "one JSON object per file");
    command->footer(
        "The resolution line is a guess from the page's size: the format stores none.\n"
        "The exit code is that of the worst file: 3 unreadable, 4 not VORK, empty, no image or invalid,\n"
        "7 (with --check) data ends early, 0 all good. Folders: see vork check.");
    return command;
}

CLI::App* addCheckCommand(CLI::App& app, CheckArgs* args) {
    CLI::App* command = app.add_subcommand(
        "check", "Decode every VORK file in files and folders (recursively) and say what each is.");
    command->add_option("SRC", args->sources, "VORK files and folders; - is standard input")->required();
    command->add_flag("--json", args->json, "JSON lines: one object per file, then one {\"summary\": ...}");
    command->add_flag("--hash", args->hash, "add the SHA-256 of each page's decoded pixels (see below)");
    // The range is tested only on a value that was given, so --jobs 0 is refused while the default
    // may lie outside the range.
    command->add_option("--jobs,-j", args->jobs, "files checked at once; default: one per core")
        ->check(CLI::Range(1u, 1024u));
    command->add_flag("--quiet,-q", args->quiet, "no progress bar");
    command->add_flag("--ocr", args->ocr,
                      "also recognise each page's text (Tesseract, one thread a job) and say how "
                      "many words were found, with what mean confidence");
    addOcrLanguageOption(command, &args->ocrLang);
    command->add_option("--dpi", args->dpi,
                        "the pages' resolution for --ocr: a number or auto (from the paper size); "
                        "none: 300 is assumed");
    // The list of verdicts comes from fileVerdictsText, so its length is not known here and
    // wrapped() breaks it; the other lines are broken by hand. The hashed rows have no padding to
    // 4 bytes: 1700 pixels are 213 bytes here, though the header's image size counts 216.
    command->footer(
        "One line per file, in the order of the inputs: path, verdict, width x height,\n"
        "the rows intact of all rows, and where the data ended or went wrong. Then a\n"
        "count per verdict. The exit code is the worst file's (see vork --help).\n" +
        wrapped("The verdicts: " + fileVerdictsText() + ".") +
        "\n"
        "The pixel hash is SHA-256 over the rows top to bottom, each ceil(width/8) bytes,\n"
        "the leftmost pixel in the top bit, 1 for black: the raster of a PBM (P4) of the\n"
        "page. For a damaged page it covers the intact rows with the rest white, as in\n"
        "the output --partial writes.");
    return command;
}

CLI::App* addDecodeCommand(CLI::App& app, DecodeArgs* args) {
    CLI::App* command =
        app.add_subcommand("decode", "Decode a VORK file to PNG, TIFF (CCITT Group 4), PBM or PDF.");
    command->add_option("IN", args->input, "VORK file; - is standard input")->required();
    command->add_option("OUT", args->output,
                        "output image (.png, .tif/.tiff, .pbm, .pdf; - is standard output); "
                        "default: IN with .png in place of .vork");
    // check tests a value without changing it: --format TIFF passes, and args->format keeps the
    // capitals, so code that reads it has to compare without regard to case.
    command->add_option("--format", args->format, "output format; default: from OUT's extension")
        ->check(CLI::IsMember(outputFormats(), CLI::ignore_case));
    command->add_option("--dpi", args->dpi, kDpiHelp);
    // Writing the damaged page does not turn the run into a success: a script still sees 4 or 7
    // and can tell a partial output from a whole one.
    command->add_flag("--partial", args->partial,
                      "write a damaged file too: the rows recovered, the rest blank, the "
                      "output marked as partial in its metadata (the exit code stays 4 or 7)");
    command->add_flag("--overwrite", args->overwrite, "replace OUT if it exists");
    command->add_flag("--pdfa", args->pdfa, "a PDF output as PDF/A-1b (see vork merge --help)");
    command->add_option("--title", args->title, "a PDF output's title; default: OUT's name");
    command->add_option("--created", args->created,
                        "a PDF output's date, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS in UTC; "
                        "default: IN's modification time");
    // transform, unlike check, replaces the text, here with a plain number of bytes before it is
    // stored. With false, the units KB, MB and GB count in steps of 1024 like KiB, MiB and GiB, so
    // 2GB is 2147483648 bytes.
    command
        ->add_option("--max-memory", args->maxMemory,
                     "bytes the decode may allocate (512MiB, 2GB ...; 0: no bound); default 256MiB")
        ->transform(CLI::AsSizeValue(false));
    command->footer(
        "Black and white come out as the file's palette says. A file whose data ends\n"
        "early (exit 7) or is invalid (exit 4) is written only with --partial, which\n"
        "marks it in the TIFF ImageDescription, the PNG tEXt Description or a PBM\n"
        "comment.\n\n" +
        std::string(kOutputText) + "\n" + kDpiText + "\n" + kOrientationText);
    return command;
}

CLI::App* addEncodeCommand(CLI::App& app, EncodeArgs* args) {
    CLI::App* command = app.add_subcommand("encode", "Encode a PBM, PNG or TIFF image as a VORK file.");
    command->add_option("IN", args->input, "PBM, PNG or TIFF image; - is standard input")->required();
    command->add_option("OUT", args->output, "VORK file to write; - is standard output")->required();
    // Sizes are read as for decode: 512MiB becomes 536870912 before it reaches the field.
    command
        ->add_option("--max-memory", args->maxMemory,
                     "bytes reading and encoding the image may allocate (0: no bound); default 256MiB")
        ->transform(CLI::AsSizeValue(false));
    command
        ->add_option("--input-format", args->inputFormat,
                     "input format; default: from the file's first bytes")
        ->check(CLI::IsMember(std::vector<std::string>{"png", "tiff", "pbm"}, CLI::ignore_case));
    // capture_default_str puts the value the field holds at this moment into the help, so the
    // default has to be set in EncodeArgs, not after this call.
    command
        ->add_option("--variant", args->variant,
                     "coding variant: 0, 1, or 2 and up (a flag bit ahead of every row pair "
                     "lets two equal rows be coded once)")
        ->check(CLI::Range(0u, 65535u))
        ->capture_default_str();
    command
        ->add_option("--black-index", args->blackIndex,
                     "palette index of black: 0 (palette black, white) or 1 (white, black)")
        ->check(CLI::IsMember({0u, 1u}))
        ->capture_default_str();
    command->add_flag("--bottom-up", args->bottomUp, "store the rows bottom row first (orientation 1)");
    // CLI11 runs a transform before a check, whatever the order of the calls: "auto", in any case,
    // becomes "0", which the check then accepts. A 3 or 6 passes the Transformer unchanged, and 8
    // is refused by the check. Zero in the field thus means auto, also when 0 itself was typed.
    command
        ->add_option("--escape-width", args->escapeWidth,
                     "escape width in bits of the third run-length tree: 3, 6 or auto (3, unless "
                     "a run is longer than 3 bits can spell, as a blank row over 4128 pixels of a "
                     "600 dpi page: then 6); default auto")
        ->transform(CLI::Transformer(std::map<std::string, std::string>{{"auto", "0"}}, CLI::ignore_case))
        ->check(CLI::IsMember({0u, 3u, 6u}));
    // The comparison is strict: at 128, level 127 is black and 128 is white. The range starts at 1
    // because nothing lies below 0, so a threshold of 0 would leave no black at all.
    command
        ->add_option("--threshold", args->threshold,
                     "grey or colour images: grey levels below this are black")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    command->add_flag("--overwrite", args->overwrite, "replace OUT if it exists");
    command->footer(
        "Bilevel images are coded as they are; grey and colour images are turned to grey\n"
        "and thresholded (a note says so). Transparent pixels count as white. Images\n"
        "larger than 65535 x 65535 or empty are refused (exit code 6).\n\n" +
        std::string(kOutputText));
    return command;
}

// Fills two structures: args for the conversion itself, and documents for the options that
// addConvertDocumentOptions adds. run() decides from documents which of two functions does the
// work.
CLI::App* addConvertCommand(CLI::App& app, ConvertArgs* args, ConvertDocumentArgs* documents) {
    CLI::App* command =
        app.add_subcommand("convert", "Convert many VORK files and folders (recursively) in parallel.");
    // Not required, unlike in the other subcommands that take SRC or FILE, because the names may
    // come from --files-from instead.
    command->add_option("SRC", args->sources, "VORK files and folders");
    command->add_option("--files-from", args->filesFrom,
                        "read more SRC names from this file, one a line; - is standard input");
    // A file name can hold a newline but not a NUL byte, so this is the form in which every name
    // can be listed.
    command->add_flag("-0,--null", args->nullSeparated,
                      "the --files-from names end in a NUL byte, not a newline (find -print0)");
    command->add_option("--to", args->to, "output folder (made if missing)")->required();
    command->add_option("--format", args->format, "output format")
        ->required()
        ->check(CLI::IsMember(outputFormats(), CLI::ignore_case));
    command->add_option("--dpi", args->dpi, kDpiHelp);
    // The bound is for the whole run, not for each file: 1GiB over 8 jobs leaves 128MiB for each,
    // so more jobs can make a large page exceed its share.
    command
        ->add_option("--max-memory", args->maxMemory,
                     "bytes all jobs together may allocate, shared evenly between the jobs "
                     "(512MiB, 4GB ...; 0: no bound); default 1GiB")
        ->transform(CLI::AsSizeValue(false));
    command->add_option("--jobs,-j", args->jobs, "files converted at once; default: one per core")
        ->check(CLI::Range(1u, 1024u));
    command->add_option("--shard", args->shard,
                        "K/N: take only the K-th of N shares of the inputs (1 <= K <= N), "
                        "split by a hash of each output name, the same on every machine");
    command->add_option("--report", args->report,
                        "append the run's inventory to this file, a JSON line a record: one per "
                        "file (record page: input, output, outcome, verdict, rows, pixel hash, "
                        "bytes, ms), one per entry left alone (record left_alone, with why) and "
                        "the run's summary last (record summary); whole lines only, a torn last "
                        "line cut away first");
    command->add_flag("--skip-existing", args->skipExisting,
                      "leave inputs whose output exists, made from the same source and whole "
                      "(its provenance says so): resumes an interrupted run; any other file "
                      "there is a conflict (exit 5)");
    command->add_flag("--overwrite", args->overwrite, "replace outputs that exist");
    command->add_flag("--keep-extension", args->keepExtension,
                      "name outputs after the whole input name (P.vork -> P.vork.tif), so P, P.vork "
                      "and P.VORK do not make one output");
    command->add_flag("--partial", args->partial,
                      "write damaged files too, marked as partial (see vork decode --help)");
    command->add_flag("--quiet,-q", args->quiet, "no progress, only the summary");
    command->footer(
        "A file named as SRC goes to DIR/NAME; a SRC folder keeps its own name below DIR,\n"
        "as cp -r and rsync keep it (box goes to DIR/box/...), and with a trailing slash\n"
        "(box/), or as . or .., its contents go to DIR itself; a name from --files-from\n"
        "keeps its whole path below DIR. Inputs that would make one output (P, P.vork)\n"
        "are reported, not converted. --shard splits by output name.\n"
        "A .vork extension is replaced by the format's. In folders, files named *.vork\n"
        "and files that begin with the VORK magic are converted; others are listed and\n"
        "left alone. A file that fails, and a folder that cannot be listed, is listed in\n"
        "the summary and the batch goes on; the exit code is the worst file's. An output\n"
        "that exists is an error unless --skip-existing or --overwrite is given; since\n"
        "outputs appear only when complete, --skip-existing resumes an interrupted run.\n"
        "Every output records its source's path, size and SHA-256, its pixel hash and the\n"
        "tool (XMP in TIFF, PNG and PDF, a PBM comment), and is dated as its source;\n"
        "vork verify proves the outputs against the sources.\n"
        "On SIGINT or SIGTERM no new file is started, the running ones are finished (one\n"
        "waiting for data from a pipe or FIFO is given up), and the summary so far is\n"
        "printed (exit code 130 or 143).\n\n" +
        std::string(kDpiText) + "\n" + kOrientationText);
    // These options land in documents, not in args; run() copies the ones a plain conversion
    // needs.
    addConvertDocumentOptions(command, documents);
    return command;
}

CLI::App* addVerifyCommand(CLI::App& app, VerifyArgs* args) {
    CLI::App* command = app.add_subcommand(
        "verify", "Prove a conversion: read every output back and compare it with its source.");
    // Not required: with --sources, outputs are checked by their provenance and no report is
    // needed.
    command->add_option("REPORT", args->reports, "the run's --report files (JSON lines)");
    // A folder that does not exist is refused while parsing, so it ends as a usage error and not
    // with one of the codes in the footer.
    command->add_option("--to", args->to, "a target folder: its files that no report line made are extra")
        ->check(CLI::ExistingDirectory);
    command->add_option("--sources", args->sources,
                        "with no report: the folder the run converted, where each output's "
                        "provenance finds its source");
    command->add_flag("--json", args->json, "one JSON line per output: output, input, proof, detail");
    command->add_option("--jobs,-j", args->jobs, "outputs read at once; default: one per core")
        ->check(CLI::Range(1u, 1024u));
    command->add_flag("--quiet,-q", args->quiet, "no progress");
    // Codes 10 to 13 belong to this subcommand and are not in the table of vork --help. They are
    // listed worst first, so changed outputs count for more than missing ones, although 11 is the
    // larger number.
    command->footer(
        "Every output is read back through libtiff (TIFF), libpng (PNG) or qpdf and libtiff (a\n"
        "PDF's Group 4 strip), and its pixel hash compared with the one its provenance holds,\n"
        "the report's, and the source's when the source is there (its bytes re-hashed; if\n"
        "they changed, its pixels decoded). Each output is proven, missing (not there),\n"
        "changed (other pixels or another source's page), unprovable (unreadable, or no\n"
        "provenance) or extra (in a --to folder, made by no report line).\n"
        "Exit code: 0 all proven; else the worst of 11 changed, 10 missing, 12 unprovable,\n"
        "13 extra.");
    return command;
}

// Parses the arguments and runs the subcommand; *program is what messages begin
// with ("vork decode").
int run(int argc, char** argv, std::string* program) {
    // CLI11 takes an unknown first word for a stray argument and asks for a subcommand.
    if (argc > 1 && argv[1][0] != '-') {
        // The match is exact and includes case. An empty first argument also comes here, since its
        // first character is not a dash, and is refused as an unknown name.
        bool known = false;
        for (const char* name : kSubcommands) known = known || std::strcmp(argv[1], name) == 0;
        if (!known) {
            std::fprintf(stderr,
                         "vork: unknown subcommand \"%s\"; the subcommands are info, check, decode, "
                         "encode, convert, merge and verify (vork --help)\n",
                         argv[1]);
            return kExitUsage;
        }
    }

    // A run that names its subcommand builds that one's options alone: setting up
    // all of them is most of what a short run (vork info FILE) costs. A run that
    // begins with an option (vork --help, vork --version) gets them all.
    const char* named = argc > 1 && argv[1][0] != '-' ? argv[1] : nullptr;
    // With no name given, each question is answered yes. So "vork info a.vork" builds info alone,
    // while "vork --help" builds all seven and can list them.
    const auto wanted = [named](const char* name) {
        return named == nullptr || std::strcmp(named, name) == 0;
    };

    CLI::App app{"Read, check, convert and write VORK bilevel images."};
    app.name("vork");
    app.set_version_flag("--version", std::string("vork ") + vork::versionString());
    // A bare "vork" passes the test of the first word above; this rule makes it a parse error,
    // which ends below with the usage code.
    app.require_subcommand(1);
    // Shown only by vork --help; each subcommand has a footer of its own.
    if (named == nullptr)
        app.footer(std::string(kOrientationText) + "\n" + kOutputText + "\n" + exitCodesText());

    // Declared before the options are added and alive until run() returns, because the options
    // write into them and the subcommand then reads them. Those of subcommands that were not built
    // just keep their defaults.
    InfoArgs info;
    CheckArgs check;
    DecodeArgs decode;
    EncodeArgs encode;
    ConvertArgs convert;
    ConvertDocumentArgs convertDocuments;
    MergeArgs merge;
    VerifyArgs verify;
    // A null pointer marks a subcommand that was not built; ran() below takes it as not run, so
    // the branches after the parse need no test of their own.
    CLI::App* infoCommand = wanted("info") ? addInfoCommand(app, &info) : nullptr;
    CLI::App* checkCommand = wanted("check") ? addCheckCommand(app, &check) : nullptr;
    CLI::App* decodeCommand = wanted("decode") ? addDecodeCommand(app, &decode) : nullptr;
    CLI::App* encodeCommand = wanted("encode") ? addEncodeCommand(app, &encode) : nullptr;
    CLI::App* convertCommand =
        wanted("convert") ? addConvertCommand(app, &convert, &convertDocuments) : nullptr;
    CLI::App* mergeCommand = wanted("merge") ? addMergeCommand(app, &merge) : nullptr;
    CLI::App* verifyCommand = wanted("verify") ? addVerifyCommand(app, &verify) : nullptr;
    const auto ran = [](const CLI::App* command) { return command != nullptr && command->parsed(); };

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0; app.exit prints
        // their text. Its other codes are its own numbers, so they are not passed on: a real error
        // is answered with kExitUsage.
        if (error.get_exit_code() == 0) return app.exit(error) == 0 ? kExitOk : kExitUsage;
        // Named like every other message of the subcommand, which CLI11 leaves out.
        const std::vector<CLI::App*> parsed = app.get_subcommands();
        // Without a filter, get_subcommands gives those the parse met, not all that were built.
        // "vork decode --bad" is therefore reported as "vork decode", and the closing hint names
        // that subcommand's help. An error before any subcommand keeps plain "vork".
        if (!parsed.empty()) *program += " " + parsed.front()->get_name();
        std::fprintf(stderr, "%s: %s\n", program->c_str(), error.what());
        // A file whose name begins with a dash reads as an option; say how to name it.
        for (int i = 1; i < argc; ++i) {
            const std::string word = argv[i];
            // Words after -- are already taken as names, so advice about them would be wrong.
            if (word == "--") break;
            struct stat info;
            // A lone "-" is standard input and is left out by the length test. lstat does not
            // follow links, so a symlink whose target is gone still counts as a file the user may
            // have meant. A real option such as --json gets the hint only if a file of that name
            // exists.
            if (word.size() > 1 && word[0] == '-' && lstat(word.c_str(), &info) == 0) {
                std::fprintf(
                    stderr,
                    "%s: %s is taken for an option; to name the file, write ./%s or put -- before it\n",
                    program->c_str(), word.c_str(), word.c_str());
            }
        }
        std::fprintf(stderr, "Run %s --help for more information.\n", program->c_str());
        return kExitUsage;
    }
    // Done before the subcommand runs, and kept for the caller: finishStandardOutput uses the same
    // name if the output cannot be written.
    for (CLI::App* command : app.get_subcommands()) *program += " " + command->get_name();

    if (ran(infoCommand)) return runInfo(info);
    if (ran(checkCommand)) return runCheck(check);
    if (ran(decodeCommand)) return runDecode(decode);
    if (ran(encodeCommand)) return runEncode(encode);
    // Has to stand before the plain branch, which is true for every convert run and would
    // otherwise take this one too.
    if (ran(convertCommand) && convertDocuments.documentPerFolder) {
        return runConvertDocuments(convert, convertDocuments);
    }
    if (ran(convertCommand)) {
        // These options were parsed into the document structure, and runConvert is given only
        // convert. An option added there that a plain conversion should obey must be copied here
        // as well, or it is accepted and has no effect.
        convert.pdfa = convertDocuments.document.pdfa;
        convert.created = convertDocuments.document.created;
        convert.ocr = convertDocuments.document.ocr;
        convert.ocrLang = convertDocuments.document.ocrLang;
        convert.ocrSidecar = convertDocuments.document.ocrSidecar;
        return runConvert(convert);
    }
    if (ran(mergeCommand)) return runMerge(merge);
    if (ran(verifyCommand)) return runVerify(verify);
    // The parse demands a subcommand, so this is reached only if one was parsed that has no branch
    // above.
    return kExitUsage;
}

// What reached standard output is checked once, here, for every subcommand: a
// listing or a report lost on a full disk or a closed pipe is a failed run, not a
// silent success. A closed pipe (vork check | head) kills with SIGPIPE first, as
// for any filter.
int finishStandardOutput(const std::string& program, int code) {
    // Asked before fclose, since the stream may not be used afterwards. It catches a write that
    // failed earlier, after which the closing flush can still succeed.
    const bool failedBefore = std::ferror(stdout) != 0;
    // Cleared so that a value left by some earlier call is not printed as the reason.
    errno = 0;
    // Closing writes out what is still buffered, so a full disk may show only now, even for short
    // output. Nothing may print to standard output after this.
    const bool failedNow = std::fclose(stdout) != 0;
    if (!failedBefore && !failedNow) return code;
    // The reason is known only when the last flush failed; an earlier failed write
    // left just the stream's error flag.
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program.c_str(),
                 failedNow && error != 0 ? std::strerror(error) : "what it shows is incomplete");
    // The failed write does not hide a worse result: whichever code ranks worse is kept.
    return worseOf(code, kExitCannotWrite);
}

}  // namespace

}  // namespace vork::cli

// Every path through run(), the help and usage errors included, comes back here, so the output is
// checked and a signal looked at in one place. A run that would exit with 4 exits with 130 if
// SIGINT came at any time after the handlers were installed.
int main(int argc, char** argv) {
    vork::rememberUmask();
    // Installed before run(), which may start threads for its jobs. Until this call a signal has
    // whatever effect the process was started with, usually to end it at once.
    vork::cli::catchInterrupts();
    // run() lengthens this to "vork check" or the like, and the next step puts it in front of its
    // message.
    std::string program = "vork";
    int code = vork::cli::run(argc, argv, &program);
    code = vork::cli::finishStandardOutput(program, code);
    // A signal ends every subcommand with its code, also one whose work was done
    // when it came: the user asked to stop, and a script must see that.
    return vork::interruptSignal() != 0 ? vork::interruptExitCode() : code;
}
