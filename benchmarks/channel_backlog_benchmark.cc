// Cost of one dequeue by a subscriber that keeps up, while another
// subscriber that never polls leaves a backlog of frames in the shared
// queue. The dequeue should cost the same at any backlog: the frames the
// polling subscriber has already taken are not walked again.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "session/channel.h"

namespace kavo {
namespace {

void BM_DequeueWithBacklog(benchmark::State& state) {
  const int backlog = static_cast<int>(state.range(0));
  Channel channel(1, CHANNEL_TYPE_GENERIC, DATA_TYPE_CUSTOM,
                  Channel::kDefaultCapacity);
  channel.addPublisher("publisher");
  channel.addSubscriber("poller");
  channel.addSubscriber("idle");
  const std::string payload(64, 'x');
  for (int i = 0; i < backlog; ++i) channel.enqueue("publisher", payload);
  channel.dequeue("poller", 0);

  int64_t delivered = 0;
  for (auto _ : state) {
    // One new frame for the poller; the idle subscriber then takes its
    // oldest frame so that the backlog stays where it is.
    channel.enqueue("publisher", payload);
    const auto start = std::chrono::steady_clock::now();
    auto frames = channel.dequeue("poller", 0);
    const auto stop = std::chrono::steady_clock::now();
    delivered += static_cast<int64_t>(frames.size());
    benchmark::DoNotOptimize(frames);
    channel.dequeue("idle", 1);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  if (delivered != state.iterations()) state.SkipWithError("lost frames");
  state.counters["backlog"] = static_cast<double>(channel.queueSize());
}

BENCHMARK(BM_DequeueWithBacklog)->Arg(10)->Arg(9000)->UseManualTime();

}  // namespace
}  // namespace kavo

BENCHMARK_MAIN();
