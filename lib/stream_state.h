// The state of one streaming decode, shared by the pull decoder (Decoder, in
// decoder_stream.cpp) and the push decoder (push_decoder.cpp): the decoder core
// driven one row pair at a time, reading through detail::DecoderIo functions bound
// to the caller's input (a file, memory, a read function or the bytes pushed so
// far). The input is read once, front to back, in the core's pieces of five rows;
// the header is read here first (to size the rows) and replayed to the core, which
// reads it as the toolkit's loader does.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/decoder_session.h"
#include "format/header.h"
#include "vork/vork.h"

namespace vork {

namespace detail {

static_assert(kMaxListedWidth == kListedWidth, "the public listed width is the core's");

// The bytes pushed into a push decode, from the oldest one it may still need on.
struct PushInput {
    std::vector<uint8_t> bytes;  // bytes[start] is the file's byte at `base`
    std::size_t start = 0;
    uint64_t base = 0;
    uint64_t pushed = 0;     // the file offset after the last byte pushed
    bool finished = false;   // no more bytes will come
    bool starved = false;    // a read asked for more than has come: the step is void

    uint64_t available(uint64_t from) const { return pushed - from; }
    const uint8_t* at(uint64_t offset) const { return bytes.data() + start + (offset - base); }
};


// What a decode of rows of rowBytes bytes takes: the core's input buffer of five
// rows, three row buffers and the trees, the session (with the rows' change
// lists), and the two rows this side keeps.
inline uint64_t streamingBytes(uint64_t rowBytes) {
    const uint64_t trees = detail::kModeSlotCount * sizeof(detail::HuffTree190) +
                           (4 + 1 + detail::kRunTreeCount + 1) * sizeof(detail::HuffTree66);
    return 5 * rowBytes + 3 * (rowBytes + 1) + trees + sizeof(detail::DecoderSession) +
           2 * rowBytes;
}

// out = ~in, eight bytes at a time: a byte loop costs a tenth of the decode.
inline void invertedCopy(uint8_t* out, const uint8_t* in, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, in + i, 8);
        word = ~word;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < size; ++i) out[i] = uint8_t(~in[i]);
}

// A size in words, never shown larger or smaller than it is: whole GiB, MiB or
// KiB as such, anything else in bytes with its size in the nearest unit beside
// ("100000 bytes (97.7 KiB)"), so that a limit of 100 KB is not called 1 MiB.
inline std::string bytesText(uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes != 0) {
        for (int u = 3; u >= 0; --u) {
            const uint64_t size = uint64_t(1) << (10 * (u + 1));
            if (bytes % size == 0) return std::to_string(bytes / size) + " " + units[u];
        }
    }
    std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes >= 1024) {
        int u = 0;
        while (u < 3 && bytes >= (uint64_t(1) << (10 * (u + 2)))) ++u;
        char approx[48];
        std::snprintf(approx, sizeof approx, " (%.1f %s)", double(bytes) / double(uint64_t(1) << (10 * (u + 1))),
                      units[u]);
        text += approx;
    }
    return text;
}

// The verdict of a decode that stands at `status` with `result` filled so far.
inline Verdict verdictFor(const Status& status, const DecodeResult& result) {
    switch (status.code) {
        case StatusCode::ok:
            return result.end == DecodeEnd::dataEnded ? Verdict::truncated : Verdict::complete;
        case StatusCode::truncated: return Verdict::truncated;
        case StatusCode::invalidData:
            return result.header.isVork && (result.header.width == 0 || result.header.height == 0)
                       ? Verdict::noImage
                       : Verdict::invalid;
        case StatusCode::notVork: return result.fileSize == 0 ? Verdict::empty : Verdict::notVork;
        case StatusCode::noMemory: return Verdict::noMemory;
        case StatusCode::overMemoryLimit: return Verdict::overMemoryLimit;
        case StatusCode::cancelled: return Verdict::cancelled;
        case StatusCode::unreadable:
        case StatusCode::unsupported:
        case StatusCode::invalidArgument:
        case StatusCode::cannotWrite: break;
    }
    return Verdict::unreadable;
}


// overMemoryLimit when the header's image has more pixels than options.maxPixels.
// The message also says when its bitmap would be over the memory limit, so that
// a caller knows that raising one bound is not enough.
inline Status checkPixelLimit(const HeaderInfo& header, const DecodeOptions& options) {
    const uint64_t pixels = uint64_t(header.width) * header.height;
    if (options.maxPixels == 0 || pixels <= options.maxPixels) return Status::success();
    std::string message = "a " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                          " image has " + std::to_string(pixels) + " pixels, over the pixel limit of " +
                          std::to_string(options.maxPixels);
    const uint64_t bitmapBytes = (uint64_t(header.width) + 7) / 8 * header.height;
    if (options.maxMemory != 0 && bitmapBytes > options.maxMemory) {
        message += "; its bitmap (" + bytesText(bitmapBytes) + ") would be over the memory limit of " +
                   bytesText(options.maxMemory) + " too";
    }
    return Status::failure(StatusCode::overMemoryLimit, std::move(message));
}

}  // namespace detail

