// The C API (<vork/vork_c.h>) over the C++ one: each call converts its plain
// structs, calls the library and turns the Status into a code and a message. No
// exception leaves a call: whatever the standard library throws (only bad_alloc
// can) becomes VORK_NO_MEMORY.
#include "vork/vork_c.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vork/vork.h"

namespace {

// The status and verdict helpers cast between plain ints and the C++ enums without a table, so
// these checks stop the build if the listed values drift apart.
static_assert(VORK_TRUNCATED == int(vork::StatusCode::truncated) &&
                  VORK_CANCELLED == int(vork::StatusCode::cancelled) &&
                  VORK_OVER_MEMORY_LIMIT == int(vork::StatusCode::overMemoryLimit) &&
                  VORK_INVALID_ARGUMENT == int(vork::StatusCode::invalidArgument),
              "the C status codes are the C++ ones");
static_assert(VORK_VERDICT_CANCELLED == int(vork::Verdict::cancelled) &&
                  VORK_VERDICT_NO_IMAGE == int(vork::Verdict::noImage) &&
                  VORK_VERDICT_OVER_MEMORY_LIMIT == int(vork::Verdict::overMemoryLimit),
              "the C verdicts are the C++ ones");

// One message per thread, so a failure on one thread does not replace the text another is about to
// read. Successful calls that go through report overwrite it too.
thread_local std::string lastMessage;

// Stores the message for vork_last_message and hands back the code. Copying the text may need
// memory; if that fails the message is emptied and the code still reaches the caller.
int report(const vork::Status& status) noexcept {
    try {
        lastMessage = status.message;
    } catch (...) {
        lastMessage.clear();
    }
    return int(status.code);
}

// The counterpart of report for refusals made in this layer. It also runs inside catch blocks, so
// it must not throw itself.
int refuse(int code, const char* message) noexcept {
    try {
        lastMessage = message;
    } catch (...) {
        lastMessage.clear();
    }
    return code;
}

// Null options mean the values vork_options_init gives. The row callback and its user data are not
// carried over here; vork_decoder_new takes them from the C struct itself.
vork::DecodeOptions decodeOptions(const vork_options* options) {
    vork_options defaults;
    vork_options_init(&defaults);
    const vork_options& o = options != nullptr ? *options : defaults;
    vork::DecodeOptions out;
    out.values = o.palette_indices ? vork::PixelValues::paletteIndex : vork::PixelValues::blackIsOne;
    // The C flag is the inverse of the C++ one, so a zeroed struct applies the orientation.
    out.applyOrientation = !o.keep_stored_order;
    out.whitenUnrecovered = o.whiten_unrecovered != 0;
    out.maxMemory = o.max_memory;
    out.maxPixels = o.max_pixels;
    return out;
}

void fillHeader(const vork::HeaderInfo& in, vork_header* out) {
    *out = vork_header{};
    out->is_vork = in.isVork;
    out->width = in.width;
    out->height = in.height;
    out->version = in.version;
    out->flags = in.flags;
    out->variant = in.variant;
    out->image_size = in.imageSize;
    out->bottom_up = in.orientation == vork::Orientation::bottomUp;
    out->black_index = in.palette == vork::PaletteOrder::blackAtIndex1 ? 1 : 0;
    out->escape_width = in.escapeWidth;
    out->pair_flags = in.pairFlags;
    // Rounds up to whole bytes at one bit a pixel: a width of 8 gives 1, a width of 9 gives 2.
    out->row_bytes = (in.width + 7) / 8;
}

// The result is optional for vork_decode_into_with, hence the null check. The status comes in
// separately because a decoder passes its own `ended`, which can still be VORK_NEEDS_INPUT.
void fillResult(int status, const vork::DecodeResult& in, vork_result* out) {
    if (out == nullptr) return;
    *out = vork_result{};
    out->status = status;
    out->verdict = int(in.verdict);
    fillHeader(in.header, &out->header);
    out->rows_decoded = in.rowsDecoded;
    out->rows_intact = in.rowsIntact;
    out->failed_stored_row = in.failedStoredRow;
    out->file_size = in.fileSize;
    out->toolkit_result = in.toolkitResult;
}

}  // namespace

