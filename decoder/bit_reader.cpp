#include "decoder/bit_reader.h"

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
    // Up to three bytes, so that the end marker fits below them; never past the
    // bytes the buffer holds.
    const uint8_t* p = r->inputBuffer + r->bytePos;
    const int32_t left = r->bytesValid - r->bytePos;
    uint32_t window;
    if (left >= 3) {
        window = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | 0x80u;
        r->bytePos += 3;
    } else if (left == 2) {
        window = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | 0x8000u;
        r->bytePos += 2;
    } else {
        window = uint32_t(p[0]) << 24 | 0x800000u;
        r->bytePos += 1;
    }
    r->window = window << 1;
    return int32_t(window >> 31);
}

}  // namespace vork::detail