struct Decoder::State {
    // Not `= default`: with a constructor of its own, make_unique<State>() does not
    // zero the whole state first. The session (with the rows' change lists, some
    // 33 KB) is set by detail::decoderBegin before anything reads it; zeroing it
    // here too cost every decode its pages and a memset.
    State() {}

    // The input: one of a file, memory or the caller's read function.
    std::FILE* file = nullptr;
    const uint8_t* memory = nullptr;
    std::size_t memorySize = 0;
    ReadFunction read = nullptr;
    void* userData = nullptr;
    detail::PushInput* push = nullptr;
    std::string name;  // for messages

    // Where the input stands.
    uint64_t consumed = 0;          // bytes taken from the input, header included
    std::size_t headerReplayed = 0; // header bytes handed to the core so far
    bool readFailed = false;
    bool sizeKnown = false;         // fileSize is the buffer's or the file's own, not the bytes read
    int readErrno = 0;
    int64_t rowsAtExhaustion = -1;  // rows delivered when the data first ran out

    DecodeOptions options;
    uint32_t rowBytes = 0;
    bool invert = false;  // palette indices to black-is-one
    uint8_t spareMask = 0xFF;  // keeps the bits of the last byte that are inside the width

    // The core's side; the session points at io, output and report.
    detail::DecoderIo io{};
    detail::DecoderOutput output{};
    detail::DecodeReport report{};
    detail::DecoderSession session;  // set by detail::decoderBegin; read only once begun
    bool begun = false;    // detail::decoderBegin ran: detail::decoderEnd is owed
    bool running = false;  // rows may still come
    bool stepsDone = false;

    // Rows delivered by the last step and not yet handed out: a pair gives two.
    // With a target (a whole-image decode), each row is written at its place in the
    // caller's rows, and pending[slot] stays unused: a row is copied once, not twice.
    std::vector<uint8_t> pending[2];
    uint8_t* pendingRow[2] = {};
    uint8_t* target = nullptr;
    std::size_t targetStride = 0;
    uint32_t pendingIndex[2] = {};
    int pendingCount = 0;
    int pendingNext = 0;
    // Given each delivered row's changes (decodeReader's with changes); null: none.
    RowChangesFunction onRowChanges = nullptr;
    void* rowChangesData = nullptr;

    DecodeResult result;
    Status status;

    ~State() { finish(); }

    // ---- input

    // Up to count bytes from the input; fewer only at its end or on an error.
    std::size_t take(uint8_t* buffer, std::size_t count) {
        std::size_t got = 0;
        if (memory != nullptr) {
            got = std::min(count, memorySize - std::size_t(consumed));
            std::memcpy(buffer, memory + consumed, got);
        } else if (file != nullptr) {
            got = std::fread(buffer, 1, count, file);
            if (got < count && std::ferror(file)) {
                readFailed = true;
                readErrno = errno;
            }
        } else if (push != nullptr) {
            // A read is served whole or not at all before the input is finished, so
            // the core asks for the same pieces as from any other input.
            const uint64_t available = push->available(consumed);
            if (available < count && !push->finished) {
                push->starved = true;
                return 0;
            }
            got = std::size_t(std::min<uint64_t>(count, available));
            if (got > 0) std::memcpy(buffer, push->at(consumed), got);
        } else if (read != nullptr) {
            while (got < count && !readFailed) {
                const int64_t n = read(userData, buffer + got, count - got);
                if (n < 0 || uint64_t(n) > count - got) {
                    readFailed = true;
                } else if (n == 0) {
                    break;
                } else {
                    got += std::size_t(n);
                }
            }
        }
        consumed += got;
        return got;
    }

    void closeInput() {
        if (file != nullptr) std::fclose(file);
        file = nullptr;
        memory = nullptr;
        read = nullptr;
        push = nullptr;
    }

    static int32_t ioOpen(void*, const char*, int32_t, int32_t) { return 3; }
    static int32_t ioClose(void*, int32_t) { return 0; }
    static int32_t ioRead(void* context, int32_t, uint8_t* buffer, int32_t count) {
        auto* self = static_cast<State*>(context);
        if (count <= 0) return 0;
        std::size_t given = 0;
        while (self->headerReplayed < kHeaderSize && given < std::size_t(count)) {
            buffer[given++] = self->result.header.raw[self->headerReplayed++];
        }
        if (given > 0) return int32_t(given);
        given = self->take(buffer, std::size_t(count));
        // The bit reader asks for more only when it has used every bit it has, so the
        // rows delivered before an empty read were all decoded from real data.
        if (given == 0 && self->rowsAtExhaustion < 0 &&
            (self->push == nullptr || !self->push->starved)) {
            self->rowsAtExhaustion = self->session.state.rowsDelivered;
        }
        return int32_t(given);
    }

