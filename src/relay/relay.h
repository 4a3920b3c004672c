#ifndef KAVO_RELAY_RELAY_H_
#define KAVO_RELAY_RELAY_H_

#include <memory>
#include <optional>

#include "common/periodic_task.h"
#include "config/config.h"
#include "relay/admin_core.h"
#include "relay/forwarder_core.h"
#include "relay/stream_registry.h"
#include "relay/traffic_counters.h"
#include "relay/watch_hub.h"
#include "session/session_manager.h"
#include "stats/stats_collector.h"
#include "stats/stats_storage.h"
#include "stats/stats_writer.h"

namespace kavo {

// The relay engine, without any transport: the one SessionManager, the
// forwarding and admin cores over it, the open push subscriptions, the
// session taps and, in statistics mode, the database with its writer and
// collector threads, plus the idle-cleanup thread.
//
// Built from the Config, which must outlive it; the constructor prints the
// mode lines and starts the threads, the destructor stops them. Transports
// (the gRPC services, the WebSocket server) borrow it by reference and must
// be destroyed before it. Thread-safe after construction.
//
// Start order: sessions, statistics (storage, writer, collector), the cores,
// the cleanup thread. Stop order is the reverse for the threads: the
// cleanup thread first (it reports into the statistics), then the collector,
// then the writer (which writes what is queued), the database, and last the
// sessions.
class Relay {
 public:
  explicit Relay(const Config& config);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const Config& config() const { return config_; }
  SessionManager& sessions() { return session_manager_; }
  ForwarderCore& core() { return *core_; }
  AdminCore& admin() { return *admin_; }
  WatchHub& watchHub() { return watch_hub_; }
  StreamRegistry& streams() { return streams_; }
  const TrafficCounters& traffic() const { return core_->traffic(); }
  // True when the statistics database and collector are in use.
  bool statsEnabled() const { return stats_collector_ != nullptr; }

  // The session and tap limits that the settings translate to.
  static SessionLimits sessionLimits(const Config& config);
  static WatchLimits watchLimits(const Config& config,
                                 std::shared_ptr<QueueByteAccount> account);

 private:
  // Chooses pure forwarding or statistics mode, prints it and, with a
  // database and cleanup enabled, installs the cleanup callback.
  void setUpStats();
  // Starts the idle-cleanup thread (or not) and prints its line.
  void setUpCleanup();
  // Called on the cleanup thread; queues the cleanup row.
  void recordCleanup(const SessionLifecycleStats& stats);
  // Stops the threads and releases the statistics objects in stop order.
  void tearDown();

  // Declaration order is construction order: the session manager outlives
  // everything that uses it, the writer outlives the collector that feeds
  // it. tearDown() makes the stop order explicit before any member goes.
  const Config& config_;
  SessionManager session_manager_;
  WatchHub watch_hub_;
  StreamRegistry streams_;
  std::unique_ptr<StatsStorage> stats_storage_;      // statistics mode only
  std::unique_ptr<StatsWriter> stats_writer_;        // present with storage
  std::unique_ptr<StatsCollector> stats_collector_;  // present with storage
  std::optional<ForwarderCore> core_;  // built once the mode is known
  std::optional<AdminCore> admin_;
  // Gives the memory that large requests took back to the system: the
  // allocator keeps freed memory for reuse otherwise, and one request of
  // many small messages can take hundreds of MiB while it is parsed.
  PeriodicTask memory_trim_;
};

}  // namespace kavo

#endif  // KAVO_RELAY_RELAY_H_
