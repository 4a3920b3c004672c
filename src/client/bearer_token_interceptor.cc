/*
 * Puts a channel's prepared authorization header into each call, through an interceptor that the
 * factory creates per call and gRPC then owns.
 */
#include "client/bearer_token_interceptor.h"

namespace kavo {

void BearerTokenInterceptor::Intercept(
    grpc::experimental::InterceptorBatchMethods* methods) {
  using grpc::experimental::InterceptionHookPoints;
  if (methods->QueryInterceptionHookPoint(
          InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
    methods->GetSendInitialMetadata()->insert({"authorization", header_});
  }
  // Without Proceed the batch would stop here and the call would hang.
  methods->Proceed();
}

grpc::experimental::Interceptor*
BearerTokenInterceptor::Factory::CreateClientInterceptor(
    grpc::experimental::ClientRpcInfo*) {
  return new BearerTokenInterceptor(header_);
}

}  // namespace kavo