    // ---- output

    static void ignoreOrientation(void*, uint32_t) {}
    static void ignorePalette(void*, const uint8_t*) {}
    static void collectRow(void* context, uint8_t* row, int32_t, int32_t rowIndex) {
        auto* self = static_cast<State*>(context);
        if (self->pendingCount == 2 || rowIndex < 0) return;  // a step gives two rows at most
        uint8_t* slot = self->target != nullptr
                            ? self->target + std::size_t(self->rowY(uint32_t(rowIndex))) * self->targetStride
                            : self->pending[self->pendingCount].data();
        // Rows of a zero width have no bytes, and their empty slots no address
        // that memcpy may be given.
        if (self->rowBytes > 0) {
            if (self->invert) {
                detail::invertedCopy(slot, row, self->rowBytes);
            } else {
                std::memcpy(slot, row, self->rowBytes);
            }
            slot[self->rowBytes - 1] &= self->spareMask;
        }
        if (self->onRowChanges != nullptr) self->handChanges(uint32_t(rowIndex));
        self->pendingRow[self->pendingCount] = slot;
        self->pendingIndex[self->pendingCount] = uint32_t(rowIndex);
        ++self->pendingCount;
    }

    // The delivered row's changes to onRowChanges, as the core keeps them: from
    // palette index 1, which is 0 in the decode's values only when they are inverted.
    void handChanges(uint32_t stored) {
        const uint16_t* list = detail::deliveredChanges(&session);
        const uint32_t width = result.header.width;
        if (list == nullptr || width == 0) return;
        // The list ascends and ends in two entries of the width: two entries a test.
        uint32_t count = 0;
        while (list[count + 1] < width) count += 2;
        count += list[count] < width;
        onRowChanges(rowChangesData, RowChanges{stored, list, count, uint8_t(invert ? 0 : 1)});
    }

    // ---- the decode

    const Status& fail(StatusCode code, std::string message) {
        status = Status::failure(code, std::move(message));
        result.verdict = detail::verdictFor(status, result);
        return status;
    }

    // Reads and checks the header, then starts the core.
    Status start() {
        result.fileSize = memory != nullptr ? memorySize : 0;
        sizeKnown = memory != nullptr;
        if (file != nullptr) {
            struct stat info;
            if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
                result.fileSize = uint64_t(info.st_size);
                sizeKnown = true;
            }
        }
        uint8_t raw[kHeaderSize];
        const std::size_t got = take(raw, kHeaderSize);
        if (readFailed) {
            result.toolkitResult = detail::kDecodeShortHeader;
            closeInput();
            return fail(StatusCode::unreadable, "cannot read " + name + errnoText());
        }
        if (result.fileSize == 0) result.fileSize = got;  // a reader's: at least the bytes read
        Status probed = probeBuffer(raw, got, &result.header);
        const HeaderInfo& header = result.header;
        if (!probed) {
            result.toolkitResult = detail::kDecodeShortHeader;  // the loader's header read comes up short
            closeInput();
            return fail(probed.code, std::move(probed.message));
        }
        if (!header.isVork) {
            // The toolkit's probe refuses the file, so its loader is never called.
            closeInput();
            return fail(StatusCode::notVork, header.refusal);
        }
        rowBytes = (header.width + 7) / 8;
        if (options.maxMemory != 0 && detail::streamingBytes(rowBytes) > options.maxMemory) {
            closeInput();
            return fail(StatusCode::overMemoryLimit,
                        "a decode of rows " + std::to_string(header.width) +
                            " pixels wide needs more than the memory limit of " +
                            detail::bytesText(options.maxMemory));
        }
        Status withinPixels = detail::checkPixelLimit(header, options);
        if (!withinPixels) {
            closeInput();
            return fail(withinPixels.code, std::move(withinPixels.message));
        }
        invert = options.values == PixelValues::blackIsOne &&
                 header.palette == PaletteOrder::blackAtIndex0;
        spareMask = header.width % 8 == 0 ? 0xFF : uint8_t(0xFF << (8 - header.width % 8));
        try {
            for (std::vector<uint8_t>& slot : pending) slot.assign(rowBytes, 0);
        } catch (const std::bad_alloc&) {
            closeInput();
            return fail(StatusCode::noMemory, "no memory for the rows");
        }

