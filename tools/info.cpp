// `vork info`: the header as the toolkit's probe reports it, and with --check a
// full decode.
#include <cstdio>
#include <string>

#include "tools/commands.h"
#include "tools/convert_file.h"
#include "tools/exit_codes.h"
#include "vork/vork.h"

namespace tool {

namespace {

const char* orientationText(vork::Orientation orientation) {
    return orientation == vork::Orientation::bottomUp ? "bottom-up (rows stored bottom row first)"
                                                      : "top-down";
}

void printHeader(const std::string& path, const vork::HeaderInfo& h) {
    std::printf("%s:\n", path.c_str());
    std::printf("  format:       %u (%s)\n", h.format, h.compression.c_str());
    std::printf("  width:        %u\n", h.width);
    std::printf("  height:       %u\n", h.height);
    std::printf("  bits/pixel:   1\n");
    std::printf("  image size:   %u bytes (rows padded to 4 bytes)\n", h.imageSize);
    std::printf("  orientation:  %u, %s\n", unsigned(h.orientation), orientationText(h.orientation));
    std::printf("  palette:      %s\n", h.palette == vork::PaletteOrder::blackAtIndex1
                                            ? "0 = white, 1 = black"
                                            : "0 = black, 1 = white");
    std::printf("  escape width: %u\n", h.escapeWidth);
    std::printf("  variant:      %u (%s)\n", h.variant,
                h.pairFlags ? "a flag bit ahead of every row pair"
                            : (h.variant == 0 ? "no pair flags" : "no pair flags, nonzero-variant row ends"));
}

// Ranks the outcome of one file; the worst of all files is the exit code.
int rank(int code) {
    switch (code) {
        case kExitUnreadable: return 4;
        case kExitInvalidData: return 3;
        case kExitTruncated: return 2;
        case kExitOk: return 0;
        default: return 1;
    }
}

int checkFile(const std::string& path) {
    vork::Bitmap bitmap;
    vork::DecodeResult result;
    const vork::Status status = vork::decodeFile(path, vork::DecodeOptions{}, &bitmap, &result);
    const unsigned height = result.header.height;
    if (status.ok() && result.end == vork::DecodeEnd::complete) {
        std::printf("  check:        complete, result %d, %u of %u rows decoded (%u coded)\n",
                    result.toolkitResult, result.rowsDecoded, height, result.rowsCoded);
        return kExitOk;
    }
    if (status.ok()) {
        std::printf("  check:        truncated, result %d, %s; file is %llu bytes\n",
                    result.toolkitResult, describeTruncation(result).c_str(),
                    static_cast<unsigned long long>(result.fileSize));
        return kExitTruncated;
    }
    if (status.code == vork::StatusCode::invalidData && result.end == vork::DecodeEnd::invalidData) {
        std::printf("  check:        invalid, result %d, %s; %u rows decoded before it\n",
                    result.toolkitResult, status.message.c_str(), result.rowsDecoded);
        return kExitInvalidData;
    }
    std::printf("  check:        failed, result %d, %s\n", result.toolkitResult, status.message.c_str());
    return exitCodeFor(status);
}

}  // namespace

int runInfo(const InfoArgs& args) {
    int worst = kExitOk;
    for (const std::string& path : args.files) {
        vork::HeaderInfo header;
        const vork::Status probed = vork::probeFile(path, &header);
        int code = kExitOk;
        if (probed.code == vork::StatusCode::unreadable) {
            std::fprintf(stderr, "vork info: %s\n", probed.message.c_str());
            code = kExitUnreadable;
        } else if (!probed.ok() || !header.isVork) {
            const std::string why = !probed.ok() ? probed.message : header.refusal;
            std::printf("%s: not a VORK file (%s)\n", path.c_str(), why.c_str());
            code = kExitInvalidData;
        } else {
            printHeader(path, header);
            if (args.check) code = checkFile(path);
        }
        if (rank(code) > rank(worst)) worst = code;
    }
    std::fflush(stdout);
    return worst;
}

}  // namespace tool
