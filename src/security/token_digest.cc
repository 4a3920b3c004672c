/*
 * Hashes a token with SHA-256 and converts the digest to and from hex text. The tokens file
 * supplies digests through fromHex(), a call's token goes through of(), and sameAs() compares the
 * two.
 */
#include "security/token_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kavo {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TokenDigest TokenDigest::of(std::string_view token) {
  TokenDigest digest;
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest.bytes_.data(), &length,
                 EVP_sha256(), nullptr) != 1 ||
      length != kSize) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

std::optional<TokenDigest> TokenDigest::fromHex(std::string_view hex) {
  // Checking the length first keeps the index 2 * i + 1 below 64 in the loop.
  if (hex.size() != 2 * kSize) return std::nullopt;
  TokenDigest digest;
  for (size_t i = 0; i < kSize; ++i) {
    const int high = hexValue(hex[2 * i]);
    const int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63, which hex() splits back into
    // 3 and 15.
    digest.bytes_[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return digest;
}

std::string TokenDigest::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * kSize);
  for (uint8_t byte : bytes_) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

bool TokenDigest::sameAs(const TokenDigest& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

}  // namespace kavo
