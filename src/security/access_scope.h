#ifndef KAVO_SECURITY_ACCESS_SCOPE_H_
#define KAVO_SECURITY_ACCESS_SCOPE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavo {

// What one call touches, for the authorizer: the call's name (for the
// refusal line), the session and the client name it names, and whether it
// is one of the operators' calls. Views the call's request, which must
// outlive it: building one copies nothing, as it is made for every call.
struct AccessScope {
  const char* call = "";
  // The session the call names; nullopt for a call over every session.
  std::optional<uint32_t> session_id;
  // The client name the call acts as; nullopt when it names none.
  std::optional<std::string_view> client_name;
  bool admin = false;

  // A call for one session that names no client.
  static AccessScope session(const char* call, uint32_t session_id) {
    return AccessScope{call, session_id, std::nullopt, false};
  }
  // A call acting as `client_name` in one session.
  static AccessScope client(const char* call, uint32_t session_id,
                            std::string_view client_name) {
    return AccessScope{call, session_id, client_name, false};
  }
  // An operators' call; no session stands for every session.
  static AccessScope operators(
      const char* call, std::optional<uint32_t> session_id,
      std::optional<std::string_view> client_name = {}) {
    return AccessScope{call, session_id, client_name, true};
  }
};

}  // namespace kavo

#endif  // KAVO_SECURITY_ACCESS_SCOPE_H_
