/*
 * Turns one VORK file into one image file and puts the outcome into words. convertFile decodes
 * into a bitmap held in memory, rejects an image with no area, and only then hands the bitmap to
 * writeAtomically, so a failed decode never touches the output path. describeTruncation works
 * later, from the DecodeResult alone, and needs neither file.
 */
#include "tools/convert_file.h"

#include "tools/output_file.h"

namespace tool {

vork::Status writeAtomically(const std::string& output, ImageFormat format,
                             const vork::Bitmap& bitmap) {
    OutputFile file;
    vork::Status status = file.open(output);
    if (!status) return status;
    status = writeImage(file.tempPath(), format, bitmap);
    if (!status) {
        // The writer names the temporary file; the user knows only the final one.
        const std::string prefix = "cannot write " + file.tempPath() + ": ";
        std::string why = status.message;
        // Without this the reader would get the temporary path and a doubled "cannot write"; a
        // message that starts otherwise is kept whole after the new prefix.
        if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
        status.message = "cannot write " + output + ": " + why;
        return status;
    }
    // Reached only after a complete write, so a failed writeImage leaves without committing.
    return file.commit();
}

Conversion convertFile(const std::string& input, const std::string& output, ImageFormat format,
                       uint64_t maxMemory) {
    Conversion conversion;
    vork::Bitmap bitmap;
    vork::DecodeOptions options;  // black = 1, rows top-down for display
    options.maxMemory = maxMemory;
    conversion.status = vork::decodeFile(input, options, &bitmap, &conversion.result);
    if (!conversion.status) {
        conversion.status.message = input + ": " + conversion.status.message;
        return conversion;
    }
    // A decode can succeed with a zero width or height, so this case needs its own failure.
    if (bitmap.width == 0 || bitmap.height == 0) {
        conversion.status = vork::Status::failure(
            vork::StatusCode::invalidData,
            input + ": the header gives an empty image (" + std::to_string(bitmap.width) + " x " +
                std::to_string(bitmap.height) + "), which " + formatName(format) +
                " cannot hold");
        return conversion;
    }
    conversion.status = writeAtomically(output, format, bitmap);
    conversion.written = conversion.status.ok();
    return conversion;
}

std::string describeTruncation(const vork::DecodeResult& result) {
    const uint32_t height = result.header.height;
    std::string text = "data ends early in row " + std::to_string(result.rowsIntact) + " of " +
                       std::to_string(height);
    if (result.header.orientation == vork::Orientation::bottomUp) {
        text += " (rows counted as stored, bottom row first)";
    }
    text += ": " + std::to_string(result.rowsIntact) + " rows complete";
    // With 2200 rows, 812 intact and 813 decoded, this adds "1 partly decoded", and since 813 <
    // 2200 the blank rest is mentioned too.
    if (result.rowsDecoded > result.rowsIntact) {
        text += ", " + std::to_string(result.rowsDecoded - result.rowsIntact) + " partly decoded";
    }
    if (result.rowsDecoded < height) text += ", the rest left blank";
    return text;
}

}  // namespace tool
