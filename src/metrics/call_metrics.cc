/*
 * Counts answered gRPC calls, their durations and the streams open now, and writes them as
 * Prometheus metric families. The recording methods and `write` share three maps under one mutex.
 * Histogram buckets are stored as separate counts and summed up only on output.
 */
#include "metrics/call_metrics.h"

namespace kavo {

void CallMetrics::recordCall(const std::string& method, const std::string& code,
                             double seconds) {
  MutexLock lock(mutex_);
  ++calls_[{method, code}];
  Histogram& histogram = durations_[method];
  // A duration goes into the first bucket whose bound it does not exceed. One above the last bound
  // lands in no bucket and shows only in `count` and `sum`.
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++histogram.buckets[i];
      break;
    }
  }
  ++histogram.count;
  histogram.sum += seconds;
}

void CallMetrics::streamOpened(const std::string& method) {
  MutexLock lock(mutex_);
  ++open_streams_[method];
}

void CallMetrics::streamClosed(const std::string& method) {
  MutexLock lock(mutex_);
  // The entry stays when it reaches zero, so the method goes on being reported, with 0.
  --open_streams_[method];
}

void CallMetrics::write(PrometheusWriter& out) const {
  // Copied under the lock, written after it.
  decltype(calls_) calls;
  decltype(durations_) durations;
  decltype(open_streams_) open_streams;
  {
    // Holding the lock only for the copies keeps calls from waiting while the output is written.
    // Taking all three under one lock makes them a picture of the same moment.
    MutexLock lock(mutex_);
    calls = calls_;
    durations = durations_;
    open_streams = open_streams_;
  }
  out.family("kavo_grpc_calls_total", "counter",
             "gRPC calls answered, by method and status code.");
  for (const auto& [key, count] : calls) {
    out.sample("kavo_grpc_calls_total",
               {{"method", key.first}, {"code", key.second}}, count);
  }
  out.family("kavo_grpc_call_duration_seconds", "histogram",
             "Time from the start of a gRPC call to its status, by method.");
  for (const auto& [method, histogram] : durations) {
    // Prometheus buckets are cumulative: stored counts of 2, 3 and 1 are written as 2, 5 and 6.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += histogram.buckets[i];
      out.sample("kavo_grpc_call_duration_seconds_bucket",
                 {{"method", method}, {"le", formatSampleValue(kBuckets[i])}},
                 cumulative);
    }
    // The "+Inf" bucket must equal the total, so it takes `count`, which includes calls slower
    // than the last bound.
    out.sample("kavo_grpc_call_duration_seconds_bucket",
               {{"method", method}, {"le", "+Inf"}}, histogram.count);
    out.sample("kavo_grpc_call_duration_seconds_sum", {{"method", method}},
               histogram.sum);
    out.sample("kavo_grpc_call_duration_seconds_count", {{"method", method}},
               histogram.count);
  }
  out.family("kavo_open_streams", "gauge",
             "Streaming gRPC calls open now, by method.");
  for (const auto& [method, open] : open_streams) {
    out.sample("kavo_open_streams", {{"method", method}}, open);
  }
}

}  // namespace kavo
