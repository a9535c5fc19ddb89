#include "tools/page.h"

#include <algorithm>
#include <cstring>

#include "tools/exit_codes.h"
#include "tools/input_file.h"

namespace tool {

const char* verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::complete: return "complete";
        case Verdict::truncated: return "truncated";
        case Verdict::invalid: return "invalid";
        case Verdict::notVork: return "not-vork";
        case Verdict::unreadable: return "unreadable";
        case Verdict::noMemory: return "no-memory";
        case Verdict::overMemoryLimit: return "over-memory-limit";
    }
    return "unknown";
}

int exitCodeFor(Verdict verdict) {
    switch (verdict) {
        case Verdict::complete: return kExitOk;
        case Verdict::truncated: return kExitTruncated;
        case Verdict::invalid:
        case Verdict::notVork: return kExitInvalidData;
        case Verdict::unreadable: return kExitUnreadable;
        case Verdict::noMemory: return kExitNoMemory;
        case Verdict::overMemoryLimit: return kExitOverMemoryLimit;
    }
    return kExitInvalidData;
}

namespace {

Verdict verdictFor(const vork::Status& status) {
    switch (status.code) {
        case vork::StatusCode::unreadable: return Verdict::unreadable;
        case vork::StatusCode::noMemory: return Verdict::noMemory;
        case vork::StatusCode::overMemoryLimit: return Verdict::overMemoryLimit;
        case vork::StatusCode::notVork: return Verdict::notVork;
        default: return Verdict::invalid;
    }
}

// Rows from the first one not decoded wholly from the data are made white, counted
// as stored (bottom row first in a bottom-up file): what was recovered, nothing else.
void blankBeyondIntact(const vork::DecodeResult& result, vork::Bitmap* bitmap) {
    const bool bottomUp = result.header.orientation == vork::Orientation::bottomUp;
    for (uint32_t stored = std::min(result.rowsIntact, bitmap->height); stored < bitmap->height; ++stored) {
        const uint32_t y = bottomUp ? bitmap->height - 1 - stored : stored;
        std::memset(bitmap->row(y), 0, bitmap->stride);
    }
}

}  // namespace

DecodedPage decodePage(const std::vector<uint8_t>& bytes, uint64_t maxMemory) {
    DecodedPage page;
    page.inputBytes = bytes.size();
    vork::DecodeOptions options;
    options.maxMemory = maxMemory;
    const vork::Status status =
        vork::decodeBuffer(bytes.data(), bytes.size(), options, &page.bitmap, &page.result);
    const vork::DecodeResult& result = page.result;
    if (!status.ok() && result.end != vork::DecodeEnd::invalidData) {
        page.verdict = verdictFor(status);
        page.detail = status.message;
        page.bitmap = vork::Bitmap{};
        return page;
    }
    if (result.header.width == 0 || result.header.height == 0) {
        // Nothing to look at, and no PNG or TIFF can hold it: not a page.
        page.verdict = Verdict::notVork;
        page.detail = "the header gives an empty image (" + std::to_string(result.header.width) +
                      " x " + std::to_string(result.header.height) + ")";
        page.bitmap = vork::Bitmap{};
        return page;
    }
    if (!status.ok()) {
        page.verdict = Verdict::invalid;
        page.detail = status.message;
    } else if (result.truncated()) {
        page.verdict = Verdict::truncated;
        page.detail = describeTruncation(result);
    } else {
        page.verdict = Verdict::complete;
        return page;
    }
    blankBeyondIntact(result, &page.bitmap);
    return page;
}

DecodedPage decodePage(const std::string& input, uint64_t maxMemory) {
    std::vector<uint8_t> bytes;
    const vork::Status read = readInput(input, &bytes);
    if (!read.ok()) {
        DecodedPage page;
        page.verdict = verdictFor(read);
        page.detail = read.message;
        return page;
    }
    return decodePage(bytes, maxMemory);
}

std::string partialNote(const DecodedPage& page) {
    return "partial page (" + std::string(verdictName(page.verdict)) + "): " + page.detail +
           "; rows from row " + std::to_string(page.result.rowsIntact) + " on (as stored) are blank";
}

WrittenPage writePage(const DecodedPage& page, const OutputPlan& plan, const OutputOptions& options) {
    WrittenPage written;
    if (page.verdict != Verdict::complete && !(isDamaged(page.verdict) && options.partial)) {
        written.status = vork::Status::failure(vork::StatusCode::invalidData, page.detail);
        return written;
    }
    ImageNotes notes;
    written.resolution = resolutionFor(options.dpi, page.bitmap.width, page.bitmap.height);
    notes.dpi = written.resolution.dpi;
    if (page.verdict != Verdict::complete) notes.description = partialNote(page);
    std::vector<uint8_t> bytes;
    written.status = encodeImage(options.format, page.bitmap, notes, &bytes);
    if (!written.status.ok()) return written;
    written.status = writeOutput(plan, bytes, options.existing);
    written.written = written.status.ok();
    written.bytes = written.written ? bytes.size() : 0;
    return written;
}

std::string describeTruncation(const vork::DecodeResult& result) {
    const uint32_t height = result.header.height;
    std::string text = "data ends early in row " + std::to_string(result.rowsIntact) + " of " +
                       std::to_string(height);
    if (result.header.orientation == vork::Orientation::bottomUp) {
        text += " (rows counted as stored, bottom row first)";
    }
    text += ": " + std::to_string(result.rowsIntact) + " rows complete";
    if (result.rowsDecoded > result.rowsIntact) {
        text += ", " + std::to_string(result.rowsDecoded - result.rowsIntact) + " partly decoded";
    }
    if (result.rowsDecoded < height) text += ", the rest left blank";
    return text;
}

}  // namespace tool
