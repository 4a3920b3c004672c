#ifndef KAVO_TOOLS_CLI_SUBSCRIBE_COMMAND_H_
#define KAVO_TOOLS_CLI_SUBSCRIBE_COMMAND_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/cli_settings.h"
#include "client/kavo_client.h"

namespace kavo {

// kavomesh-cli subscribe, streamed: joins as subscriber of one or more
// channels, opens one pushed subscription per channel and prints every
// frame as one JSON line (with --verbose wrapped with its channel) until
// interrupted, --count frames or --duration seconds.
//
// When the server goes away (the streams end as UNAVAILABLE) it tries again
// with a growing wait, on a fresh connection, joining again before it opens
// the subscriptions anew; each step is reported on standard error so that
// standard output keeps only frames. --no-reconnect ends with status 1
// instead. Not thread-safe; the subscriptions' threads only print, count
// and acknowledge.
class SubscribeCommand {
 public:
  SubscribeCommand(const CliSettings& settings, CliCommands& commands);
  // The process exit status.
  int run();

 private:
  // How one round of subscriptions ended.
  enum class RoundEnd { kFinished, kLost, kFailed };

  // Joins (or attaches) `client` as subscriber of every channel; after the
  // first join, with the parameters the session settled on then, so that a
  // subscriber that reaches a restarted server first recreates the session
  // as its publishers knew it.
  ClientStatus enter(KavoClient& client);
  // Opens the subscriptions and waits until they end or the command is
  // done; on kLost `lost` says why, on kFailed the failure is reported.
  RoundEnd subscribeRound(KavoClient& client, ClientStatus* lost);
  // Prints (and acknowledges) the frames of one pushed message.
  void deliver(KavoClient& client, uint32_t channel_id,
               const SubscribeFrameResponse& message);
  uint32_t streamMaxCount() const;
  // Sleeps `wait` before the next attempt; false when the command should
  // end instead (interrupted, or --duration runs out first).
  bool waitBeforeRetry(std::chrono::milliseconds wait) const;
  std::string channelsText() const;

  const CliSettings& settings_;
  CliCommands& commands_;
  std::vector<uint32_t> channels_;
  // The first join's request with the session's parameters.
  std::optional<JoinParams> negotiated_;
  // When run() began: --duration counts from here, across reconnects.
  std::chrono::steady_clock::time_point start_;

  // Shared with the subscriptions' threads.
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> printed_{0};
  // The first failed acknowledgement; written once, before done_ is set.
  std::atomic<bool> ack_failed_{false};
  ClientStatus ack_failure_;
  uint64_t failed_ack_ = 0;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_SUBSCRIBE_COMMAND_H_
