#ifndef KAVO_SERVICE_KAVO_FORWARDER_IMPL_H_
#define KAVO_SERVICE_KAVO_FORWARDER_IMPL_H_

#include <memory>
#include <optional>

#include "config/config.h"
#include "kavomesh.grpc.pb.h"
#include "security/authorizer.h"
#include "service/forwarder_core.h"
#include "service/watch_hub.h"
#include "session/session_manager.h"
#include "stats/stats_collector.h"
#include "stats/stats_storage.h"
#include "stats/stats_writer.h"

namespace kavo {

// The gRPC service object served by ForwarderServer. Owns the one
// SessionManager and, in statistics mode, the statistics database, its
// writer thread and the collector; starts the idle-cleanup thread. The mode is
// fixed by the constructor, which prints it.
//
// The handlers are thin: each unpacks its call, hands it to ForwarderCore
// inside an exception guard and answers status OK. They read the members
// without locking, since nothing changes them while the server serves.
// Holds a read-only reference to the Config, which must outlive it.
class KavoForwarderImpl final : public KavoForwarder::Service {
 public:
  // Every call is first put to `authorizer`, which must outlive the
  // service; by default every call is allowed.
  explicit KavoForwarderImpl(const Config& config,
                             const Authorizer& authorizer = Authorizer::open());
  // Stops the cleanup thread, then the collector, then the writer (which
  // writes what is queued), closes the database and finally drops the
  // sessions.
  ~KavoForwarderImpl() override;
  KavoForwarderImpl(const KavoForwarderImpl&) = delete;
  KavoForwarderImpl& operator=(const KavoForwarderImpl&) = delete;

  grpc::Status JoinSession(grpc::ServerContext* context,
                           const JoinSessionRequest* request,
                           JoinSessionResponse* response) override;
  grpc::Status PublishFrame(grpc::ServerContext* context,
                            const PublishFrameRequest* request,
                            PublishFrameResponse* response) override;
  grpc::Status SubscribeFrame(grpc::ServerContext* context,
                              const SubscribeFrameRequest* request,
                              SubscribeFrameResponse* response) override;
  grpc::Status RequestIFrame(grpc::ServerContext* context,
                             const RequestIFrameRequest* request,
                             RequestIFrameResponse* response) override;
  grpc::Status GetChannelInfo(grpc::ServerContext* context,
                              const GetChannelInfoRequest* request,
                              GetChannelInfoResponse* response) override;
  grpc::Status SendAck(grpc::ServerContext* context,
                       const SendAckRequest* request,
                       SendAckResponse* response) override;

  // The objects the admin service and the metrics read; they live as long
  // as this service.
  SessionManager& sessionManager() { return session_manager_; }
  WatchHub& watchHub() { return watch_hub_; }
  const TrafficCounters& traffic() const { return core_->traffic(); }

  // True when the statistics database and collector are in use.
  bool statsEnabled() const { return stats_collector_ != nullptr; }

  // What the handlers use, for the stream service that serves beside them.
  ForwarderCore& core() { return *core_; }

 private:
  // Chooses pure forwarding or statistics mode, prints it and, with a
  // database and cleanup enabled, installs the cleanup callback.
  void setUpStats();
  // Starts the idle-cleanup thread (or not) and prints its line.
  void setUpCleanup();
  // Called on the cleanup thread; queues the cleanup row.
  void recordCleanup(const SessionLifecycleStats& stats);
  // Stops the threads and releases the statistics objects in the order
  // that keeps every user stopped before what it uses goes away.
  void tearDown();

  // Declaration order is destruction order in reverse: the session manager
  // outlives the storage, the writer and the collector, which use it, and
  // the writer outlives the collector that feeds it. tearDown() makes the
  // order explicit and stops the threads before any member goes.
  const Config& config_;
  const Authorizer& authorizer_;
  SessionManager session_manager_;
  WatchHub watch_hub_;
  std::unique_ptr<StatsStorage> stats_storage_;      // statistics mode only
  std::unique_ptr<StatsWriter> stats_writer_;        // present with storage
  std::unique_ptr<StatsCollector> stats_collector_;  // present with storage
  std::optional<ForwarderCore> core_;  // built once the mode is known
};

}  // namespace kavo

#endif  // KAVO_SERVICE_KAVO_FORWARDER_IMPL_H_
