#include "decoder/bit_reader.h"

#include "decoder/decoder.h"

namespace vork::detail {

int32_t readBitNextByte(BitReader* r) {
    if (r->bytePos < r->bytesValid - 1) {
        ++r->bytePos;
        r->bitMask = 0x80;
        return r->inputBuffer[r->bytePos] >> 7;
    }
    if (r->endOfData) return 0;

    // Refill with a request for as many bytes as the last refill brought, so the
    // bits do not depend on how the read function splits the file.
    const int32_t requested = r->bytesValid;
    r->bytePos = 0;
    int32_t got = r->io->read(r->io->context, r->fileHandle, r->inputBuffer, requested);
    if (got <= 0) {
        r->bytesValid = 0;
        r->endOfData = 1;
        r->bitMask = 0;
        return 0;
    }
    // A read function that claims more than it was asked for would move the reader
    // past the buffer; only the requested bytes can be there.
    if (got > requested) got = requested;
    r->bytesValid = got;
    r->bitMask = 0x80;
    return r->inputBuffer[0] >> 7;
}

}  // namespace vork::detail
