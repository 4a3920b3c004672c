/*
 * Draws 32 random bytes and writes them as base64 text, six bits per character.
 */
#include "security/access_token.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace kavo {

std::string newAccessToken() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("random generator failed");
  }
  std::string token;
  uint32_t bits = 0;
  int held = 0;
  for (uint8_t byte : bytes) {
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      token.push_back(kAlphabet[(bits >> held) & 0x3f]);
    }
  }
  // 42 characters take 252 of the 256 bits; the last 4 are shifted left by 2 to fill the 43rd
  // character.
  if (held > 0) token.push_back(kAlphabet[(bits << (6 - held)) & 0x3f]);
  return token;
}

}  // namespace kavo
