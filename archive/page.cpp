#include "vork/archive/page.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "g4/g4_coder.h"

#include "vork/archive/input_file.h"
#include "vork/archive/pdf_writer.h"
#include "vork/archive/pixel_hash.h"

namespace vork {

namespace {

// The outputs made of a Group 4 strip (codePage), which may take a page's changes.
bool codedInGroup4(ImageFormat format) { return format == ImageFormat::tiff || format == ImageFormat::pdf; }

vork::DecodeOptions decodeOptions(uint64_t maxMemory) {
    vork::DecodeOptions options;
    options.maxMemory = maxMemory;
    return options;
}

// The verdict of a decode that ended with `status` (the library's, or the
// stream's own when a read failed). True when the page was decoded, whole or damaged.
bool judge(const vork::Status& status, const InputStream& stream, DecodedPage* page) {
    const vork::DecodeResult& result = page->result;
    if (!stream.failure().ok()) {
        // As when the input could not be read at all: nothing of it is trusted.
        page->verdict = Verdict::unreadable;
        page->detail = stream.failure().message;
        page->result = vork::DecodeResult{};
        return false;
    }
    page->verdict = result.verdict;
    if (result.verdict == Verdict::truncated && status.ok()) {
        page->detail = describeTruncation(result);
    } else if (result.verdict != Verdict::complete) {
        page->detail = status.message;
    }
    return page->hasRows();
}

// An input that could not be opened: unreadable (or cancelled, at a stop).
DecodedPage unreadablePage(const vork::Status& status) {
    DecodedPage page;
    page.verdict = status.code == StatusCode::cancelled  ? Verdict::cancelled
                   : status.code == StatusCode::noMemory ? Verdict::noMemory
                                                         : Verdict::unreadable;
    page.detail = status.message;
    return page;
}

// Keeps the rows' changes as the decoder hands them over, white before each row,
// in room reserved beforehand (changesBound). A row that does not fit, or comes
// out of order, makes it give them all up: the page is then coded from its
// bitmap. It runs inside the decoder's row delivery, so it never allocates.
struct ChangeCollector {
    PageChanges* changes;
    bool givenUp = false;

    void giveUp() {
        givenUp = true;
        *changes = PageChanges{};
    }

