/*
 * Takes one input to a verdict and, as the caller needs, to a bitmap, a pixel hash or an encoded
 * output. decodePage and checkPage open the stream, peek for a header cut short, and only then
 * hand the stream to the decoder. The whole-page route and the row-by-row route both end in judge,
 * so the same outcome gets the same verdict on either. Both also blank the rows from the first one
 * not intact, so a damaged page's hash covers the rows its bitmap would show. writePage carries a
 * decoded page on to the output.
 */
#include "tools/page.h"

#include <cstring>
#include <optional>

#include "tools/exit_codes.h"
#include "tools/input_file.h"
#include "tools/pixel_hash.h"

namespace tool {

// Both truncated verdicts share one name, so text built on it does not tell them apart. The switch
// has no default, which lets a compiler point out an enumerator without a case; the last return
// serves values outside the enum.
const char* verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::complete: return "complete";
        case Verdict::truncated:
        case Verdict::truncatedInHeader: return "truncated";
        case Verdict::invalid: return "invalid";
        case Verdict::notVork: return "not-vork";
        case Verdict::unreadable: return "unreadable";
        case Verdict::noMemory: return "no-memory";
        case Verdict::overMemoryLimit: return "over-memory-limit";
    }
    return "unknown";
}

// Grouped more coarsely than the names: invalid and notVork are named apart but share an exit
// code. A value outside the enum counts as invalid data, not as success.
int exitCodeFor(Verdict verdict) {
    switch (verdict) {
        case Verdict::complete: return kExitOk;
        case Verdict::truncated:
        case Verdict::truncatedInHeader: return kExitTruncated;
        case Verdict::invalid:
        case Verdict::notVork: return kExitInvalidData;
        case Verdict::unreadable: return kExitUnreadable;
        case Verdict::noMemory: return kExitNoMemory;
        case Verdict::overMemoryLimit: return kExitOverMemoryLimit;
    }
    return kExitInvalidData;
}

