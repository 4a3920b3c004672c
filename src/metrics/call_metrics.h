#ifndef KAVO_METRICS_CALL_METRICS_H_
#define KAVO_METRICS_CALL_METRICS_H_

#include <absl/base/thread_annotations.h>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "metrics/prometheus_writer.h"

namespace kavo {

// Counts of the gRPC calls the server has answered, by method and status
// code, their durations as histograms by method, and the streaming calls
// open right now. Fed by MetricsInterceptor on the gRPC threads, read by
// the metrics endpoint. Thread-safe.
class CallMetrics {
 public:
  // Upper bounds of the duration buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
      0.01,   0.025,   0.05,   0.1,   1.0,    10.0};

  // Records one finished call. `method` is the full path
  // ("/kavo.KavoForwarder/PublishFrame"), `code` the status code's name.
  void recordCall(const std::string& method, const std::string& code,
                  double seconds);
  void streamOpened(const std::string& method);
  void streamClosed(const std::string& method);

  // Writes kavo_grpc_calls_total, kavo_grpc_call_duration_seconds and
  // kavo_open_streams.
  void write(PrometheusWriter& out) const;

 private:
  struct Histogram {
    std::array<uint64_t, kBuckets.size()> buckets{};  // not cumulative
    uint64_t count = 0;
    double sum = 0;
  };

  // Guards every member below; nothing else is taken while it is held.
  mutable Mutex mutex_;
  std::map<std::pair<std::string, std::string>, uint64_t> calls_
      ABSL_GUARDED_BY(mutex_);
  std::map<std::string, Histogram> durations_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, int64_t> open_streams_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace kavo

#endif  // KAVO_METRICS_CALL_METRICS_H_
