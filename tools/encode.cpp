// `vork encode IN OUT`: PBM, PNG or TIFF to VORK.
#include <cstdio>

#include "tools/commands.h"
#include "tools/exit_codes.h"
#include "tools/image_io.h"
#include "tools/output_file.h"

namespace tool {

int runEncode(const EncodeArgs& args) {
    ImageFormat format = ImageFormat::none;
    if (!args.inputFormat.empty()) {
        format = formatFromName(args.inputFormat);
    } else {
        format = sniffFormat(args.input);
        if (format == ImageFormat::none) format = formatFromPath(args.input);
    }
    if (format == ImageFormat::vork) {
        std::fprintf(stderr, "vork encode: %s is already a VORK file\n", args.input.c_str());
        return kExitInvalidData;
    }
    if (format == ImageFormat::none) {
        std::FILE* probe = std::fopen(args.input.c_str(), "rb");
        if (probe == nullptr) {
            std::perror(("vork encode: cannot open " + args.input).c_str());
            return kExitUnreadable;
        }
        std::fclose(probe);
        std::fprintf(stderr, "vork encode: %s is not a PBM, PNG or TIFF image\n", args.input.c_str());
        return kExitInvalidData;
    }

    vork::Bitmap bitmap;
    ReadOptions readOptions;
    readOptions.threshold = args.threshold;
    readOptions.maxMemory = args.maxMemory;
    ReadInfo readInfo;
    const vork::Status read = readImage(args.input, format, readOptions, &bitmap, &readInfo);
    if (!read) {
        std::fprintf(stderr, "vork encode: %s\n", read.message.c_str());
        return read.code == vork::StatusCode::unsupported ? kExitCannotEncode : exitCodeFor(read);
    }
    if (readInfo.thresholded) {
        std::fprintf(stderr, "vork encode: note: %s has grey levels; black is below %d\n",
                     args.input.c_str(), args.threshold);
    }
    if (readInfo.extraPages) {
        std::fprintf(stderr, "vork encode: note: %s has several pages; only the first is coded\n",
                     args.input.c_str());
    }

    vork::EncodeOptions options;
    options.variant = args.variant;
    options.palette = args.blackIndex == 1 ? vork::PaletteOrder::blackAtIndex1
                                           : vork::PaletteOrder::blackAtIndex0;
    options.orientation = args.bottomUp ? vork::Orientation::bottomUp : vork::Orientation::topDown;
    options.escapeWidth = args.escapeWidth;
    std::vector<uint8_t> bytes;
    const vork::Status encoded = vork::encode(bitmap, options, &bytes);
    if (!encoded) {
        std::fprintf(stderr, "vork encode: cannot code %s: %s\n", args.input.c_str(),
                     encoded.message.c_str());
        return exitCodeFor(encoded);
    }
    const vork::Status written = writeFileAtomically(args.output, bytes.data(), bytes.size());
    if (!written) {
        std::fprintf(stderr, "vork encode: %s\n", written.message.c_str());
        return kExitCannotWrite;
    }
    return kExitOk;
}

}  // namespace tool
