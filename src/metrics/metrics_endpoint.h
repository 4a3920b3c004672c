#ifndef KAVO_METRICS_METRICS_ENDPOINT_H_
#define KAVO_METRICS_METRICS_ENDPOINT_H_

#include <memory>
#include <string>
#include <thread>

#include "common/periodic_task.h"
#include "metrics/server_metrics.h"

namespace httplib {
class Server;
class Request;
}  // namespace httplib

namespace kavo {

// The HTTP port for operators: the Prometheus page at /metrics, the status
// page at / and its data at /api/status. With a token set, every request
// must carry it ("Authorization: Bearer <token>" or "?token=<token>").
// Serves on its own threads from `start` to `stop`, and samples the
// channel rates once a second meanwhile. Owned by the server; `metrics`
// must outlive it.
class MetricsEndpoint {
 public:
  MetricsEndpoint(ServerMetrics& metrics, std::string token);
  ~MetricsEndpoint();  // stops
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Binds host:port and starts serving. False when the port cannot be
  // bound (nothing is left running then).
  bool start(const std::string& host, int port);
  // Stops serving and sampling and joins the threads; idempotent.
  void stop();

 private:
  bool authorized(const httplib::Request& request) const;
  void addRoutes();

  ServerMetrics& metrics_;
  const std::string token_;
  std::unique_ptr<httplib::Server> http_;
  // The listening thread; joined by stop before http_ goes.
  std::thread listener_;
  PeriodicTask sampler_;
};

}  // namespace kavo

#endif  // KAVO_METRICS_METRICS_ENDPOINT_H_
