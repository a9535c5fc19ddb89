// The streaming decoder (Decoder) over the state in stream_state.h, and the
// whole-image decodes as its first users.
#include <algorithm>
#include <cstring>
#include <new>

#include "lib/stream_state.h"
#include "vork/vork.h"

namespace vork {

using detail::bytesText;
using detail::verdictFor;
// Defaulted here rather than where the class is declared, because destroying or replacing state_
// needs the full State, which comes from stream_state.h. A Decoder that was moved from has no
// state_, so its methods then answer as they do before the first open.
Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

namespace {

// The accessors that return references need an object to refer to when no state exists; these two
// empty ones outlive every Decoder.
const HeaderInfo kNoHeader{};
const DecodeResult kNoResult{};

Status checkOptions(const DecodeOptions& options) {
    // An enum can hold a number that matches none of its names, for instance after a cast from an
    // integer, so the value is checked before a decode depends on it.
    if (options.values != PixelValues::paletteIndex && options.values != PixelValues::blackIsOne) {
        return Status::failure(StatusCode::invalidArgument, "unknown pixel values");
    }
    return Status::success();
}

}  // namespace

Status Decoder::openFile(const std::string& path, const DecodeOptions& options) {
    // The options are checked before state_ is replaced, so a refused call leaves a decode that
    // was already open as it was. The other two open functions keep the same order.
    Status checked = checkOptions(options);
    if (!checked) return checked;
    try {
        // make_unique throws before the assignment takes place, so running out of memory also
        // leaves the previous state in position. On success the previous state is destroyed, and
        // references obtained from header() or result() end with it.
        state_ = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return Status::failure(StatusCode::noMemory, "no memory for a decoder");
    }
    state_->options = options;
    state_->name = path;
    state_->file = std::fopen(path.c_str(), "rb");
    if (state_->file == nullptr) {
        // Unlike the refusals above, this failure is recorded in the new state, so status() and
        // result() can still report it after the call has returned.
        state_->result.toolkitResult = detail::kDecodeOpenFailed;
        return state_->fail(StatusCode::unreadable,
                            "cannot open " + path + ": " + std::strerror(errno));
    }
    return state_->start();
}

Status Decoder::openMemory(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
    Status checked = checkOptions(options);
    if (!checked) return checked;
    // Null with size 0 is accepted as an empty input; null with a size is refused here, before any
    // state is made.
    if (data == nullptr && size != 0) return Status::failure(StatusCode::invalidArgument, "the data is null");
    try {
        state_ = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return Status::failure(StatusCode::noMemory, "no memory for a decoder");
    }
    static const uint8_t kEmpty = 0;
    state_->options = options;
    state_->name = "the data";
    // Only the pointer is kept, so the caller's bytes must stay in place until decoding ends. An
    // empty input given as null points at kEmpty instead, and memorySize 0 keeps that byte from
    // counting as data.
    state_->memory = data != nullptr ? data : &kEmpty;
    state_->memorySize = size;
    return state_->start();
}

Status Decoder::openReader(ReadFunction read, void* userData, const DecodeOptions& options) {
    Status checked = checkOptions(options);
    if (!checked) return checked;
    if (read == nullptr) return Status::failure(StatusCode::invalidArgument, "the read function is null");
    try {
        state_ = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return Status::failure(StatusCode::noMemory, "no memory for a decoder");
    }
    state_->options = options;
    state_->name = "the input";
    state_->read = read;
    // userData is stored as it came and is never freed here; whatever it points to must last as
    // long as the decoder may still read.
    state_->userData = userData;
    return state_->start();
}

// False after a decode has ended as well as before the first open; header(), status() and result()
// go on answering from the state that remains.
bool Decoder::isOpen() const noexcept { return state_ != nullptr && state_->running; }

const HeaderInfo& Decoder::header() const noexcept {
    return state_ != nullptr ? state_->result.header : kNoHeader;
}

uint32_t Decoder::rowBytes() const noexcept { return state_ != nullptr ? state_->rowBytes : 0; }

uint8_t Decoder::blankByte() const noexcept {
    // Palette index 1, the colour every row starts with.
    return state_ != nullptr && state_->invert ? 0x00 : 0xFF;
}

bool Decoder::nextRow(Row* row) {
    if (state_ == nullptr) return false;
    if (row == nullptr) {
        // A loop over nextRow would otherwise end as if the decode had.
        if (state_->running) {
            // The end is set before fail() and finish(), as in the other cancelling paths. The
            // verdict is the exception: it is written after finish(), so that this value is the
            // one that stays.
            state_->result.end = DecodeEnd::cancelled;
            state_->fail(StatusCode::invalidArgument, "the row output is null");
            state_->finish();
            state_->result.verdict = Verdict::cancelled;  // the caller's fault, not the file's
        }
        return false;
    }
    return state_->next(row);
}

Status Decoder::decodeRows(const RowCallback& onRow) {
    if (state_ == nullptr) return Status::failure(StatusCode::invalidArgument, "no decode is open");
    if (!onRow) return Status::failure(StatusCode::invalidArgument, "the row callback is empty");
    Row row;
    // next() returns false both at a normal end and on a failure, so the loop cannot tell them
    // apart; the status returned below does. Rows already taken with nextRow are not delivered
    // again.
    while (state_->next(&row)) {
        if (!onRow(row)) {
            state_->result.end = DecodeEnd::cancelled;
            state_->fail(StatusCode::cancelled, "cancelled by the row callback");
            state_->finish();
            break;
        }
    }
    return state_->status;
}

double Decoder::progress() const noexcept {
    if (state_ == nullptr) return 0.0;
    const uint32_t height = state_->result.header.height;
    // Avoids a division by zero: without rows there is no fraction, so the answer is 0 while the
    // decode runs and 1 once it has stopped. Otherwise 300 delivered rows of 1200 give 0.25.
    if (height == 0) return state_->running ? 0.0 : 1.0;
    // The core's own counter is read only once the session has begun; before that the count comes
    // from the result. A negative counter is raised to 0 below.
    const int32_t delivered = state_->begun ? state_->session.state.rowsDelivered
                                            : int32_t(state_->result.rowsDecoded);
    return double(std::max(delivered, 0)) / height;
}

uint32_t Decoder::rowsIntact() const noexcept {
    if (state_ == nullptr) return 0;
    if (!state_->begun) return state_->result.rowsIntact;
    // The data has not run out yet: every row the core has delivered came from it.
    const int64_t rows = state_->rowsAtExhaustion >= 0 ? state_->rowsAtExhaustion
                                                       : state_->session.state.rowsDelivered;
    return uint32_t(std::max<int64_t>(rows, 0));
}

Status Decoder::status() const {
    if (state_ == nullptr) return Status::failure(StatusCode::invalidArgument, "no decode is open");
    return state_->status;
}

const DecodeResult& Decoder::result() const noexcept {
    return state_ != nullptr ? state_->result : kNoResult;
}

void Decoder::close() {
    if (state_ == nullptr) return;
    // Only a running decode without an error becomes a cancelled one, so an earlier failure or a
    // completed result keeps its own status. The state is kept, and result() can still be read
    // after closing.
    if (state_->running && state_->status.ok()) {
        state_->result.end = DecodeEnd::cancelled;
        state_->fail(StatusCode::cancelled, "closed before the end");
    }
    state_->finish();
}

// ---------------------------------------------------------------- whole images

namespace {

// White in the bitmap's pixel values: 0 once the palette is applied; as palette
// indices, the index the file gives white.
uint8_t whiteByte(const HeaderInfo& header, PixelValues values) {
    if (values == PixelValues::blackIsOne) return 0x00;
    // Every pixel of the byte gets the same index, so white at index 0 is 0x00 and white at index
    // 1 is 0xFF.
    return header.palette == PaletteOrder::blackAtIndex1 ? 0x00 : 0xFF;
}

// The rows a page shows white when its data did not give them whole: the band
// the streaming consumers paint (unrecoveredRows), every row received.
void whitenFrom(const DecodeResult& result, const DecodeOptions& options, uint8_t* pixels,
                std::size_t stride) {
    // With height 10 and 7 rows intact this gives rows 7 to 9, or rows 0 to 2 when a bottom-up
    // image is turned upright. The orientation option must be the one the pixels were written
    // with, or the wrong end is whitened.
    const RowBand band = unrecoveredRows(result, result.header.height, options.applyOrientation);
    const uint8_t white = whiteByte(result.header, options.values);
    const uint32_t width = result.header.width;
    const uint32_t rowBytes = (width + 7) / 8;
    // Keeps the bits of the last byte that belong to the image. Width 13 takes 2 bytes and uses 5
    // bits of the second, so the mask is 0xFF << 3, cut to 0xF8.
    const uint8_t spare = width % 8 == 0 ? 0xFF : uint8_t(0xFF << (8 - width % 8));
    for (uint32_t y = band.top; y < band.top + band.count; ++y) {
        uint8_t* row = pixels + std::size_t(y) * stride;
        std::memset(row, white, rowBytes);
        // White may be 0xFF, which would set the padding bits beyond the width too. The index
        // needs rowBytes of at least 1, which collectInto checks before calling.
        row[rowBytes - 1] &= spare;
    }
}

}  // namespace

// The whole-image functions' way to the decoder's collecting (a bitmap of no
// bytes has no address, which decodeInto refuses from its callers).
struct WholeImage {
    static Status collectInto(Decoder& decoder, uint8_t* pixels, std::size_t stride, DecodeResult* result) {
        return decoder.collectInto(pixels, stride, result);
    }
    static void handChanges(Decoder& decoder, RowChangesFunction onRowChanges, void* userData) {
        // state_ is created by opening, so this must follow a successful open and come before the
        // rows are collected.
        decoder.state_->onRowChanges = onRowChanges;
        decoder.state_->rowChangesData = userData;
    }
};

// Collects an open decode into rows `stride` bytes apart: the decoder writes
// every row it delivers in its place, and the rows it never delivered (the data
// ended first) are made blank after.
Status Decoder::collectInto(uint8_t* pixels, std::size_t stride, DecodeResult* result) {
    State& state = *state_;
    const HeaderInfo& header = state.result.header;
    const uint32_t rowBytes = state.rowBytes;
    const uint8_t blank = blankByte();
    const uint8_t spare = header.width % 8 == 0 ? 0xFF : uint8_t(0xFF << (8 - header.width % 8));
    const auto blankRows = [&](uint32_t from, uint32_t to) {  // stored rows [from, to)
        for (uint32_t stored = from; stored < std::min(to, header.height) && rowBytes > 0; ++stored) {
            // rowY() turns the stored row into its place in the output, so a blank row lands where
            // the decoded one would have gone.
            uint8_t* row = pixels + std::size_t(state.rowY(stored)) * stride;
            std::memset(row, blank, rowBytes);
            row[rowBytes - 1] &= spare;
        }
    };
    // The core delivers the stored rows in order from row 0. Those a caller took
    // with nextRow before stay blank here; those delivered and not yet taken are
    // copied; the rest the core writes in place as it delivers them.
    const uint32_t delivered = state.begun ? uint32_t(std::max(state.session.state.rowsDelivered, 0))
                                           : state.result.rowsDecoded;
    // Rows still pending are delivered but not taken. With 10 delivered, pendingCount 4 and
    // pendingNext 1, three are waiting: rows 0 to 6 become blank and rows 7 to 9 are copied below.
    blankRows(0, delivered - uint32_t(state.pendingCount - state.pendingNext));
    Row row;
    // The count is tested before next() is called, so the loop stops with the last waiting row and
    // does not make the core decode further while target is still unset.
    while (state.pendingNext < state.pendingCount && state.next(&row)) {
        if (rowBytes > 0) std::memcpy(pixels + std::size_t(row.y) * stride, row.pixels, rowBytes);
    }
    state.target = pixels;
    state.targetStride = stride;
    // The body is empty because the rows go straight into target. It is cleared afterwards, so
    // that the state keeps no pointer into the caller's memory.
    while (state.next(&row)) {
    }
    state.target = nullptr;
    *result = state.result;
    blankRows(result->rowsDecoded, header.height);  // the data ended before them
    // Must come last: a partly decoded row counts in rowsDecoded but not in rowsIntact, so this
    // paints over rows that were written above, not only the blank ones.
    if (state.options.whitenUnrecovered && rowBytes > 0) whitenFrom(*result, state.options, pixels, stride);
    return state.status;
}

namespace {

// Ends an open decode refused before its rows: the result as it stands, with the
// refusal's verdict.
Status refuse(Decoder& decoder, Status refusal, DecodeResult* result) {
    // Closing marks a running decode as cancelled, so the end and the verdict are replaced
    // afterwards, and only in the caller's copy. The end is set first because verdictFor() is
    // given that result.
    decoder.close();
    *result = decoder.result();
    result->end = DecodeEnd::notDecoded;
    result->verdict = verdictFor(refusal, *result);
    return refusal;
}

// The options a whole-image decode opens with: the bitmap's memory is checked
// before the pixel limit, which the collecting side checks after it.
DecodeOptions openingOptions(const DecodeOptions& options) {
    DecodeOptions opening = options;
    // Switches the pixel check off for the opening only; collect() applies it later with the
    // caller's unchanged options.
    opening.maxPixels = 0;
    return opening;
}

// Collects an open decode into a bitmap of its own.
Status collect(Decoder& decoder, Status opened, const DecodeOptions& options, Bitmap* bitmap,
               DecodeResult* result) {
    if (!opened) {
        *result = decoder.result();
        return opened;
    }
    const HeaderInfo& header = decoder.header();
    // Whole bytes per row, rounded up to the alignment: width 13 is 2 bytes, and at alignment 4
    // the stride is (2 + 3) / 4 * 4 = 4. The 64-bit sum keeps a width near the 32-bit limit from
    // wrapping. The division relies on decodeWhole having had the alignment checked.
    const uint64_t stride = ((uint64_t(header.width) + 7) / 8 + options.rowAlignment - 1) /
                            options.rowAlignment * options.rowAlignment;
    // A maxMemory of 0 means no limit. The size is tested before makeBitmap, so an oversized
    // header causes no allocation.
    if (options.maxMemory != 0 && stride * header.height > options.maxMemory) {
        return refuse(decoder,
                      Status::failure(StatusCode::overMemoryLimit,
                                      "a " + std::to_string(header.width) + " x " +
                                          std::to_string(header.height) + " bitmap needs " +
                                          bytesText(stride * header.height) +
                                          ", over the memory limit of " + bytesText(options.maxMemory)),
                      result);
    }
    Status withinPixels = detail::checkPixelLimit(header, options);
    if (!withinPixels) return refuse(decoder, std::move(withinPixels), result);
    Status made = makeBitmap(header.width, header.height, options.rowAlignment, bitmap);
    if (!made) return refuse(decoder, std::move(made), result);
    // Data that ends early still leaves a filled bitmap, with blank or white rows where nothing
    // was recovered; the returned status and the result tell how far it got.
    return WholeImage::collectInto(decoder, bitmap->pixels.data(), bitmap->stride, result);
}

// The whole-image functions: one open, then collect.
template <typename Open>
Status decodeWhole(const DecodeOptions& options, Bitmap* bitmap, DecodeResult* resultOut, Open open) {
    if (bitmap == nullptr) return Status::failure(StatusCode::invalidArgument, "the bitmap is null");
    DecodeResult local;
    DecodeResult* result = resultOut != nullptr ? resultOut : &local;
    *bitmap = Bitmap{};
    // Done before opening, so a bad alignment is reported without reading any input, and a failed
    // open leaves the caller with an empty bitmap instead of an old image.
    Status checked = makeBitmap(0, 0, options.rowAlignment, bitmap);  // checks the alignment
    if (!checked) return checked;
    Decoder decoder;
    Status opened = open(decoder);
    return collect(decoder, std::move(opened), options, bitmap, result);
}

}  // namespace

Status decodeBuffer(const uint8_t* data, std::size_t size, const DecodeOptions& options,
                    Bitmap* bitmap, DecodeResult* result) {
    // The decoder lives only inside decodeWhole, so the data needs to stay in place just for the
    // length of this call.
    return decodeWhole(options, bitmap, result,
                       [&](Decoder& decoder) { return decoder.openMemory(data, size, openingOptions(options)); });
}

Status decodeFile(const std::string& path, const DecodeOptions& options, Bitmap* bitmap,
                  DecodeResult* result) {
    return decodeWhole(options, bitmap, result,
                       [&](Decoder& decoder) { return decoder.openFile(path, openingOptions(options)); });
}

Status decodeInto(const uint8_t* data, std::size_t size, const DecodeOptions& options,
                  uint8_t* pixels, std::size_t stride, std::size_t pixelsSize, DecodeResult* resultOut) {
    DecodeResult local;
    DecodeResult* result = resultOut != nullptr ? resultOut : &local;
    *result = DecodeResult{};
    if (pixels == nullptr) return Status::failure(StatusCode::invalidArgument, "the pixels are null");
    Decoder decoder;
    // The caller's options go in unchanged, pixel limit included: the memory is already the
    // caller's, so there is no bitmap size to check first.
    Status opened = decoder.openMemory(data, size, options);
    if (!opened) {
        *result = decoder.result();
        return opened;
    }
    Status decoded = decoder.decodeInto(pixels, stride, pixelsSize);
    *result = decoder.result();
    return decoded;
}

Status Decoder::decodeInto(uint8_t* pixels, std::size_t stride, std::size_t pixelsSize) {
    if (state_ == nullptr) return Status::failure(StatusCode::invalidArgument, "no decode is open");
    if (pixels == nullptr) return Status::failure(StatusCode::invalidArgument, "the pixels are null");
    const HeaderInfo& header = state_->result.header;
    const uint64_t rowBytes = state_->rowBytes;
    // The last row needs only its own bytes, not a full stride: 3 rows of 2 bytes at stride 4 need
    // 4 * 2 + 2 = 10. Height 0 is handled apart, since height - 1 would wrap around to a huge
    // number.
    const bool fits = stride >= rowBytes &&
                      (header.height == 0 ||
                       uint64_t(pixelsSize) >= uint64_t(stride) * (header.height - 1) + rowBytes);
    if (!fits) {
        // Closing comes first because it may record a cancelled end, which the next lines replace.
        // It keeps state_, so header is still valid for the message.
        close();
        state_->result.end = DecodeEnd::notDecoded;
        state_->result.verdict = Verdict::cancelled;  // the caller's buffer, not the file, stopped it
        return Status::failure(StatusCode::invalidArgument,
                               "a " + std::to_string(header.width) + " x " +
                                   std::to_string(header.height) + " image needs rows of " +
                                   std::to_string(rowBytes) + " bytes and " +
                                   std::to_string(header.height == 0 ? 0 : uint64_t(stride) * (header.height - 1) + rowBytes) +
                                   " bytes at stride " + std::to_string(stride) + ", not " +
                                   std::to_string(pixelsSize));
    }
    DecodeResult result;
    // The local result is only what collectInto requires; callers of this method read the same
    // outcome from result().
    return collectInto(pixels, stride, &result);
}

Status decodeReader(ReadFunction read, void* userData, const DecodeOptions& options, Bitmap* bitmap,
                    DecodeResult* result) {
    return decodeWhole(options, bitmap, result,
                       [&](Decoder& decoder) { return decoder.openReader(read, userData, openingOptions(options)); });
}

Status decodeReader(ReadFunction read, void* userData, const DecodeOptions& options,
                    RowChangesFunction onRowChanges, void* changesData, Bitmap* bitmap, DecodeResult* result) {
    return decodeWhole(options, bitmap, result, [&](Decoder& decoder) {
        Status opened = decoder.openReader(read, userData, openingOptions(options));
        // The callback is attached between opening and collecting: earlier there is no state to
        // hold it, later the rows would already have been decoded. A failed open skips it and goes
        // to collect(), which reports the failure.
        if (opened && onRowChanges != nullptr) WholeImage::handChanges(decoder, onRowChanges, changesData);
        return opened;
    });
}

}  // namespace vork
