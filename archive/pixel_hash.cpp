#include "vork/archive/pixel_hash.h"

#include <openssl/evp.h>

namespace vork {

struct PixelHasher::Context {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(digest); }
};

PixelHasher::PixelHasher() : context_(std::make_unique<Context>()) {
    failed_ = context_->digest == nullptr ||
              EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr) != 1;
}

PixelHasher::~PixelHasher() = default;

void PixelHasher::addRow(const uint8_t* row, std::size_t bytes) {
    if (!failed_) failed_ = EVP_DigestUpdate(context_->digest, row, bytes) != 1;
}

std::string PixelHasher::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(context_->digest, digest, &length) != 1) return "";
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
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return 0;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
    return value;
}

}  // namespace vork
