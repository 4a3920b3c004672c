#ifndef KAVO_SERVER_FORWARDER_SERVER_H_
#define KAVO_SERVER_FORWARDER_SERVER_H_

#include <grpcpp/server.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "metrics/call_metrics.h"
#include "metrics/metrics_endpoint.h"
#include "metrics/server_metrics.h"
#include "relay/relay.h"
#include "security/authorizer.h"
#include "security/token_store.h"
#include "server/accept_watchdog.h"
#include "service/health_service.h"
#include "service/kavo_admin_impl.h"
#include "service/kavo_forwarder_impl.h"
#include "service/kavo_stream_service.h"
#include "websocket/websocket_server.h"

namespace kavo {

// Owns the configuration, the services and the gRPC server that serves them
// on one address. Used from the main thread: `run` blocks until the server
// shuts down (its accept watch may shut it down from its own thread). The
// destructor tears everything down in a fixed order: the gRPC server shut
// down and released, the metrics port, the stream service's queue drained,
// then the services, and last the configuration they referred to.
class ForwarderServer {
 public:
  // `address` is host:port; `config` must not be null.
  ForwarderServer(std::string address, std::unique_ptr<Config> config);
  ~ForwarderServer();
  ForwarderServer(const ForwarderServer&) = delete;
  ForwarderServer& operator=(const ForwarderServer&) = delete;

  // Builds the service and the gRPC server, starts it and blocks until the
  // server has shut down; then returns true. A failed start, or a standard
  // exception while building, is printed to standard error and makes it
  // return false at once. Returns false as well after the server shut
  // itself down because it could no longer accept connections (see
  // AcceptWatchdog), so that the process exits non-zero and is restarted.
  bool run();

  // Prints the shutdown line, ends the open streams with UNAVAILABLE, shuts
  // the gRPC server down (waiting for unary calls in progress; a stream
  // whose client does not read is cancelled after a short grace) and
  // releases it.
  // Requires: the server was started; not called from two threads at once.
  void stop();

 private:
  // The first half of `stop`, done once whichever thread asks first: the
  // shutdown line, the streams ended, the gRPC server shut down (which
  // makes its Wait return).
  void shutDownServing();
  // Starts the thread that shuts the server down when the gRPC library
  // reports that it stopped accepting; stopAcceptWatch ends and joins it.
  void startAcceptWatch();
  void stopAcceptWatch();

  // Builds and starts the server; prints the started lines and waits.
  // Returns false when the server could not be started.
  bool buildAndServe();
  // With a tokens file: loads it, starts its reloading and makes the
  // authorizer require tokens. Prints the TLS and token lines.
  void startTokens();
  // Starts the metrics port when configured. False, after printing why,
  // when it cannot be bound.
  bool startMetrics();
  // Reports the server and each service it serves as SERVING to the health
  // service. Called before the server starts, so no check sees it unset.
  void markServing();
  // Full names of the services registered on the server.
  std::vector<std::string> servedServiceNames() const;

  const std::string address_;
  // Outlives service_, which holds a reference to it.
  const std::unique_ptr<Config> config_;
  // Fed by the interceptors of grpc_server_'s calls: outlives the server.
  CallMetrics call_metrics_;
  // Asked by every handler of the services below, which outlive neither.
  // Without a tokens file the store is absent and everything is allowed.
  std::unique_ptr<TokenStore> token_store_;
  Authorizer authorizer_;
  // The relay engine: built before every transport over it, released
  // after all of them.
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<KavoForwarderImpl> service_;
  std::unique_ptr<KavoAdminImpl> admin_service_;
  // Its Watch calls are served by stream_service_: released after it.
  std::unique_ptr<HealthService> health_service_;
  // Stopped and destroyed before the relay goes.
  std::unique_ptr<KavoStreamService> stream_service_;
  // The relay over WebSocket, when its port is set: stopped with the gRPC
  // streams and released before the relay it borrows.
  std::unique_ptr<WebSocketServer> websocket_server_;
  // Destroyed before stream_service_, whose completion queue must outlive
  // the server.
  std::unique_ptr<grpc::Server> grpc_server_;
  // The metrics port (when configured) reads the relay: stopped and
  // released first.
  std::unique_ptr<ServerMetrics> server_metrics_;
  std::unique_ptr<MetricsEndpoint> metrics_endpoint_;
  std::shared_ptr<AcceptWatchdog> accept_watchdog_;
  // Waits on accept_watchdog_; joined before grpc_server_ is released.
  std::thread accept_watch_thread_;
  // Set by accept_watch_thread_ before it shuts the server down; read by
  // the main thread after the server's Wait returned.
  std::atomic<bool> stopped_accepting_{false};
  std::once_flag shutdown_once_;
};

}  // namespace kavo

#endif  // KAVO_SERVER_FORWARDER_SERVER_H_