namespace {

// Expects a failed status; the callers test ok() first. A code without a case of its own becomes
// invalid.
Verdict verdictFor(const vork::Status& status) {
    switch (status.code) {
        case vork::StatusCode::unreadable: return Verdict::unreadable;
        case vork::StatusCode::noMemory: return Verdict::noMemory;
        case vork::StatusCode::overMemoryLimit: return Verdict::overMemoryLimit;
        case vork::StatusCode::notVork: return Verdict::notVork;
        default: return Verdict::invalid;
    }
}

vork::DecodeOptions decodeOptions(uint64_t maxMemory) {
    vork::DecodeOptions options;
    options.maxMemory = maxMemory;
    return options;
}

// The verdict of a decode that ended with `status` (the library's, or the
// stream's own when a read failed). True when the page was decoded, whole or damaged.
bool judge(const vork::Status& status, const InputStream& stream, DecodedPage* page) {
    // page->result must be filled before the call, since the verdict is drawn from it. This is a
    // reference, so the reset below changes what it shows.
    const vork::DecodeResult& result = page->result;
    // Tested before the decode's outcome: whatever the decoder made of the bytes it got, a failed
    // read outranks it.
    if (!stream.failure().ok()) {
        // As when the input could not be read at all: nothing of it is trusted.
        page->verdict = Verdict::unreadable;
        page->detail = stream.failure().message;
        page->result = vork::DecodeResult{};
        return false;
    }
    // A failure that ended in invalidData goes on to the checks below, since rows before the bad
    // data may be worth showing. Any other failure takes its verdict from the status code and
    // leaves no page.
    if (!status.ok() && result.end != vork::DecodeEnd::invalidData) {
        page->verdict = verdictFor(status);
        page->detail = status.message;
        return false;
    }
    if (result.header.width == 0 || result.header.height == 0) {
        // Nothing to look at, and no PNG or TIFF can hold it: not a page.
        page->verdict = Verdict::notVork;
        page->detail = "the header gives an empty image (" + std::to_string(result.header.width) +
                       " x " + std::to_string(result.header.height) + ")";
        return false;
    }
    // The status comes before truncated(), so a decode that reports invalid data is never called
    // merely truncated.
    if (!status.ok()) {
        page->verdict = Verdict::invalid;
        page->detail = status.message;
    } else if (result.truncated()) {
        page->verdict = Verdict::truncated;
        page->detail = describeTruncation(result);
    } else {
        page->verdict = Verdict::complete;
    }
    return true;
}

// For a stream that did not open. The verdict follows the status code, so a lack of memory while
// opening gives noMemory, not unreadable.
DecodedPage unreadablePage(const vork::Status& status) {
    DecodedPage page;
    page.verdict = verdictFor(status);
    page.detail = status.message;
    return page;
}

// The whole page into a bitmap, from a stream not yet read.
DecodedPage decodeStream(InputStream& stream, uint64_t maxMemory) {
    DecodedPage page;
    vork::DecodeOptions options = decodeOptions(maxMemory);
    // A damaged page holds what was recovered and nothing else: the rows from the
    // first one not decoded wholly from the data are white.
    options.whitenUnrecovered = true;
    const vork::Status status =
        vork::decodeReader(&InputStream::read, &stream, options, &page.bitmap, &page.result);
    // Without a decoded page the bitmap is emptied; checkPage relies on that to see that there is
    // nothing to hash.
    if (!judge(status, stream, &page)) page.bitmap = vork::Bitmap{};
    return page;
}

// The rows of an opened decode, with `hash` hashed as they come (a top-down page).
DecodedPage checkRows(vork::Decoder& decoder, const vork::Status& opened, const InputStream& stream,
                      std::string* hash) {
    DecodedPage page;
    // Stays empty when no hash is wanted or the opening failed. Without it the loop below still
    // pulls every row, because the result and status are read after the last one.
    std::optional<PixelHasher> hasher;
    if (hash != nullptr && opened.ok()) hasher.emplace();
    // Rows top row first: each intact row as it comes, the rows after the last
    // intact one white, as a partial output shows them.
    const std::vector<uint8_t> white(decoder.rowBytes(), 0);
    uint32_t hashed = 0;
    vork::Row row;
    while (opened.ok() && decoder.nextRow(&row)) {
        if (!hasher) continue;
        // With 10 rows of which 4 are intact, stored rows 0 to 3 are hashed as they are; if the
        // decoder also hands out row 4, white goes in instead, and the loop after judge adds the
        // remaining 5.
        hasher->addRow(row.storedIndex < decoder.rowsIntact() ? row.pixels : white.data(), white.size());
        ++hashed;
    }
    page.result = decoder.result();
    // After a failed opening its own status is judged, otherwise the decoder's once the rows have
    // ended.
    const bool decoded = judge(opened.ok() ? decoder.status() : opened, stream, &page);
    // A page that was not decoded leaves *hash as the caller set it, which is why checkPage clears
    // it first.
    if (hasher && decoded) {
        for (; hashed < page.result.header.height; ++hashed) hasher->addRow(white.data(), white.size());
        *hash = hasher->finish();
    }
    return page;
}

}  // namespace

// A read failure also yields few bytes, so it is ruled out before the length counts as a cut. Ten
// bytes beginning with the magic pass; with 20 bytes the version, at offset 20, is not there yet
// and is not asked for; with 21 it must be 1. Fewer than 4 bytes cannot show the magic and do not
// pass.
bool endsInVorkHeader(InputStream& stream) {
    const uint8_t* first = nullptr;
    const std::size_t got = stream.peek(vork::kHeaderSize, &first);
    constexpr std::size_t kVersionAt = 20;  // the probe wants version 1 there
    return stream.failure().ok() && got < vork::kHeaderSize && got >= 4 &&
           std::memcmp(first, "VORK", 4) == 0 && (got <= kVersionAt || first[kVersionAt] == 1);
}

// Peeks again for the count, which works because the earlier peek took nothing. The header in the
// result keeps its defaults.
DecodedPage pageCutInHeader(InputStream& stream) {
    const uint8_t* first = nullptr;
    const std::size_t got = stream.peek(vork::kHeaderSize, &first);
    DecodedPage page;
    page.verdict = Verdict::truncatedInHeader;
    page.detail = "data ends early in the header: " + std::to_string(got) + " of " +
                  std::to_string(vork::kHeaderSize) + " bytes";
    page.result.toolkitResult = -7;  // what the toolkit's loader returns for a short header
    page.result.fileSize = got;
    return page;
}

