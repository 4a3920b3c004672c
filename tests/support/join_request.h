#ifndef KAVO_TESTS_SUPPORT_JOIN_REQUEST_H_
#define KAVO_TESTS_SUPPORT_JOIN_REQUEST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kavomesh.pb.h"

namespace kavo::test {

// A join request for `client_name` in `session_id` that publishes on the
// channels `publish` and reads the channels `subscribe`, in that order. Each
// channel is declared as a position channel (CHANNEL_TYPE_POS,
// DATA_TYPE_POSITION); every negotiated setting is left at 0, the value
// that proposes nothing. Tests change what they need on the result.
JoinSessionRequest joinRequest(uint32_t session_id,
                               const std::string& client_name,
                               const std::vector<uint32_t>& publish = {},
                               const std::vector<uint32_t>& subscribe = {});

}  // namespace kavo::test

#endif  // KAVO_TESTS_SUPPORT_JOIN_REQUEST_H_
