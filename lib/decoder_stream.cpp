// The streaming decoder: the decoder core driven one row pair at a time, reading
// through detail::DecoderIo functions bound to the caller's input (a file, memory or a
// read function), and the whole-image decode as its first user. The input is read
// once, front to back, in the core's pieces of five rows; the header is read here
// first (to size the rows) and replayed to the core, which reads it as the
// toolkit's loader does.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "decoder/decoder.h"
#include "decoder/decoder_session.h"
#include "format/header.h"
#include "vork/vork.h"

namespace vork {

namespace {

// What a decode of rows of rowBytes bytes takes: the core's input buffer of five
// rows, three row buffers and the trees, the session (with the rows' change
// lists), and the two rows this side keeps.
uint64_t streamingBytes(uint64_t rowBytes) {
    const uint64_t trees = detail::kModeSlotCount * sizeof(detail::HuffTree190) +
                           (4 + 1 + detail::kRunTreeCount + 1) * sizeof(detail::HuffTree66);
    return 5 * rowBytes + 3 * (rowBytes + 1) + trees + sizeof(detail::DecoderSession) +
           2 * rowBytes;
}

// out = ~in, eight bytes at a time: a byte loop costs a tenth of the decode.
void invertedCopy(uint8_t* out, const uint8_t* in, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, in + i, 8);
        word = ~word;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < size; ++i) out[i] = uint8_t(~in[i]);
}