namespace vork::detail {

// What a vork_decoder handle points to. The handle's type is never defined: a
// C++ type at global scope would bring its member functions into the library's
// global symbols.
struct CDecoder {
    vork::PushDecoder decoder;
    // Null when the caller gave no callback; drain then discards the rows but still runs the
    // decode to its end.
    vork_row_callback onRow = nullptr;
    void* userData = nullptr;
    // Kept with the handle, apart from the thread's lastMessage, so it can be read from any thread
    // and other calls do not replace it.
    std::string message;
    int ended = VORK_NEEDS_INPUT;  // the decode's status once it has ended

    // Takes every event the bytes so far make.
    int drain() {
        // An ended decode keeps answering with the same status, and the callback gets no more
        // rows.
        if (ended != VORK_NEEDS_INPUT) return ended;
        vork::Row row;
        for (;;) {
            const vork::PushEvent event = decoder.next(&row);
            if (event == vork::PushEvent::needsInput) return VORK_NEEDS_INPUT;
            if (event == vork::PushEvent::end) break;
            if (event != vork::PushEvent::row || onRow == nullptr) continue;
            // The last field says whether the row is intact, judged by its stored position and not
            // by y: with 10 rows intact, stored rows 0 to 9 pass and 10 does not. The struct lives
            // on this stack frame, so the callback must not keep its address.
            vork_row out{row.pixels, decoder.rowBytes(), row.y, row.storedIndex, row.height,
                         row.storedIndex < decoder.rowsIntact()};
            // A non-zero return from the callback stops the decode. The decoder is closed first,
            // so the status read below is the one it holds after closing.
            if (onRow(userData, &out) != 0) {
                decoder.close();
                break;
            }
        }
        const vork::Status status = decoder.status();
        // Copied before `ended` is set: if the copy throws, the decode is not yet marked as ended.
        message = status.message;
        ended = int(status.code);
        return ended;
    }
};

}  // namespace vork::detail

namespace {

// The cast mirrors the one at the end of vork_decoder_new, so a handle must come from there. A
// null handle stays null, which the callers test for.
vork::detail::CDecoder* impl(vork_decoder* d) { return reinterpret_cast<vork::detail::CDecoder*>(d); }
const vork::detail::CDecoder* impl(const vork_decoder* d) {
    return reinterpret_cast<const vork::detail::CDecoder*>(d);
}

}  // namespace

