#ifndef KAVO_BENCH_POLL_COST_PROBE_H_
#define KAVO_BENCH_POLL_COST_PROBE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/connection_security.h"

namespace kavo {

struct PollCostSpec {
  std::string target = "127.0.0.1:50351";
  ConnectionSecurity security;  // TLS and token; plain by default
  // Backlog k is measured in session first_session_id + k.
  uint32_t first_session_id = 1;
  std::string name_prefix = "probe";
  std::vector<uint32_t> backlogs = {10, 9000};
  int iterations = 2000;  // measured polls per backlog
  std::chrono::milliseconds call_timeout{5000};
};

// The cost of one poll at one backlog. Times are of the whole call as the
// client sees it, in microseconds.
struct PollCost {
  uint32_t backlog = 0;
  double mean_us = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Measures how the cost of a subscriber's poll depends on frames that
// another, slower subscriber has left in the channel. For each backlog N a
// session holds a publisher and subscribers "fast" and "slow"; N frames are
// published and taken by fast, so they wait only for slow. Each iteration
// publishes one frame, times fast's poll (which returns that frame) and
// lets slow take one frame, so the backlog stays N. Iterations alternate
// between the backlogs, so that noise on a shared machine hits them alike.
// Not thread-safe.
class PollCostProbe {
 public:
  explicit PollCostProbe(PollCostSpec spec) : spec_(std::move(spec)) {}

  // Fills one PollCost per backlog, in the spec's order. False with `error`
  // set when a call fails.
  bool run(std::vector<PollCost>* costs, std::string* error);

 private:
  PollCostSpec spec_;
};

}  // namespace kavo

#endif  // KAVO_BENCH_POLL_COST_PROBE_H_
