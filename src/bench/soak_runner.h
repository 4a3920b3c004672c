#ifndef KAVO_BENCH_SOAK_RUNNER_H_
#define KAVO_BENCH_SOAK_RUNNER_H_

#include <cstdint>
#include <functional>
#include <string>

namespace kavo {

// A long run against one server: P publishers and S subscribers share C
// channels of one session until a given number of frames has been
// published, while churn clients keep joining over new connections,
// cancelling calls by short deadlines and dropping their connections.
//
// Each channel has one publisher (channel c belongs to publisher c mod P);
// every subscriber reads every channel and keeps reading, so each frame
// should reach each subscriber exactly once. Publishers hold back while a
// channel's slowest subscriber is more than `max_backlog` frames behind, so
// the queues stay below their capacity and no frame may be dropped. The
// churn clients use channels of their own and are not measured.
//
// Not thread-safe; run() blocks until the run is over.
class SoakRunner {
 public:
  struct Options {
    std::string target;  // "host:port"
    uint32_t session_id = 9000;
    int publishers = 4;
    int subscribers = 4;
    int channels = 8;
    uint64_t frames = 1000000;  // over all channels
    int churn_clients = 2;
    int payload_bytes = 64;
    uint64_t max_backlog = 2000;
  };

  struct Result {
    uint64_t published = 0;        // confirmed by the server
    uint64_t delivered = 0;        // frames received, over all subscribers
    uint64_t expected = 0;         // published × subscribers
    uint64_t lost = 0;             // confirmed frames a subscriber never got
    uint64_t duplicated = 0;       // frames a subscriber got more than once
    uint64_t failed_calls = 0;     // measured calls that did not succeed
    uint64_t churn_joins = 0;      // reconnections of churn clients
    uint64_t churn_cancelled = 0;  // churn calls ended by their deadline
    double seconds = 0;
  };

  explicit SoakRunner(Options options);

  // Runs the soak. `progress` is called from the publishing side with the
  // fraction of frames published so far: once at 0, once when half are
  // published and once at 1 (after the subscribers have finished).
  Result run(const std::function<void(double)>& progress);

 private:
  Options options_;
};

}  // namespace kavo

#endif  // KAVO_BENCH_SOAK_RUNNER_H_
