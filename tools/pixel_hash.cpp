/*
 * Computes SHA-256 digests through OpenSSL: one over a bitmap's pixels as lower-case hex, one over
 * a name cut down to a number.
 */
#include "tools/pixel_hash.h"

#include <openssl/evp.h>

#include <memory>

namespace tool {

namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// Feeds the rows in bitmap order; width and height are not part of the digest. An empty string
// means a digest step failed.
std::string pixelHash(const vork::Bitmap& bitmap) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return "";
    // Bytes that hold pixels, rounded up: a width of 10 gives 2. Padding after them stays out of
    // the hash.
    const std::size_t tight = (std::size_t(bitmap.width) + 7) / 8;
    for (uint32_t y = 0; y < bitmap.height; ++y) {
        if (EVP_DigestUpdate(context.get(), bitmap.row(y), tight) != 1) return "";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

uint64_t stableNameHash(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return 0;
    uint64_t value = 0;
    // The first byte ends up highest, so the value does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
    return value;
}

}  // namespace tool
