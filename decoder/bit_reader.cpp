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
    // A word from the current bit on is a word's bytes and one more, shifted by the
    // bits already taken from the first. Near the end of the buffer they come from a
    // copy with zeros after the last byte, so the load never reads past the buffer.
    constexpr int32_t kWordBytes = int32_t(sizeof(BitWindow));
    const uint8_t* p = r->inputBuffer + r->bytePos;
    const int32_t left = r->bytesValid - r->bytePos;
    uint8_t tail[kWordBytes + 1];
    if (left <= kWordBytes) {
        std::memset(tail, 0, sizeof tail);
        std::memcpy(tail, p, size_t(left));
        p = tail;
    }
    BitWindow word;
    std::memcpy(&word, p, sizeof word);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = sizeof word == 8 ? BitWindow(__builtin_bswap64(word)) : BitWindow(__builtin_bswap32(uint32_t(word)));
#endif
    const int32_t used = r->bitsUsed;
    word = (word << used) | BitWindow(p[kWordBytes] >> (8 - used));
    // A word less one bit, so that the end marker fits below them; never more than
    // the buffer still holds (left is at most a word's bytes then: no overflow).
    int32_t n = kWindowBits - 1;
    if (left <= kWordBytes && 8 * left - used < n) n = 8 * left - used;
    const BitWindow window = word | (BitWindow(1) << (kWindowBits - 1 - n));
    const int32_t taken = used + n;
    r->bytePos += taken >> 3;
    r->bitsUsed = taken & 7;
    r->window = window << 1;
    return int32_t(window >> (kWindowBits - 1));
}

}  // namespace vork::detail
