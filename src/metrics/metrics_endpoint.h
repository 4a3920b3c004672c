#ifndef KAVO_METRICS_METRICS_ENDPOINT_H_
#define KAVO_METRICS_METRICS_ENDPOINT_H_

#include <memory>
#include <string>

#include "common/periodic_task.h"
#include "metrics/operator_http_server.h"
#include "metrics/server_metrics.h"

namespace kavo {

// The HTTP port for operators: the Prometheus page at /metrics, the status
// page at / and its data at /api/status. With a token set, every request
// must carry it ("Authorization: Bearer <token>" or "?token=<token>"); it
// is checked from the request head before any answer is built. Served by
// an OperatorHttpServer (bounded connections and time-outs, see there)
// from `start` to `stop`, and the channel rates sampled once a second
// meanwhile. Owned by the server; `metrics` must outlive it.
class MetricsEndpoint {
 public:
  MetricsEndpoint(ServerMetrics& metrics, std::string token,
                  OperatorHttpServer::Options options = {});
  ~MetricsEndpoint();  // stops
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Binds host:port and starts serving. False when the port cannot be
  // bound (nothing is left running then).
  bool start(const std::string& host, int port);
  // Stops serving and sampling and joins the threads; idempotent.
  void stop();

 private:
  bool authorized(const HttpRequestHead& request) const;
  HttpResponse answer(const HttpRequestHead& request);

  ServerMetrics& metrics_;
  const std::string token_;
  OperatorHttpServer http_;
  PeriodicTask sampler_;
};

}  // namespace kavo

#endif  // KAVO_METRICS_METRICS_ENDPOINT_H_
