#ifndef KAVO_TESTS_WEBSOCKET_FAKE_OUTPUT_H_
#define KAVO_TESTS_WEBSOCKET_FAKE_OUTPUT_H_

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kavomesh_ws.pb.h"
#include "websocket/message_output.h"

namespace kavo::test {

// A connection's output that keeps what is sent, decoded, and holds each
// message's completion until the test calls `completeWrites`, as a socket
// that has not written yet would. Thread-safe.
class FakeOutput : public MessageOutput {
 public:
  void send(std::string bytes, Written written) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ws::ServerMessage message;
    message.ParseFromString(bytes);
    sent_.push_back(message);
    if (written) pending_.push_back(std::move(written));
  }
  // Completes every write waiting, also those its completions start.
  // Returns how many completed.
  int completeWrites(bool ok = true) {
    int count = 0;
    for (;;) {
      std::vector<Written> pending;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pending.swap(pending_);
      }
      if (pending.empty()) return count;
      for (Written& written : pending) written(ok);
      count += static_cast<int>(pending.size());
    }
  }
  // Takes what was sent so far.
  std::vector<ws::ServerMessage> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ws::ServerMessage> sent;
    sent.swap(sent_);
    return sent;
  }

 private:
  std::mutex mutex_;
  std::vector<ws::ServerMessage> sent_;
  std::vector<Written> pending_;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_WEBSOCKET_FAKE_OUTPUT_H_
