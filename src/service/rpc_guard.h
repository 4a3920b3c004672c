#ifndef KAVO_SERVICE_RPC_GUARD_H_
#define KAVO_SERVICE_RPC_GUARD_H_

#include <exception>
#include <string>

namespace kavo {

// Runs `body`, which fills `response`, and turns any exception derived from
// std::exception into an application failure: success false and error
// "Exception: " followed by the exception's message. Fields that `body` set
// before it threw are left as they are. Exceptions of other types propagate
// to the caller (the gRPC library answers those with status UNKNOWN).
template <typename Response, typename Body>
void runGuarded(Response* response, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    response->set_success(false);
    response->set_error(std::string("Exception: ") + e.what());
  }
}

}  // namespace kavo

#endif  // KAVO_SERVICE_RPC_GUARD_H_