    static void take(void* data, const vork::RowChanges& row) {
        auto* self = static_cast<ChangeCollector*>(data);
        if (self->givenUp) return;
        std::vector<uint16_t>& positions = self->changes->positions;
        std::vector<uint32_t>& rowEnds = self->changes->rowEnds;
        const uint16_t* from = row.positions;
        uint32_t count = row.count;
        // A row the decoder starts black begins with a change at 0, or loses the one it has.
        const bool startBlack = row.valueBefore != 0 && !(count > 0 && from[0] == 0);
        if (row.valueBefore != 0 && !startBlack) ++from, --count;
        if (row.storedIndex != rowEnds.size() || rowEnds.size() == rowEnds.capacity() ||
            positions.capacity() - positions.size() < uint64_t(count) + startBlack) {
            return self->giveUp();
        }
        if (startBlack) positions.push_back(0);
        positions.insert(positions.end(), from, from + count);
        rowEnds.push_back(uint32_t(positions.size()));
    }
};

// The whole page into a bitmap, from a stream not yet read, and for a page coded
// in Group 4 (keepChanges) its rows' changes beside it while they fit their bound.
DecodedPage decodeStream(InputStream& stream, uint64_t maxMemory, bool keepChanges) {
    DecodedPage page;
    vork::DecodeOptions options = decodeOptions(maxMemory);
    // A damaged page holds what was recovered and nothing else: the rows from the
    // first one not decoded wholly from the data are white.
    options.whitenUnrecovered = true;
    ChangeCollector collector{&page.changes};
    const uint8_t* first = nullptr;
    vork::HeaderInfo header;
    if (keepChanges && vork::probeBuffer(first, stream.peek(vork::kHeaderSize, &first), &header).ok() &&
        header.isVork && header.width != 0 && header.height != 0) {
        const uint64_t bound = changesBound(header.width, header.height, maxMemory);
        const uint64_t rowBytes = uint64_t(header.height) * sizeof(uint32_t);
        if (bound > rowBytes) {
            try {
                page.changes.rowEnds.reserve(header.height);
                page.changes.positions.reserve(std::size_t((bound - rowBytes) / sizeof(uint16_t)));
            } catch (const std::bad_alloc&) {
                page.changes = PageChanges{};  // coded from the bitmap, which may still fit
            }
        }
    }
    const bool collecting = page.changes.rowEnds.capacity() != 0;
    const vork::Status status =
        collecting ? vork::decodeReader(&InputStream::read, &stream, options, &ChangeCollector::take, &collector,
                                        &page.bitmap, &page.result)
                   : vork::decodeReader(&InputStream::read, &stream, options, &page.bitmap, &page.result);
    if (!judge(status, stream, &page)) {
        page.bitmap = vork::Bitmap{};
        page.changes = PageChanges{};
    }
    return page;
}

// The rows of an opened decode, with `hash` hashed as they come (a top-down page).
DecodedPage checkRows(vork::Decoder& decoder, const vork::Status& opened, const InputStream& stream,
                      std::string* hash) {
    DecodedPage page;
    std::optional<PixelHasher> hasher;
    if (hash != nullptr && opened.ok()) hasher.emplace();
    // Rows top row first: each intact row as it comes, the rows after the last
    // intact one white, as a partial output shows them.
    const std::vector<uint8_t> white(decoder.rowBytes(), 0);
    uint32_t hashed = 0;
    vork::Row row;
    while (opened.ok() && decoder.nextRow(&row)) {
        if (!hasher) continue;
        hasher->addRow(row.storedIndex < decoder.rowsIntact() ? row.pixels : white.data(), white.size());
        ++hashed;
    }
    page.result = decoder.result();
    const bool decoded = judge(opened.ok() ? decoder.status() : opened, stream, &page);
    if (hasher && decoded) {
        for (; hashed < page.result.header.height; ++hashed) hasher->addRow(white.data(), white.size());
        *hash = hasher->finish();
    }
    return page;
}

// Room for the coding's ends and a row's worth of growth beyond the bound's arithmetic.
constexpr uint64_t kStripSlack = 64 << 10;

// The header of a VORK file, when `input` is one that can be read.
bool peekHeader(const std::string& input, vork::HeaderInfo* header) {
    // A stream is read once: nothing to peek at ahead. (Peeking at a FIFO would take
    // the bytes its writer sent from the decode that follows, and could wait.)
    struct stat status {};
    if (input == "-" || ::stat(input.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    InputStream stream;
    if (!stream.open(input).ok()) return false;
    const uint8_t* first = nullptr;
    const std::size_t got = stream.peek(vork::kHeaderSize, &first);
    return vork::probeBuffer(first, got, header).ok() && header->isVork;
}

// True when `page` kept the changes of every row its strip codes from the data
// (a page given up on kept none).
bool hasChanges(const DecodedPage& page) {
    return !page.changes.rowEnds.empty() &&
           page.changes.rowEnds.size() >= std::min(page.result.rowsIntact, page.bitmap.height);
}

// Codes bitmap row y: from the changes the decoder kept when there are all that
// are needed, else from the bitmap's bits. Both give the bitmap's row: a stored
// row from rowsIntact on is white there (decodeStream), and every one before it
// was delivered with its changes.
void codeRow(const DecodedPage& page, uint32_t y, vork::g4::RowCoder* coder, bool fromChanges) {
    if (!fromChanges) return coder->codePackedRow(page.bitmap.row(y));
    const vork::HeaderInfo& header = page.result.header;
    const uint32_t stored = header.orientation == vork::Orientation::bottomUp ? header.height - 1 - y : y;
    if (stored >= page.result.rowsIntact) return coder->codeChanges(static_cast<const uint16_t*>(nullptr), 0);
    const std::vector<uint32_t>& ends = page.changes.rowEnds;
    const uint32_t begin = stored == 0 ? 0 : ends[stored - 1];
    coder->codeChanges(page.changes.positions.data() + begin, ends[stored] - begin);
}

// The page's strip, with its memory bounded: it grows by doubling as a vector
// does, but never past maxStrip (0: no bound), so that what it holds is known
// before it is allocated.
vork::Status codeStrip(const DecodedPage& page, uint64_t maxStrip, G4Strip* strip) {
    const vork::Bitmap& bitmap = page.bitmap;
    const bool fromChanges = hasChanges(page);
    if (maxStrip == 0 && !fromChanges) return encodeG4(bitmap, strip);
    *strip = G4Strip{};
    if (bitmap.width == 0 || bitmap.height == 0 || bitmap.pixels.size() < uint64_t(bitmap.stride) * bitmap.height) {
        return encodeG4(bitmap, strip);  // its own refusal
    }
    // A row codes in at most 6 bits a pixel, and the end-of-block code in 3 bytes.
    const uint64_t rowWorst = (uint64_t(bitmap.width) * 6 + 7) / 8 + 16;
    const auto over = [&] {
        *strip = G4Strip{};
        return vork::Status::failure(
            vork::StatusCode::overMemoryLimit,
            "the Group 4 coding of the " + std::to_string(bitmap.width) + " x " + std::to_string(bitmap.height) +
                " page needs more than the " + std::to_string(maxStrip) +
                " bytes the memory limit leaves it beside its bitmap and its file");
    };
    try {
        std::vector<uint8_t>& data = strip->data;
        vork::g4::RowCoder coder(bitmap.width, &data);
        for (uint32_t y = 0; y <= bitmap.height; ++y) {
            if (maxStrip != 0 && data.capacity() - data.size() < rowWorst) {
                if (data.size() + rowWorst > maxStrip) return over();
                data.reserve(std::min<uint64_t>(maxStrip, std::max<uint64_t>(2 * data.capacity(), data.size() + rowWorst)));
            }
            if (y < bitmap.height) {
                codeRow(page, y, &coder, fromChanges);
            } else {
                coder.finish();
            }
        }
        if (maxStrip != 0 && data.capacity() > maxStrip) return over();  // grown past the reserve by itself
    } catch (const std::bad_alloc&) {
        *strip = G4Strip{};
        return vork::Status::failure(vork::StatusCode::noMemory, "the G4 coding does not fit in memory");
    }
    strip->width = bitmap.width;
    strip->height = bitmap.height;
    return vork::Status::success();
}

}  // namespace

DecodedPage decodePage(const std::string& input, uint64_t maxMemory) {
    InputStream stream;
    const vork::Status opened = stream.open(input);
    if (!opened.ok()) return unreadablePage(opened);
    return decodeStream(stream, maxMemory, false);
}

DecodedPage decodePage(const std::string& input, uint64_t maxMemory, ImageFormat format) {
    InputStream stream;
    const vork::Status opened = stream.open(input);
    if (!opened.ok()) return unreadablePage(opened);
    return decodeStream(stream, maxMemory, codedInGroup4(format));
}

DecodedPage checkPage(const std::string& input, std::string* hash, uint64_t maxMemory) {
    if (hash != nullptr) hash->clear();
    InputStream stream;
    vork::Status opened = stream.open(input);
    if (!opened.ok()) return unreadablePage(opened);
    if (hash != nullptr) {
        const uint8_t* first = nullptr;
        const std::size_t got = stream.peek(vork::kHeaderSize, &first);
        vork::HeaderInfo header;
        if (vork::probeBuffer(first, got, &header).ok() && header.isVork &&
            header.orientation == vork::Orientation::bottomUp) {
            DecodedPage page = decodeStream(stream, maxMemory, false);  // for its hash alone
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

std::string partialNote(const DecodedPage& page) {
    return "partial page (" + std::string(verdictName(page.verdict)) + "): " + page.detail +
           "; rows from row " + std::to_string(page.result.rowsIntact) + " on (as stored) are blank";
}

vork::Status codePage(const DecodedPage& page, unsigned dpi, const std::string& source, G4Page* out,
                      uint64_t maxStrip) {
    *out = G4Page{};
    if (!page.hasRows()) {
        return Status::failure(StatusCode::invalidArgument, "a page with no rows to show has no coding");
    }
    PageMetadata& metadata = out->metadata;
    metadata.width = page.bitmap.width;
    metadata.height = page.bitmap.height;
    metadata.dpi = dpi;
    metadata.source = source;
    if (page.damaged()) {
        metadata.partial = true;
        metadata.damage = std::string(verdictName(page.verdict)) + ": " + page.detail;
        metadata.description = partialNote(page);
    }
    return codeStrip(page, maxStrip, &out->strip);
}

uint64_t bitmapBytes(uint32_t width, uint32_t height) {
    return (uint64_t(width) + 31) / 32 * 4 * height;
}

uint64_t stripBound(uint32_t width, uint32_t height, uint64_t maxMemory) {
    const uint64_t worst = (uint64_t(width) * height * 6 + 7) / 8 + kStripSlack;
    if (maxMemory == 0) return worst;
    const uint64_t bitmap = bitmapBytes(width, height);
    return std::min(worst, bitmap >= maxMemory ? 0 : (maxMemory - bitmap) / 3);
}

uint64_t changesBound(uint32_t width, uint32_t height, uint64_t maxMemory) {
    if (width > vork::kMaxListedWidth) return 0;  // the decoder lists no changes
    const uint64_t bitmap = bitmapBytes(width, height);
    // Up to a change every 16 pixels, which holds the densest pages of text; pages
    // with more (halftones) are coded from their bitmap, whose scan then costs
    // little beside the coding of so many changes.
    const uint64_t wanted = bitmap + uint64_t(height) * sizeof(uint32_t);
    if (maxMemory == 0) return wanted;
    const uint64_t taken = bitmap + 3 * stripBound(width, height, maxMemory);
    return taken >= maxMemory ? 0 : std::min(wanted, maxMemory - taken);
}

uint64_t writeCost(uint32_t width, uint32_t height, ImageFormat format, uint64_t maxMemory) {
    if (codedInGroup4(format)) {
        return 3 * stripBound(width, height, maxMemory);
    }
    return bitmapBytes(width, height) + kStripSlack;  // the encoded file, about the bitmap's size
}

uint64_t convertCost(const std::string& input, ImageFormat format, uint64_t maxMemory) {
    vork::HeaderInfo header;
    if (!peekHeader(input, &header)) return 0;
    uint64_t cost = bitmapBytes(header.width, header.height) + writeCost(header.width, header.height, format, maxMemory);
    if (codedInGroup4(format)) cost += changesBound(header.width, header.height, maxMemory);
    return maxMemory != 0 ? std::min(cost, maxMemory) : cost;
}

uint64_t checkCost(const std::string& input, bool hash, bool ocr) {
    vork::HeaderInfo header;
    if (!(hash || ocr) || !peekHeader(input, &header)) return 0;
    if (!ocr && header.orientation != vork::Orientation::bottomUp) return 0;
    return bitmapBytes(header.width, header.height);
}

WrittenPage writePage(const DecodedPage& page, const OutputPlan& plan, const OutputOptions& options,
                      PendingOutputs* held) {
    WrittenPage written;
    if (page.verdict != Verdict::complete && !(page.damaged() && options.partial)) {
        written.status = vork::Status::failure(vork::StatusCode::invalidData, page.detail);
        return written;
    }
    written.resolution = resolutionFor(options.dpi, page.bitmap.width, page.bitmap.height);
    const uint32_t width = page.bitmap.width, height = page.bitmap.height;
    std::vector<uint8_t> bytes;
    if (codedInGroup4(options.format)) {
        // The page coded once; the TIFF and the PDF store that strip as it is.
        std::vector<G4Page> pages(1);
        std::vector<ocr::PageText> text;
        if (options.text != nullptr) text.push_back(*options.text);
        const std::vector<ocr::PageText>* texts = options.text != nullptr ? &text : nullptr;
        written.status = codePage(page, written.resolution.dpi, "", &pages.front(),
                                  options.maxMemory != 0 ? stripBound(width, height, options.maxMemory) : 0);
        pages.front().metadata.provenance = options.provenance;
        if (written.status.ok()) {
            written.status = options.format == ImageFormat::tiff ? encodeG4Tiff(pages, &bytes)
                                                                : encodePdfDocument(pages, options.pdf, &bytes, texts, options.ocrDataPath);
        }
    } else if (const uint64_t need = bitmapBytes(width, height) + writeCost(width, height, options.format, 0);
               options.maxMemory != 0 && need > options.maxMemory) {
        written.status = vork::Status::failure(
            vork::StatusCode::overMemoryLimit,
            "writing the " + std::to_string(width) + " x " + std::to_string(height) + " page as " +
                formatName(options.format) + " needs " + std::to_string(need) +
                " bytes with its bitmap, over the memory limit of " + std::to_string(options.maxMemory) + " bytes");
    } else {
        ImageNotes notes;
        notes.dpi = written.resolution.dpi;
        if (page.verdict != Verdict::complete) notes.description = partialNote(page);
        notes.provenance = options.provenance;
        written.status = encodeImage(options.format, page.bitmap, notes, &bytes);
    }
    if (!written.status.ok()) return written;
    written.status = writeOutput(plan, bytes, options.existing, options.provenance.sourceTime, held);
    written.written = written.status.ok();
    written.bytes = written.written ? bytes.size() : 0;
    return written;
}

std::string describeTruncation(const vork::DecodeResult& result) {
    return vork::truncationText(result);  // the words of every front end
}

}  // namespace vork
