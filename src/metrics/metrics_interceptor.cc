/*
 * Feeds CallMetrics from gRPC's interceptor hooks. The factory makes an interceptor when a call
 * arrives; its constructor starts the clock and, for a streaming call, counts the stream as open.
 * Intercept() runs for the call's batches of operations and records the call at the one that sends
 * the status. The destructor takes the stream off the count again.
 */
#include "metrics/metrics_interceptor.h"

#include <utility>

namespace kavo {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

MetricsInterceptor::MetricsInterceptor(CallMetrics& metrics, std::string method,
                                       bool streaming)
    : metrics_(metrics),
      method_(std::move(method)),
      streaming_(streaming),
      started_(std::chrono::steady_clock::now()) {
  if (streaming_) metrics_.streamOpened(method_);
}

MetricsInterceptor::~MetricsInterceptor() {
  // Tied to destruction and not to the status, so that a stream that ends without sending one is
  // still taken off.
  if (streaming_) metrics_.streamClosed(method_);
}

void MetricsInterceptor::Intercept(
    grpc::experimental::InterceptorBatchMethods* methods) {
  // A batch can carry several hook points; only the one before the status gives a final code to
  // record.
  if (methods->QueryInterceptionHookPoint(
          InterceptionHookPoints::PRE_SEND_STATUS)) {
    const std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - started_;
    metrics_.recordCall(method_,
                        statusCodeName(methods->GetSendStatus().error_code()),
                        elapsed.count());
  }
  // Needed for each batch, whether recorded or not: gRPC waits for it before going on with the
  // call.
  methods->Proceed();
}

MetricsInterceptorFactory::MetricsInterceptorFactory(CallMetrics& metrics)
    : metrics_(metrics) {}

grpc::experimental::Interceptor*
MetricsInterceptorFactory::CreateServerInterceptor(ServerRpcInfo* info) {
  const bool streaming = info->type() != ServerRpcInfo::Type::UNARY;
  // gRPC takes ownership and deletes it.
  return new MetricsInterceptor(metrics_, info->method(), streaming);
}

const char* statusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    // A number outside the known codes shares the label of UNKNOWN, so the set of labels stays
    // bounded.
    default:
      return "UNKNOWN";
  }
}

}  // namespace kavo
