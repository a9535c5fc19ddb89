// Uses the installed library the way a user's program would: encode a bitmap,
// probe, decode and stream the bytes, and get an error value (not a crash) for garbage.
#include <vork/vork.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
    vork::Bitmap image;
    // At one bit a pixel, 37 columns fill four bytes and 5 bits of a fifth, so each row ends in
    // padding bits.
    if (!vork::makeBitmap(37, 21, 1, &image)) return 1;
    for (uint32_t y = 0; y < image.height; ++y) {
        // Row 0 starts 0, 7, 3, 10, so set, clear, set, clear. Each row shifts the remainders by
        // 3, so a vertically flipped image would not compare equal.
        for (uint32_t x = 0; x < image.width; ++x) image.setPixel(x, y, (x * 7 + y * 3) % 11 < 4);
    }

    vork::EncodeOptions options;
    options.orientation = vork::Orientation::bottomUp;
    std::vector<uint8_t> file;
    const vork::Status encoded = vork::encode(image, options, &file);
    if (!encoded) {
        std::fprintf(stderr, "encode: %s\n", encoded.message.c_str());
        return 1;
    }

    vork::HeaderInfo header;
    if (!vork::probeBuffer(file.data(), file.size(), &header) || !header.isVork ||
        header.width != 37 || header.height != 21 ||
        header.orientation != vork::Orientation::bottomUp) {
        std::fprintf(stderr, "probe: unexpected header\n");
        return 1;
    }

    vork::Bitmap decoded;
    vork::DecodeResult result;
    const vork::Status status =
        vork::decodeBuffer(file.data(), file.size(), vork::DecodeOptions{}, &decoded, &result);
    // The vectors are compared whole, so padding bits and row stride must match too, not just the
    // visible pixels.
    if (!status || result.toolkitResult != 1 || result.end != vork::DecodeEnd::complete ||
        decoded.pixels != image.pixels) {
        std::fprintf(stderr, "decode: %s (result %d)\n", status.message.c_str(), result.toolkitResult);
        return 1;
    }

    // The same rows streamed, each to its place (the file is bottom-up).
    vork::Decoder decoder;
    if (!decoder.openMemory(file.data(), file.size())) return 1;
    vork::Row row;
    uint32_t rows = 0;
    while (decoder.nextRow(&row)) {
        // Indexing by row.y rather than by the count of rows read keeps the comparison right in
        // whatever order rows arrive.
        if (std::memcmp(row.pixels, image.row(row.y), decoder.rowBytes()) != 0) {
            std::fprintf(stderr, "streamed row %u differs\n", row.y);
            return 1;
        }
        ++rows;
    }
    // The loop ends on any false from nextRow, so the status and the count of 21 tell a whole
    // stream from one that stopped early.
    if (!decoder.status() || rows != image.height) {
        std::fprintf(stderr, "stream: %s\n", decoder.status().message.c_str());
        return 1;
    }

    // The 26 bytes after the four letters are zero.
    const uint8_t garbage[30] = {'N', 'O', 'P', 'E'};
    // Success fails this check, and so does any error other than notVork.
    if (vork::decodeBuffer(garbage, sizeof garbage, vork::DecodeOptions{}, &decoded, &result).code !=
        vork::StatusCode::notVork) {
        std::fprintf(stderr, "garbage was not refused\n");
        return 1;
    }
    std::printf("vork %s: %zu bytes, round trip ok\n", vork::versionString(), file.size());
    return 0;
}
