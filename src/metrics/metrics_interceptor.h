#ifndef KAVO_METRICS_METRICS_INTERCEPTOR_H_
#define KAVO_METRICS_METRICS_INTERCEPTOR_H_

#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <string>

#include "metrics/call_metrics.h"

namespace kavo {

// Observes one server call: counts it open while it streams, and records
// its method, status code and duration when the status is sent. Changes
// nothing in the call. Created by MetricsInterceptorFactory, one per call,
// and destroyed by the gRPC library when the call ends.
class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  MetricsInterceptor(CallMetrics& metrics, std::string method, bool streaming);
  ~MetricsInterceptor() override;

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override;

 private:
  CallMetrics& metrics_;
  const std::string method_;
  const bool streaming_;
  const std::chrono::steady_clock::time_point started_;
};

// Makes a MetricsInterceptor for every call of the server it is installed
// on. `metrics` must outlive the server.
class MetricsInterceptorFactory
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(CallMetrics& metrics);

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;

 private:
  CallMetrics& metrics_;
};

// The upper-case name of a gRPC status code ("NOT_FOUND").
const char* statusCodeName(grpc::StatusCode code);

}  // namespace kavo

#endif  // KAVO_METRICS_METRICS_INTERCEPTOR_H_
