// `vork decode IN OUT`: one VORK file to PNG, TIFF (Group 4) or PBM.
#include <cstdio>

#include "tools/commands.h"
#include "tools/convert_file.h"
#include "tools/exit_codes.h"

namespace tool {

int runDecode(const DecodeArgs& args) {
    const ImageFormat format =
        args.format.empty() ? formatFromPath(args.output) : formatFromName(args.format);
    if (format != ImageFormat::png && format != ImageFormat::tiff && format != ImageFormat::pbm) {
        std::fprintf(stderr,
                     "vork decode: cannot tell the output format from \"%s\": name it .png, "
                     ".tif, .tiff or .pbm, or give --format\n",
                     args.output.c_str());
        return kExitUsage;
    }
    const Conversion conversion = convertFile(args.input, args.output, format, args.maxMemory);
    if (!conversion.status) {
        std::fprintf(stderr, "vork decode: %s\n", conversion.status.message.c_str());
        return exitCodeFor(conversion.status);
    }
    if (conversion.result.truncated()) {
        std::fprintf(stderr, "vork decode: warning: %s: %s\n", args.input.c_str(),
                     describeTruncation(conversion.result).c_str());
    }
    return kExitOk;
}

}  // namespace tool
