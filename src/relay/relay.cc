#include "relay/relay.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "common/console.h"

namespace kavo {
namespace {

constexpr int32_t kMinIdleTimeoutSeconds = 10;
constexpr int64_t kMicrosPerSecond = 1000000;
// A shorter check interval would only keep a core busy.
constexpr int64_t kMinCleanupIntervalUs = kMicrosPerSecond;
constexpr int64_t kMemoryTrimIntervalUs = 2 * kMicrosPerSecond;

}  // namespace

SessionLimits Relay::sessionLimits(const Config& config) {
  const LimitsSettings& limits = config.limits;
  SessionLimits result;
  result.max_sessions = static_cast<size_t>(limits.max_sessions);
  result.max_channels_per_session =
      static_cast<size_t>(config.channel.max_channels_per_session);
  result.max_client_name_bytes =
      static_cast<size_t>(limits.max_client_name_bytes);
  result.max_total_queue_bytes =
      static_cast<uint64_t>(limits.max_total_queue_bytes);
  result.max_queue_bytes_per_session =
      static_cast<uint64_t>(limits.queueBytesPerSession());
  result.max_clients_per_session =
      static_cast<size_t>(limits.max_clients_per_session);
  result.channel.max_queue_bytes =
      static_cast<uint64_t>(limits.max_queue_bytes_per_channel);
  result.channel.max_response_bytes =
      static_cast<uint64_t>(limits.responseBytes());
  return result;
}

WatchLimits Relay::watchLimits(const Config& config,
                               std::shared_ptr<QueueByteAccount> account) {
  const LimitsSettings& limits = config.limits;
  WatchLimits result;
  result.max_tap_bytes = static_cast<uint64_t>(limits.max_tap_queue_bytes);
  result.max_per_session = static_cast<size_t>(limits.max_taps_per_session);
  result.max_total = static_cast<size_t>(limits.max_taps);
  result.account = std::move(account);
  return result;
}

Relay::Relay(const Config& config)
    : config_(config),
      session_manager_(sessionLimits(config), wallClockMicros),
      watch_hub_(watchLimits(config, session_manager_.queueAccount())) {
  try {
    setUpStats();
    core_.emplace(session_manager_, stats_collector_.get(), &watch_hub_);
    admin_.emplace(session_manager_, watch_hub_, streams_,
                   std::chrono::milliseconds(200),
                   static_cast<uint32_t>(std::clamp<int64_t>(
                       config.limits.list_sessions_page_size, 1, UINT32_MAX)));
    setUpCleanup();
    memory_trim_.start(kMemoryTrimIntervalUs, [] { malloc_trim(0); });
  } catch (...) {
    // The destructor will not run: stop what was started, in stop order.
    tearDown();
    throw;
  }
}

Relay::~Relay() { tearDown(); }

void Relay::setUpStats() {
  if (!config_.stats.enable_stats) {
    Console::out("⚡ Pure forward mode (no stats recording)");
    return;
  }
  Console::out("📊 Stats recording enabled");
  stats_storage_ = std::make_unique<StatsStorage>(config_);
  if (!stats_storage_->initialize()) {
    Console::warnErr("⚠️  Failed to initialize stats storage");
    stats_storage_.reset();
    return;
  }
  stats_writer_ = std::make_unique<StatsWriter>(*stats_storage_);
  stats_writer_->start();
  stats_collector_ = std::make_unique<StatsCollector>(
      session_manager_, stats_writer_.get(), config_.stats);
  stats_collector_->start();
}

void Relay::setUpCleanup() {
  const SessionSettings& session = config_.session;
  if (!session.enable_session_cleanup) {
    Console::out("⏸️  Session cleanup disabled");
    return;
  }
  // Installed before the cleanup thread starts: a removed session's taps
  // end, and in statistics mode its record is written.
  session_manager_.setCleanupCallback(
      [this](const SessionLifecycleStats& stats) {
        watch_hub_.sessionRemoved(stats.session_id);
        recordCleanup(stats);
      });
  const int32_t idle_seconds =
      std::max(session.idle_timeout_seconds, kMinIdleTimeoutSeconds);
  // The interval is printed as configured but never waits less than 1 s.
  session_manager_.startCleanupThread(
      int64_t{idle_seconds} * kMicrosPerSecond,
      std::max(
          int64_t{session.cleanup_check_interval_seconds} * kMicrosPerSecond,
          kMinCleanupIntervalUs));
  Console::out("🧹 Session cleanup enabled (idle timeout: " +
               std::to_string(idle_seconds) + "s, check interval: " +
               std::to_string(session.cleanup_check_interval_seconds) + "s)");
}

void Relay::recordCleanup(const SessionLifecycleStats& stats) {
  // Only queues the row (the writer prints the cleanup line once it is
  // committed), and never lets an exception escape into the cleanup thread.
  if (stats_writer_ == nullptr) return;
  try {
    stats_writer_->enqueue(stats);
  } catch (const std::exception&) {
    // A lost cleanup row costs nothing else.
  }
}

void Relay::tearDown() {
  memory_trim_.stop();
  session_manager_.stopCleanupThread();
  session_manager_.setCleanupCallback(nullptr);
  stats_collector_.reset();  // stops and joins the collector thread
  stats_writer_.reset();     // writes what is queued, joins its thread
  stats_storage_.reset();    // closes the database
  admin_.reset();
  core_.reset();
}

}  // namespace kavo
