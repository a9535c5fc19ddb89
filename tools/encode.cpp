// `vork encode IN OUT`: PBM, PNG or TIFF to VORK.
#include <cstdio>

#include "commands.h"
#include "vork/archive.h"

namespace vork::cli {

namespace {

// Both calls to this come before writeOutput, and the message relies on that. Move a call past the
// write and it would report "nothing written" about a file that may already be there.
int interrupted() {
    std::fprintf(stderr, "vork encode: interrupted: nothing written\n");
    return interruptExitCode();
}

}  // namespace

// The output is settled before the input is touched, so a refused destination costs no reading or
// decoding. Each failure returns its own exit code after one line on stderr; notes go there too
// and leave the code unchanged.
int runEncode(const EncodeArgs& args) {
    const std::string name = displayName(args.input);
    const OutputPlan plan = planOutput(args.output);
    vork::Status refused = plan.status;
    if (refused.ok() && plan.exists && !args.overwrite) {
        refused = vork::Status::failure(vork::StatusCode::cannotWrite, existsMessage());
    }
    if (!refused.ok()) {
        std::fprintf(stderr, "vork encode: %s: %s\n", args.output.c_str(), refused.message.c_str());
        return kExitCannotWrite;
    }

    std::vector<uint8_t> input;
    const vork::Status read = readInput(args.input, &input);
    // Tested ahead of read.ok(), so a read cut short by a signal is reported as an interruption
    // and not as a bad input.
    if (interruptSignal() != 0) return interrupted();
    if (!read.ok()) {
        std::fprintf(stderr, "vork encode: %s: %s\n", name.c_str(), read.message.c_str());
        return failureExitCode(read);
    }
    ImageFormat format = ImageFormat::none;
    // A format named by the user wins and the content is not sniffed. Otherwise the bytes decide,
    // and the path's extension counts only when they are not recognised.
    if (!args.inputFormat.empty()) {
        format = formatFromName(args.inputFormat);
    } else {
        format = sniffFormat(input);
        if (format == ImageFormat::none) format = formatFromPath(args.input);
    }
    if (format == ImageFormat::vork) {
        std::fprintf(stderr, "vork encode: %s is already a VORK file\n", name.c_str());
        return kExitInvalidData;
    }
    if (format == ImageFormat::none) {
        std::fprintf(stderr, "vork encode: %s is not a PBM, PNG or TIFF image\n", name.c_str());
        return kExitInvalidData;
    }

    vork::Bitmap bitmap;
    ReadOptions readOptions;
    readOptions.threshold = args.threshold;
    readOptions.maxMemory = args.maxMemory;
    ReadInfo readInfo;
    const vork::Status decoded = readImage(input, format, readOptions, &bitmap, &readInfo);
    if (!decoded) {
        std::fprintf(stderr, "vork encode: %s: %s\n", name.c_str(), decoded.message.c_str());
        // An unsupported image gets the encode-specific code here; other decoding failures share
        // failureExitCode with the read and encode steps.
        return decoded.code == vork::StatusCode::unsupported ? kExitCannotEncode : failureExitCode(decoded);
    }
    if (readInfo.thresholded) {
        std::fprintf(stderr, "vork encode: note: %s has grey levels; black is below %d\n",
                     name.c_str(), args.threshold);
    }
    if (readInfo.extraPages) {
        std::fprintf(stderr, "vork encode: note: %s has several pages; only the first is coded\n",
                     name.c_str());
    }

    vork::EncodeOptions options;
    options.variant = args.variant;
    options.palette = args.blackIndex == 1 ? vork::PaletteOrder::blackAtIndex1
                                           : vork::PaletteOrder::blackAtIndex0;
    options.orientation = args.bottomUp ? vork::Orientation::bottomUp : vork::Orientation::topDown;
    options.escapeWidth = args.escapeWidth;  // 0: chosen (3 unless a run needs 6)
    // The bound covers the encode too: what is left of it once the image is read.
    std::vector<uint8_t>().swap(input);
    if (args.maxMemory != 0) {
        // The decoded bitmap stays alive during the encode, so its bytes come off the limit: with
        // a limit of 100 and 30 held, 70 remain. When nothing remains the bound becomes 1 and not
        // 0, since 0 in args.maxMemory stands for no limit.
        const uint64_t held = bitmap.pixels.size();
        options.maxMemory = args.maxMemory > held ? args.maxMemory - held : 1;
    }
    options.progress = [](uint32_t, uint32_t) { return interruptSignal() == 0; };
    std::vector<uint8_t> bytes;
    const vork::Status encoded = vork::encode(bitmap, options, &bytes);
    if (!encoded) {
        std::fprintf(stderr, "vork encode: cannot code %s: %s\n", name.c_str(), encoded.message.c_str());
        return failureExitCode(encoded);
    }
    if (interruptSignal() != 0) return interrupted();
    // The overwrite choice is passed again although plan.exists was checked at the start, because
    // a file can appear at that path while the image is being coded.
    const vork::Status written = writeOutput(
        plan, bytes, args.overwrite ? ExistingOutput::overwrite : ExistingOutput::refuse);
    if (!written) {
        std::fprintf(stderr, "vork encode: %s: %s\n", args.output.c_str(), written.message.c_str());
        return kExitCannotWrite;
    }
    return kExitOk;
}

}  // namespace vork::cli
