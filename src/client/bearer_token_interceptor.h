#ifndef KAVO_CLIENT_BEARER_TOKEN_INTERCEPTOR_H_
#define KAVO_CLIENT_BEARER_TOKEN_INTERCEPTOR_H_

#include <grpcpp/support/client_interceptor.h>

#include <string>

namespace kavo {

// Adds "authorization: Bearer <token>" to the initial metadata of every
// call of a channel, unary and streaming alike. An interceptor rather than
// call credentials, because gRPC sends call credentials only over TLS and a
// token is also useful on a loopback connection without it.
class BearerTokenInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit BearerTokenInterceptor(const std::string& header)
      : header_(header) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override;

  // Makes one interceptor per call; holds the header value.
  class Factory : public grpc::experimental::ClientInterceptorFactoryInterface {
   public:
    explicit Factory(const std::string& token) : header_("Bearer " + token) {}
    grpc::experimental::Interceptor* CreateClientInterceptor(
        grpc::experimental::ClientRpcInfo* info) override;

   private:
    const std::string header_;
  };

 private:
  const std::string& header_;  // owned by the factory, which the channel keeps
};

}  // namespace kavo

#endif  // KAVO_CLIENT_BEARER_TOKEN_INTERCEPTOR_H_
