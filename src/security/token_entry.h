#ifndef KAVO_SECURITY_TOKEN_ENTRY_H_
#define KAVO_SECURITY_TOKEN_ENTRY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "security/token_digest.h"

namespace kavo {

// One entry of the tokens file: the digest of a token and what a call
// carrying that token may do. A value type.
struct TokenEntry {
  TokenDigest digest;
  // Session ids the token may use; nullopt: every session ("*").
  std::optional<std::set<uint32_t>> sessions;
  // Client names the token may act as; nullopt: every name ("*").
  // Compared transparently, so a name is looked up without a copy.
  std::optional<std::set<std::string, std::less<>>> clients;
  // Whether the token may use the operators' calls.
  bool admin = false;

  bool allowsSession(uint32_t session_id) const {
    return !sessions || sessions->count(session_id) != 0;
  }
  bool allowsClient(std::string_view client_name) const {
    return !clients || clients->count(client_name) != 0;
  }

  // The entry as one line of JSON, in the form of the tokens file.
  std::string toJsonLine() const;
};

}  // namespace kavo

#endif  // KAVO_SECURITY_TOKEN_ENTRY_H_