extern "C" {

const char* vork_status_name(int status) {
    if (status == VORK_NEEDS_INPUT) return "needs-input";
    // VORK_TRUNCATED serves as the highest status code, so a status added after it has to move
    // this bound. The check comes before the cast to the enum.
    if (status < 0 || status > VORK_TRUNCATED) return "unknown";
    return vork::statusCodeName(vork::StatusCode(status));
}

const char* vork_verdict_name(int verdict) {
    if (verdict < 0 || verdict > VORK_VERDICT_CANCELLED) return "unknown";
    return vork::verdictName(vork::Verdict(verdict));
}

// A number outside the verdicts gives 0 and is not cast.
int vork_verdict_has_recovered_rows(int verdict) {
    return verdict >= 0 && verdict <= VORK_VERDICT_CANCELLED && vork::hasRecoveredRows(vork::Verdict(verdict));
}

const char* vork_version(void) { return vork::versionString(); }

// The pointer is into this thread's string, so it holds only until the next call on the thread
// that sets a message.
const char* vork_last_message(void) { return lastMessage.c_str(); }

// Call this before setting single fields: a struct that is merely zeroed carries limits of 0
// instead of the library's defaults.
void vork_options_init(vork_options* options) {
    if (options == nullptr) return;
    *options = vork_options{};
    options->max_memory = vork::kDefaultMaxMemory;
    options->max_pixels = vork::kDefaultMaxPixels;
}

int vork_probe(const uint8_t* data, size_t size, vork_header* out) {
    try {
        if (out == nullptr) return refuse(VORK_INVALID_ARGUMENT, "the header output is null");
        vork::HeaderInfo info;
        const vork::Status status = vork::probeBuffer(data, size, &info);
        // Filled in whether or not the probe succeeded, so the caller can read the header beside
        // an error code.
        fillHeader(info, out);
        // A probe can succeed on data that is not a vork image; that becomes a notVork failure
        // with the header's refusal as its message.
        if (status && !info.isVork) return report(vork::Status::failure(vork::StatusCode::notVork, info.refusal));
        return report(status);
    } catch (...) {
        return refuse(VORK_NO_MEMORY, "no memory");
    }
}

int vork_decode_into_with(const uint8_t* data, size_t size, const vork_options* options, uint8_t* pixels,
                          size_t stride, size_t pixels_size, vork_result* result) {
    try {
        vork::DecodeResult decoded;
        const vork::Status status =
            vork::decodeInto(data, size, decodeOptions(options), pixels, stride, pixels_size, &decoded);
        const int code = report(status);
        // Runs for failed decodes as well, so the row counts and the failed row reach the caller
        // along with the code.
        fillResult(code, decoded, result);
        return code;
    } catch (...) {
        return refuse(VORK_NO_MEMORY, "no memory");
    }
}

int vork_decode_into(const uint8_t* data, size_t size, uint8_t* pixels, size_t stride, vork_result* result) {
    // The buffer is the caller's promise: stride x height bytes.
    vork::HeaderInfo info;
    // When the probe fails the height counts as 0, so no buffer space is promised, and the decode
    // call below produces the status.
    const uint64_t height = vork::probeBuffer(data, size, &info) ? info.height : 0;
    const uint64_t bytes = uint64_t(stride) * height;
    // Matters where size_t is 32 bits: a stride of 65536 and 65536 rows make 2^32 bytes, which is
    // capped instead of being cut to 0.
    const size_t promised = bytes > SIZE_MAX ? SIZE_MAX : size_t(bytes);
    return vork_decode_into_with(data, size, nullptr, pixels, stride, promised, result);
}

vork_decoder* vork_decoder_new(const vork_options* options) {
    auto* d = new (std::nothrow) vork::detail::CDecoder;
    if (d == nullptr) return nullptr;
    try {
        const vork::Status opened = d->decoder.open(decodeOptions(options));
        if (!opened) {
            // No handle survives to hold the message, so it goes to vork_last_message.
            report(opened);
            delete d;
            return nullptr;
        }
    } catch (...) {
        delete d;
        return nullptr;
    }
    // Rows are delivered only from push and finish, so setting the callback after open loses none.
    // The user data is kept as a bare pointer and must stay usable for as long as those calls are
    // made.
    if (options != nullptr) {
        d->onRow = options->on_row;
        d->userData = options->user_data;
    }
    return reinterpret_cast<vork_decoder*>(d);
}

// Hands the bytes over, then drains, so row callbacks run inside this call. VORK_NEEDS_INPUT asks
// for more; another code from drain is the decode's final status.
int vork_decoder_push(vork_decoder* handle, const uint8_t* data, size_t size) {
    vork::detail::CDecoder* d = impl(handle);
    if (d == nullptr) return refuse(VORK_INVALID_ARGUMENT, "the decoder is null");
    try {
        const vork::Status pushed = d->decoder.push(data, size);
        // A refused push returns before drain and leaves `ended` alone, so vork_decoder_result
        // does not report this code.
        if (!pushed) {
            d->message = pushed.message;
            return int(pushed.code);
        }
        return d->drain();
    } catch (...) {
        d->message = "no memory";
        return VORK_NO_MEMORY;
    }
}

int vork_decoder_finish(vork_decoder* handle) {
    vork::detail::CDecoder* d = impl(handle);
    if (d == nullptr) return refuse(VORK_INVALID_ARGUMENT, "the decoder is null");
    try {
        // Declares the input complete; the drain after it delivers the rows and the end that this
        // releases.
        d->decoder.finish();
        return d->drain();
    } catch (...) {
        d->message = "no memory";
        return VORK_NO_MEMORY;
    }
}

int vork_decoder_header(const vork_decoder* handle, vork_header* out) {
    const vork::detail::CDecoder* d = impl(handle);
    if (d == nullptr || out == nullptr) return refuse(VORK_INVALID_ARGUMENT, "the decoder or output is null");
    // Written even while the header is not yet known; the return value tells whether to rely on
    // it.
    fillHeader(d->decoder.header(), out);
    return d->decoder.headerKnown() ? VORK_OK : VORK_NEEDS_INPUT;
}

int vork_decoder_result(const vork_decoder* handle, vork_result* out) {
    const vork::detail::CDecoder* d = impl(handle);
    if (d == nullptr || out == nullptr) return refuse(VORK_INVALID_ARGUMENT, "the decoder or output is null");
    // May be asked in the middle of a decode; the status is then VORK_NEEDS_INPUT.
    fillResult(d->ended, d->decoder.result(), out);
    return d->ended;
}

// The text belongs to the handle: it is gone once the handle is freed, and may change with the
// next push or finish.
const char* vork_decoder_message(const vork_decoder* handle) {
    const vork::detail::CDecoder* d = impl(handle);
    if (d == nullptr) return "the decoder is null";
    return d->message.c_str();
}

void vork_decoder_free(vork_decoder* handle) { delete impl(handle); }

void vork_encode_options_init(vork_encode_options* options) {
    if (options == nullptr) return;
    // Taken from the C++ defaults, so both APIs start from the same settings.
    const vork::EncodeOptions defaults;
    *options = vork_encode_options{};
    options->variant = defaults.variant;
    options->black_index = defaults.palette == vork::PaletteOrder::blackAtIndex1 ? 1 : 0;
    options->bottom_up = defaults.orientation == vork::Orientation::bottomUp;
    options->escape_width = defaults.escapeWidth;
}

int vork_encode(const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride,
                const vork_encode_options* options, uint8_t** out, size_t* out_size) {
    try {
        if (out == nullptr || out_size == nullptr) return refuse(VORK_INVALID_ARGUMENT, "the output is null");
        *out = nullptr;
        *out_size = 0;
        const size_t rowBytes = (size_t(width) + 7) / 8;
        // Null pixels are accepted only for an image with no area, where the copy loop reads
        // nothing.
        if (pixels == nullptr && width != 0 && height != 0) return refuse(VORK_INVALID_ARGUMENT, "the pixels are null");
        if (stride < rowBytes) return refuse(VORK_INVALID_ARGUMENT, "the stride is shorter than a row");
        vork_encode_options o;
        vork_encode_options_init(&o);
        // Replaces the defaults as a whole, so the caller's struct should have been through
        // vork_encode_options_init.
        if (options != nullptr) o = *options;
        if (o.black_index != 0 && o.black_index != 1) return refuse(VORK_INVALID_ARGUMENT, "black_index must be 0 or 1");
        vork::EncodeOptions encodeOptions;
        encodeOptions.variant = o.variant;
        encodeOptions.palette = o.black_index ? vork::PaletteOrder::blackAtIndex1 : vork::PaletteOrder::blackAtIndex0;
        encodeOptions.orientation = o.bottom_up ? vork::Orientation::bottomUp : vork::Orientation::topDown;
        encodeOptions.escapeWidth = o.escape_width;
        vork::Bitmap bitmap;
        vork::Status status = vork::makeBitmap(width, height, 1, &bitmap);
        if (!status) return report(status);
        for (uint32_t y = 0; y < height && rowBytes > 0; ++y) {
            // Only the row's own bytes are copied, not the stride's padding: at width 9 and stride
            // 4, row 2 is the 2 bytes from offset 8.
            std::memcpy(bitmap.row(y), pixels + size_t(y) * stride, rowBytes);
        }
        std::vector<uint8_t> bytes;
        status = vork::encode(bitmap, encodeOptions, &bytes);
        if (!status) return report(status);
        // Allocated with malloc to match the free in vork_free. Asking for at least 1 byte keeps a
        // null result meaning only that memory ran out.
        auto* buffer = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (buffer == nullptr) return refuse(VORK_NO_MEMORY, "no memory for the coded bytes");
        std::memcpy(buffer, bytes.data(), bytes.size());
        *out = buffer;
        *out_size = bytes.size();
        return report(status);
    } catch (...) {
        return refuse(VORK_NO_MEMORY, "no memory");
    }
}

void vork_free(void* buffer) { std::free(buffer); }

}  // extern "C"