DecodedPage decodePage(const std::string& input, uint64_t maxMemory) {
    InputStream stream;
    const vork::Status opened = stream.open(input);
    if (!opened.ok()) return unreadablePage(opened);
    // Must come before the decode, which would report so short a header as not VORK.
    if (endsInVorkHeader(stream)) return pageCutInHeader(stream);
    return decodeStream(stream, maxMemory);
}

DecodedPage checkPage(const std::string& input, std::string* hash, uint64_t maxMemory) {
    if (hash != nullptr) hash->clear();
    InputStream stream;
    vork::Status opened = stream.open(input);
    if (!opened.ok()) return unreadablePage(opened);
    if (endsInVorkHeader(stream)) return pageCutInHeader(stream);
    if (hash != nullptr) {
        const uint8_t* first = nullptr;
        const std::size_t got = stream.peek(vork::kHeaderSize, &first);
        vork::HeaderInfo header;
        // The probe works on peeked bytes, so the stream is still at its start for either route.
        // If the probe fails, the row-by-row route below finds the reason and judges it.
        if (vork::probeBuffer(first, got, &header).ok() && header.isVork &&
            header.orientation == vork::Orientation::bottomUp) {
            DecodedPage page = decodeStream(stream, maxMemory);
            if (!page.bitmap.pixels.empty()) *hash = pixelHash(page.bitmap);
            return page;
        }
    }
    vork::Decoder decoder;
    opened = decoder.openReader(&InputStream::read, &stream, decodeOptions(maxMemory));
    return checkRows(decoder, opened, stream, hash);
}

DecodedPage checkOpenedPage(vork::Decoder& decoder, const vork::Status& opened,
                            const InputStream& stream) {
    return checkRows(decoder, opened, stream, nullptr);
}

// rowsIntact is also the index of the first blank row, as rows count from 0: with 812 intact, rows
// 0 to 811 hold data and the note says row 812.
std::string partialNote(const DecodedPage& page) {
    return "partial page (" + std::string(verdictName(page.verdict)) + "): " + page.detail +
           "; rows from row " + std::to_string(page.result.rowsIntact) + " on (as stored) are blank";
}

WrittenPage writePage(const DecodedPage& page, const OutputPlan& plan, const OutputOptions& options) {
    WrittenPage written;
    // options.partial lets only damaged pages through. Verdicts without rows to show, such as
    // notVork or truncatedInHeader, are refused even with it, and the page's detail becomes the
    // failure message.
    if (page.verdict != Verdict::complete && !(isDamaged(page.verdict) && options.partial)) {
        written.status = vork::Status::failure(vork::StatusCode::invalidData, page.detail);
        return written;
    }
    ImageNotes notes;
    written.resolution = resolutionFor(options.dpi, page.bitmap.width, page.bitmap.height);
    notes.dpi = written.resolution.dpi;
    if (page.verdict != Verdict::complete) notes.description = partialNote(page);
    notes.pdf = options.pdf;
    std::vector<uint8_t> bytes;
    // The image is encoded in memory first, so an encoding failure returns before the planned
    // output is touched.
    written.status = encodeImage(options.format, page.bitmap, notes, &bytes);
    if (!written.status.ok()) return written;
    written.status = writeOutput(plan, bytes, options.existing);
    written.written = written.status.ok();
    written.bytes = written.written ? bytes.size() : 0;
    return written;
}

// The optional parts depend on the counts. With a height of 100, 99 rows intact and 100 decoded,
// the text ends in "99 rows complete, 1 partly decoded": no row is left over, so nothing is said
// of a blank rest.
std::string describeTruncation(const vork::DecodeResult& result) {
    const uint32_t height = result.header.height;
    std::string text = "data ends early in row " + std::to_string(result.rowsIntact) + " of " +
                       std::to_string(height);
    if (result.header.orientation == vork::Orientation::bottomUp) {
        text += " (rows counted as stored, bottom row first)";
    }
    text += ": " + std::to_string(result.rowsIntact) + " rows complete";
    // The test also keeps the unsigned subtraction from wrapping.
    if (result.rowsDecoded > result.rowsIntact) {
        text += ", " + std::to_string(result.rowsDecoded - result.rowsIntact) + " partly decoded";
    }
    if (result.rowsDecoded < height) text += ", the rest left blank";
    return text;
}

}  // namespace tool