std::string bytesText(uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

// The verdict of a decode that stands at `status` with `result` filled so far.
Verdict verdictFor(const Status& status, const DecodeResult& result) {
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

}  // namespace

struct Decoder::State {
    // The input: one of a file, memory or the caller's read function.
    std::FILE* file = nullptr;
    const uint8_t* memory = nullptr;
    std::size_t memorySize = 0;
    ReadFunction read = nullptr;
    void* userData = nullptr;
    std::string name;  // for messages

    // Where the input stands.
    uint64_t consumed = 0;          // bytes taken from the input, header included
    std::size_t headerReplayed = 0; // header bytes handed to the core so far
    bool readFailed = false;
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
    detail::DecoderSession session{};
    bool begun = false;    // detail::decoderBegin ran: detail::decoderEnd is owed
    bool running = false;  // rows may still come
    bool stepsDone = false;

    // Rows delivered by the last step and not yet handed out: a pair gives two.
    std::vector<uint8_t> pending[2];
    uint32_t pendingIndex[2] = {};
    int pendingCount = 0;
    int pendingNext = 0;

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
        if (given == 0 && self->rowsAtExhaustion < 0) {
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
        std::vector<uint8_t>& slot = self->pending[self->pendingCount];
        // Rows of a zero width have no bytes, and their empty slots no address
        // that memcpy may be given.
        if (self->rowBytes > 0) {
            if (self->invert) {
                invertedCopy(slot.data(), row, self->rowBytes);
            } else {
                std::memcpy(slot.data(), row, self->rowBytes);
            }
            slot[self->rowBytes - 1] &= self->spareMask;
        }
        self->pendingIndex[self->pendingCount] = uint32_t(rowIndex);
        ++self->pendingCount;
    }

    // ---- the decode

    const Status& fail(StatusCode code, std::string message) {
        status = Status::failure(code, std::move(message));
        result.verdict = verdictFor(status, result);
        return status;
    }

    // Reads and checks the header, then starts the core.
    Status start() {
        result.fileSize = memory != nullptr ? memorySize : 0;
        if (file != nullptr) {
            struct stat info;
            if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
                result.fileSize = uint64_t(info.st_size);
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
        if (options.maxMemory != 0 && streamingBytes(rowBytes) > options.maxMemory) {
            closeInput();
            return fail(StatusCode::overMemoryLimit,
                        "a decode of rows " + std::to_string(header.width) +
                            " pixels wide needs more than the memory limit of " +
                            bytesText(options.maxMemory));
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
        if (memory == nullptr && result.fileSize == 0) result.fileSize = consumed;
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
        result.verdict = verdictFor(status, result);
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
        const int slot = pendingNext++;
        const uint32_t height = result.header.height;
        const uint32_t stored = pendingIndex[slot];
        row->pixels = pending[slot].data();
        row->storedIndex = stored;
        row->height = height;
        const bool flip = options.applyOrientation &&
                          result.header.orientation == Orientation::bottomUp;
        row->y = flip ? height - 1 - stored : stored;
        return true;
    }
};

Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

namespace {

const HeaderInfo kNoHeader{};
const DecodeResult kNoResult{};

Status checkOptions(const DecodeOptions& options) {
    if (options.values != PixelValues::paletteIndex && options.values != PixelValues::blackIsOne) {
        return Status::failure(StatusCode::invalidArgument, "unknown pixel values");
    }
    return Status::success();
}

}  // namespace

Status Decoder::openFile(const std::string& path, const DecodeOptions& options) {
    Status checked = checkOptions(options);
    if (!checked) return checked;
    try {
        state_ = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return Status::failure(StatusCode::noMemory, "no memory for a decoder");
    }
    state_->options = options;
    state_->name = path;
    state_->file = std::fopen(path.c_str(), "rb");
    if (state_->file == nullptr) {
        state_->result.toolkitResult = detail::kDecodeOpenFailed;
        return state_->fail(StatusCode::unreadable,
                            "cannot open " + path + ": " + std::strerror(errno));
    }
    return state_->start();
}

Status Decoder::openMemory(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
    Status checked = checkOptions(options);
    if (!checked) return checked;
    if (data == nullptr && size != 0) return Status::failure(StatusCode::invalidArgument, "the data is null");
    try {
        state_ = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return Status::failure(StatusCode::noMemory, "no memory for a decoder");
    }
    static const uint8_t kEmpty = 0;
    state_->options = options;
    state_->name = "the data";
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
    state_->userData = userData;
    return state_->start();
}

bool Decoder::isOpen() const { return state_ != nullptr && state_->running; }

const HeaderInfo& Decoder::header() const {
    return state_ != nullptr ? state_->result.header : kNoHeader;
}

uint32_t Decoder::rowBytes() const { return state_ != nullptr ? state_->rowBytes : 0; }

uint8_t Decoder::blankByte() const {
    // Palette index 1, the colour every row starts with.
    return state_ != nullptr && state_->invert ? 0x00 : 0xFF;
}

bool Decoder::nextRow(Row* row) {
    if (state_ == nullptr || row == nullptr) return false;
    return state_->next(row);
}

Status Decoder::decodeRows(const RowCallback& onRow) {
    if (state_ == nullptr) return Status::failure(StatusCode::invalidArgument, "no decode is open");
    if (!onRow) return Status::failure(StatusCode::invalidArgument, "the row callback is empty");
    Row row;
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

double Decoder::progress() const {
    if (state_ == nullptr) return 0.0;
    const uint32_t height = state_->result.header.height;
    if (height == 0) return state_->running ? 0.0 : 1.0;
    const int32_t delivered = state_->begun ? state_->session.state.rowsDelivered
                                            : int32_t(state_->result.rowsDecoded);
    return double(std::max(delivered, 0)) / height;
}

uint32_t Decoder::rowsIntact() const {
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

const DecodeResult& Decoder::result() const {
    return state_ != nullptr ? state_->result : kNoResult;
}

void Decoder::close() {
    if (state_ == nullptr) return;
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
    return header.palette == PaletteOrder::blackAtIndex1 ? 0x00 : 0xFF;
}

// Stored rows from rowsIntact on, in their places in the bitmap, made white.
void whitenFrom(const DecodeResult& result, const DecodeOptions& options, Bitmap* bitmap) {
    const bool flipped =
        options.applyOrientation && result.header.orientation == Orientation::bottomUp;
    const uint8_t white = whiteByte(result.header, options.values);
    const uint32_t rowBytes = (bitmap->width + 7) / 8;
    const uint8_t spare = bitmap->width % 8 == 0 ? 0xFF : uint8_t(0xFF << (8 - bitmap->width % 8));
    for (uint32_t stored = std::min(result.rowsIntact, bitmap->height); stored < bitmap->height;
         ++stored) {
        uint8_t* row = bitmap->row(flipped ? bitmap->height - 1 - stored : stored);
        std::memset(row, white, rowBytes);
        row[rowBytes - 1] &= spare;
    }
}

// Collects an open decode into a bitmap: every row blank first, then the rows
// the decoder delivers, each in its place.
Status collect(Decoder& decoder, Status opened, const DecodeOptions& options, Bitmap* bitmap,
               DecodeResult* result) {
    if (!opened) {
        *result = decoder.result();
        return opened;
    }
    const HeaderInfo& header = decoder.header();
    const uint64_t stride = ((uint64_t(header.width) + 7) / 8 + options.rowAlignment - 1) /
                            options.rowAlignment * options.rowAlignment;
    if (options.maxMemory != 0 && stride * header.height > options.maxMemory) {
        decoder.close();
        *result = decoder.result();
        result->end = DecodeEnd::notDecoded;
        Status refused = Status::failure(StatusCode::overMemoryLimit,
                               "a " + std::to_string(header.width) + " x " +
                                   std::to_string(header.height) + " bitmap needs " +
                                   bytesText(stride * header.height) + ", over the memory limit of " +
                                   bytesText(options.maxMemory));
        result->verdict = verdictFor(refused, *result);
        return refused;
    }
    Status made = makeBitmap(header.width, header.height, options.rowAlignment, bitmap);
    if (!made) {
        decoder.close();
        *result = decoder.result();
        result->end = DecodeEnd::notDecoded;
        result->verdict = verdictFor(made, *result);
        return made;
    }
    const uint32_t rowBytes = decoder.rowBytes();
    const uint8_t blank = decoder.blankByte();
    const uint8_t spare = header.width % 8 == 0 ? 0xFF : uint8_t(0xFF << (8 - header.width % 8));
    for (uint32_t y = 0; y < bitmap->height && rowBytes > 0; ++y) {
        uint8_t* row = bitmap->row(y);
        std::memset(row, blank, rowBytes);
        row[rowBytes - 1] &= spare;
    }
    Row row;
    while (decoder.nextRow(&row)) {
        if (rowBytes > 0) std::memcpy(bitmap->row(row.y), row.pixels, rowBytes);
    }
    *result = decoder.result();
    if (options.whitenUnrecovered && rowBytes > 0) whitenFrom(*result, options, bitmap);
    return decoder.status();
}

// The whole-image functions: one open, then collect.
template <typename Open>
Status decodeWhole(const DecodeOptions& options, Bitmap* bitmap, DecodeResult* resultOut, Open open) {
    if (bitmap == nullptr) return Status::failure(StatusCode::invalidArgument, "the bitmap is null");
    DecodeResult local;
    DecodeResult* result = resultOut != nullptr ? resultOut : &local;
    *bitmap = Bitmap{};
    Status checked = makeBitmap(0, 0, options.rowAlignment, bitmap);  // checks the alignment
    if (!checked) return checked;
    Decoder decoder;
    Status opened = open(decoder);
    return collect(decoder, std::move(opened), options, bitmap, result);
}

}  // namespace

Status decodeBuffer(const uint8_t* data, std::size_t size, const DecodeOptions& options,
                    Bitmap* bitmap, DecodeResult* result) {
    return decodeWhole(options, bitmap, result,
                       [&](Decoder& decoder) { return decoder.openMemory(data, size, options); });
}

Status decodeFile(const std::string& path, const DecodeOptions& options, Bitmap* bitmap,
                  DecodeResult* result) {
    return decodeWhole(options, bitmap, result,
                       [&](Decoder& decoder) { return decoder.openFile(path, options); });
}

Status decodeReader(ReadFunction read, void* userData, const DecodeOptions& options, Bitmap* bitmap,
                    DecodeResult* result) {
    return decodeWhole(options, bitmap, result,
                       [&](Decoder& decoder) { return decoder.openReader(read, userData, options); });
}

}  // namespace vork
