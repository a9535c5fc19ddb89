#include "decoder/bit_reader.h"

#include <cstring>

#include "decoder/decoder.h"

namespace vork::detail {

int32_t readBitLoadWindow(BitReader* r) {
    if (r->bytePos >= r->bytesValid) {
        r->window = 0;
        if (r->endOfData) return 0;
        // Refill with a request for as many bytes as the last refill brought, so the
        // bits do not depend on how the read function splits the file.
        const int32_t requested = r->bytesValid;
        r->bytePos = 0;
        int32_t got = r->io->read(r->io->context, r->fileHandle, r->inputBuffer, requested);
        if (got <= 0) {
            r->bytesValid = 0;
            r->endOfData = 1;
            return 0;
        }
        // A read function that claims more than it was asked for would move the reader
        // past the buffer; only the requested bytes can be there.
        if (got > requested) got = requested;
        r->bytesValid = got;
    }
    // Up to a word less one byte, so that the end marker fits below them; never past
    // the bytes the buffer holds.
    constexpr int32_t kMostBytes = int32_t(sizeof(BitWindow)) - 1;
    const uint8_t* p = r->inputBuffer + r->bytePos;
    const int32_t left = r->bytesValid - r->bytePos;
    BitWindow window;
    if (left > kMostBytes) {  // a whole word readable: one load, its last byte left for later
        std::memcpy(&window, p, sizeof window);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        window = sizeof window == 8 ? BitWindow(__builtin_bswap64(window)) : BitWindow(__builtin_bswap32(uint32_t(window)));
#endif
        window = (window & ~BitWindow(0xFF)) | 0x80;
        r->bytePos += kMostBytes;
    } else {
        window = BitWindow(0x80) << (kWindowBits - 8 - 8 * left);
        for (int32_t i = 0; i < left; ++i) window |= BitWindow(p[i]) << (kWindowBits - 8 - 8 * i);
        r->bytePos += left;
    }
    r->window = window << 1;
    return int32_t(window >> (kWindowBits - 1));
}

}  // namespace vork::detail