        io = detail::DecoderIo{ioOpen, ioRead, ioClose, this};
        output.width = header.width;
        output.height = int32_t(header.height);
        // A zero-width image still gets a one-byte row: the decoder's buffers are sized from it.
        output.bytesPerLine = std::max<uint32_t>(rowBytes, 1);
        output.lastRowHeight = int32_t(header.height);
        output.setOrientation = ignoreOrientation;
        output.setPalette = ignorePalette;
        output.deliverRow = collectRow;
        output.context = this;
        begun = true;
        running = true;
        result.verdict = Verdict::complete;  // so far
        if (detail::decoderBegin(&session, "", &io, &output, &report) != detail::kDecodeOk) finish();
        return status;
    }

    std::string errnoText() const {
        return readErrno != 0 ? std::string(": ") + std::strerror(readErrno) : std::string();
    }

    // Ends the decode once: frees the core's memory, closes the input and settles
    // the result and status.
    void finish() {
        if (!begun) {
            closeInput();
            return;
        }
        begun = false;
        running = false;
        pendingCount = pendingNext = 0;
        const int32_t toolkitResult = detail::decoderEnd(&session);
        // From a reader or a stream, the size is what was read, header and all.
        if (!sizeKnown) result.fileSize = std::max(result.fileSize, consumed);
        closeInput();
        result.toolkitResult = toolkitResult;
        result.rowsDecoded = uint32_t(std::max(report.rowsDelivered, 0));
        result.rowsCoded = uint32_t(std::max(report.rowsCoded, 0));
        result.failedStoredRow = report.failedRow;
        result.rowsIntact = rowsAtExhaustion >= 0 ? uint32_t(rowsAtExhaustion) : result.rowsDecoded;
        if (result.end == DecodeEnd::cancelled) return;

        const uint32_t height = result.header.height;
        switch (report.end) {
            case detail::kEndComplete: result.end = DecodeEnd::complete; break;
            case detail::kEndDataExhausted:
                result.end = DecodeEnd::dataEnded;
                // The row in which the data ran out; the core names the first row it
                // found short, which may be later when zero bits completed a row.
                result.failedStoredRow = int32_t(result.rowsIntact);
                break;
            case detail::kEndInvalidMode:
            case detail::kEndTreeOverflow:
                if (rowsAtExhaustion >= 0) {
                    // The data ran out first: what looks invalid is the zero bits the
                    // reader gives past the end. A cut-off file, not a damaged one.
                    result.end = DecodeEnd::dataEnded;
                    result.failedStoredRow = int32_t(result.rowsIntact);
                    break;
                }
                result.end = DecodeEnd::invalidData;
                fail(StatusCode::invalidData,
                     std::string(report.end == detail::kEndInvalidMode ? "invalid mode value"
                                                               : "escape beyond the tree's symbols") +
                         " in row " + std::to_string(report.failedRow) + " of " +
                         std::to_string(height));
                break;
            case detail::kEndNoMemory:
                result.end = DecodeEnd::notDecoded;
                fail(StatusCode::noMemory, "the decoder ran out of memory");
                break;
            case detail::kEndBadGeometry:
                result.end = DecodeEnd::notDecoded;
                fail(StatusCode::invalidData, "image geometry out of range");
                break;
            case detail::kEndShortHeader:
            case detail::kEndOpenFailed:
                result.end = DecodeEnd::notDecoded;
                fail(StatusCode::unreadable, "the decoder could not read the header");
                break;
        }
        if (readFailed && status.ok()) {
            result.end = DecodeEnd::dataEnded;
            fail(StatusCode::unreadable, "cannot read " + name + " after " +
                                             std::to_string(consumed) + " bytes" + errnoText());
        }
        if (status.ok() && (height == 0 || result.header.width == 0)) {
            // Decoded as the toolkit does (no rows), but no PNG, TIFF or viewer can hold
            // an image with a side of 0: nothing to show.
            fail(StatusCode::invalidData, "the header gives an empty image (" +
                                              std::to_string(result.header.width) + " x " +
                                              std::to_string(height) + ")");
        }
        result.verdict = detail::verdictFor(status, result);
    }

    bool next(Row* row) {
        if (!running) return false;
        while (pendingNext == pendingCount) {
            if (stepsDone) {
                finish();
                return false;
            }
            pendingCount = 0;
            pendingNext = 0;
            stepsDone = !detail::decoderStep(&session);
        }
        handOut(row);
        return true;
    }

    // Where stored row `stored` shows, top row 0.
    uint32_t rowY(uint32_t stored) const {
        const bool flip = options.applyOrientation &&
                          result.header.orientation == Orientation::bottomUp;
        return flip ? result.header.height - 1 - stored : stored;
    }

    // The next pending row, into row.
    void handOut(Row* row) {
        const int slot = pendingNext++;
        const uint32_t stored = pendingIndex[slot];
        row->pixels = pendingRow[slot];
        row->storedIndex = stored;
        row->height = result.header.height;
        row->y = rowY(stored);
    }
};

}  // namespace vork
