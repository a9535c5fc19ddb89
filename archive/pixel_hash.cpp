#include "vork/archive/pixel_hash.h"

// SHA-256's own functions, not the EVP interface: with OpenSSL linked in from its
// static archive (the tool), EVP (and the one-shot SHA256(), built on it) pulls in
// every provider and algorithm table: ~16,600 pointers the loader relocates at
// every start, 220,000 instructions of each run.
// They are deprecated only in favour of EVP, and compute the same digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace vork {

struct PixelHasher::Context {
    SHA256_CTX digest;
};

PixelHasher::PixelHasher() : context_(std::make_unique<Context>()) {
    failed_ = SHA256_Init(&context_->digest) != 1;
}

PixelHasher::~PixelHasher() = default;

void PixelHasher::addRow(const uint8_t* row, std::size_t bytes) {
    if (!failed_) failed_ = SHA256_Update(&context_->digest, row, bytes) != 1;
}

std::string PixelHasher::finish() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = SHA256_DIGEST_LENGTH;
    if (failed_ || SHA256_Final(digest, &context_->digest) != 1) return "";
    failed_ = true;  // a digest is final once
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

std::string pixelHash(const vork::Bitmap& bitmap) {
    PixelHasher hasher;
    const std::size_t tight = (std::size_t(bitmap.width) + 7) / 8;
    if (bitmap.stride == tight && bitmap.height > 0) {
        // Rows back to back: the same bytes in one update, not one a row (a row
        // is rarely whole 64-byte blocks, and each update copies its tail aside).
        hasher.addRow(bitmap.row(0), tight * bitmap.height);
    } else {
        for (uint32_t y = 0; y < bitmap.height; ++y) hasher.addRow(bitmap.row(y), tight);
    }
    return hasher.finish();
}

uint64_t stableNameHash(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX context;
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, text.data(), text.size()) != 1 ||
        SHA256_Final(digest, &context) != 1) {
        return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
    return value;
}

}  // namespace vork
