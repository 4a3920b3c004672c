#ifndef KAVO_SECURITY_TOKEN_DIGEST_H_
#define KAVO_SECURITY_TOKEN_DIGEST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo {

// The SHA-256 of a token: what the tokens file and the server keep in place
// of the token itself. A value type; thread-compatible.
class TokenDigest {
 public:
  static constexpr size_t kSize = 32;

  // The digest of `token`.
  static TokenDigest of(std::string_view token);
  // Parses 64 hex digits (either case); nullopt for anything else.
  static std::optional<TokenDigest> fromHex(std::string_view hex);

  // 64 lower-case hex digits.
  std::string hex() const;
  // Compares in time independent of where the digests differ.
  bool sameAs(const TokenDigest& other) const;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace kavo

#endif  // KAVO_SECURITY_TOKEN_DIGEST_H_
