// vork: look at, check, decode, encode and batch-convert VORK bilevel images.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "tools/commands.h"
#include "tools/exit_codes.h"
#include "tools/output_file.h"
#include "vork/vork.h"

namespace {

const char* kExitCodesText =
    "Exit codes:\n"
    "  0  success\n"
    "  1  convert: at least one file failed (the others were converted)\n"
    "  2  bad arguments\n"
    "  3  an input could not be opened or read\n"
    "  4  an input is not a VORK file or its data is invalid\n"
    "  5  an output could not be written\n"
    "  6  encode: the image cannot be coded\n"
    "  7  info --check: the data of a file ends early\n"
    "  8  the image does not fit in memory\n"
    "  9  the image needs more memory than --max-memory allows\n";

const char* kOrientationText =
    "Orientation: a VORK file stores its rows top-down (orientation 4) or bottom-up\n"
    "(orientation 1). Bottom-up images are flipped vertically on decoding, so every\n"
    "PNG, TIFF and PBM the tool writes has its top row first.\n";

}  // namespace

int main(int argc, char** argv) {
    tool::rememberUmask();

    CLI::App app{"Read, check, convert and write VORK bilevel images."};
    app.name("vork");
    app.set_version_flag("--version", std::string("vork ") + vork::versionString());
    app.require_subcommand(1);
    app.footer(std::string(kOrientationText) + "\n" + kExitCodesText);

    const std::vector<std::string> outputFormats = {"png", "tiff", "pbm"};

    tool::InfoArgs info;
    CLI::App* infoCommand = app.add_subcommand(
        "info", "Show the header of VORK files as the toolkit's probe reports it.");
    infoCommand->add_option("FILE", info.files, "VORK files")->required();
    infoCommand->add_flag("--check", info.check,
                          "Decode each file fully and report the result code, the rows decoded "
                          "and where the data ended early or went invalid");
    infoCommand->footer(
        "The exit code is that of the worst file: 3 unreadable, 4 not VORK or invalid,\n"
        "7 (with --check) data ends early, 0 all good.");

    tool::DecodeArgs decode;
    CLI::App* decodeCommand =
        app.add_subcommand("decode", "Decode a VORK file to PNG, TIFF (CCITT Group 4) or PBM.");
    decodeCommand->add_option("IN", decode.input, "VORK file")->required();
    decodeCommand->add_option("OUT", decode.output, "output image (.png, .tif/.tiff, .pbm)")
        ->required();
    decodeCommand
        ->add_option("--format", decode.format, "output format; default: from OUT's extension")
        ->check(CLI::IsMember(outputFormats, CLI::ignore_case));
    decodeCommand
        ->add_option("--max-memory", decode.maxMemory,
                     "bytes the decode may allocate (512MiB, 2GB ...; 0: no bound); default 256MiB")
        ->transform(CLI::AsSizeValue(false));
    decodeCommand->footer(
        "Black and white come out as the file's palette says. The output is written to a\n"
        "temporary file next to OUT and renamed, so a failed decode leaves no file. When\n"
        "the data ends early the image is decoded as far as it goes, the rest is left\n"
        "blank, and a warning is printed (exit code 0).\n\n" +
        std::string(kOrientationText));

    tool::EncodeArgs encode;
    CLI::App* encodeCommand =
        app.add_subcommand("encode", "Encode a PBM, PNG or TIFF image as a VORK file.");
    encodeCommand->add_option("IN", encode.input, "PBM, PNG or TIFF image")->required();
    encodeCommand->add_option("OUT", encode.output, "VORK file to write")->required();
    encodeCommand
        ->add_option("--max-memory", encode.maxMemory,
                     "bytes reading the image may allocate (0: no bound); default 256MiB")
        ->transform(CLI::AsSizeValue(false));
    encodeCommand
        ->add_option("--input-format", encode.inputFormat,
                     "input format; default: from the file's first bytes")
        ->check(CLI::IsMember(outputFormats, CLI::ignore_case));
    encodeCommand
        ->add_option("--variant", encode.variant,
                     "coding variant: 0, 1, or 2 and up (a flag bit ahead of every row pair "
                     "lets two equal rows be coded once)")
        ->check(CLI::Range(0u, 65535u))
        ->capture_default_str();
    encodeCommand
        ->add_option("--black-index", encode.blackIndex,
                     "palette index of black: 0 (palette black, white) or 1 (white, black)")
        ->check(CLI::IsMember({0u, 1u}))
        ->capture_default_str();
    encodeCommand->add_flag("--bottom-up", encode.bottomUp,
                            "store the rows bottom row first (orientation 1)");
    encodeCommand
        ->add_option("--escape-width", encode.escapeWidth,
                     "escape width in bits of the third run-length tree: 3 or 6")
        ->check(CLI::IsMember({3u, 6u}))
        ->capture_default_str();
    encodeCommand
        ->add_option("--threshold", encode.threshold,
                     "grey or colour images: grey levels below this are black")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    encodeCommand->footer(
        "Bilevel images are coded as they are; grey and colour images are turned to grey\n"
        "and thresholded (a note says so). Transparent pixels count as white. Images\n"
        "larger than 65535 x 65535 or empty are refused (exit code 6). The file is written\n"
        "to a temporary name next to OUT and renamed when complete.");

    tool::ConvertArgs convert;
    CLI::App* convertCommand = app.add_subcommand(
        "convert", "Convert many VORK files and folders (recursively) in parallel.");
    convertCommand->add_option("SRC", convert.sources, "VORK files and folders")->required();
    convertCommand->add_option("--to", convert.to, "output folder (made if missing)")->required();
    convertCommand->add_option("--format", convert.format, "output format")
        ->required()
        ->check(CLI::IsMember(outputFormats, CLI::ignore_case));
    convertCommand->add_option("--jobs,-j", convert.jobs, "files converted at once; default: one per core")
        ->check(CLI::Range(1u, 1024u));
    convertCommand
        ->add_option("--max-memory", convert.maxMemory,
                     "bytes all jobs together may allocate, shared evenly between the jobs "
                     "(512MiB, 4GB ...; 0: no bound); default 1GiB")
        ->transform(CLI::AsSizeValue(false));
    convertCommand->add_flag("--quiet,-q", convert.quiet, "no progress, only the summary");
    convertCommand->footer(
        "A file named as SRC goes to DIR/NAME; a file found below a SRC folder keeps its\n"
        "path below that folder. A .vork extension is replaced by the format's. In\n"
        "folders, files named *.vork and files that begin with the VORK magic are\n"
        "converted; others are skipped. A file that fails is listed in the summary and\n"
        "the batch goes on; a file whose data ends early is written as far as it goes\n"
        "and listed as truncated. Exit code 1 when any file failed.\n\n" +
        std::string(kOrientationText));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? tool::kExitOk : tool::kExitUsage;
    }

    if (infoCommand->parsed()) return tool::runInfo(info);
    if (decodeCommand->parsed()) return tool::runDecode(decode);
    if (encodeCommand->parsed()) return tool::runEncode(encode);
    if (convertCommand->parsed()) return tool::runConvert(convert);
    return tool::kExitUsage;
}
