#ifndef KAVO_TESTS_SESSION_SESSION_TEST_UTIL_H_
#define KAVO_TESTS_SESSION_SESSION_TEST_UTIL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kavomesh.pb.h"
#include "session/channel.h"

namespace kavo::test {

// A join request naming the channels the client publishes and reads.
inline JoinSessionRequest makeJoin(uint32_t session_id,
                                   const std::string& client_name,
                                   const std::vector<uint32_t>& publish = {},
                                   const std::vector<uint32_t>& subscribe = {}) {
  JoinSessionRequest request;
  request.set_session_id(session_id);
  request.set_client_name(client_name);
  for (uint32_t id : publish) {
    ChannelConfig* config = request.add_publish_channels();
    config->set_channel_id(id);
    config->set_channel_type(CHANNEL_TYPE_POS);
    config->set_data_type(DATA_TYPE_POSITION);
  }
  for (uint32_t id : subscribe) {
    ChannelConfig* config = request.add_subscribe_channels();
    config->set_channel_id(id);
    config->set_channel_type(CHANNEL_TYPE_POS);
    config->set_data_type(DATA_TYPE_POSITION);
  }
  return request;
}

// The payloads of dequeued frames, oldest first.
inline std::vector<std::string> payloads(
    const std::vector<QueuedFrame>& frames) {
  std::vector<std::string> result;
  for (const QueuedFrame& frame : frames) result.push_back(*frame.payload);
  return result;
}

// A settable wall clock in microseconds, safe to read from any thread.
class FakeClock {
 public:
  explicit FakeClock(int64_t start_us) : now_us_(start_us) {}
  int64_t now() const { return now_us_.load(); }
  void set(int64_t now_us) { now_us_.store(now_us); }
  void advance(int64_t delta_us) { now_us_.fetch_add(delta_us); }

 private:
  std::atomic<int64_t> now_us_;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_SESSION_SESSION_TEST_UTIL_H_
