#ifndef KAVO_CLIENT_CONNECTION_SECURITY_H_
#define KAVO_CLIENT_CONNECTION_SECURITY_H_

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>
#include <string>

namespace kavo {

// How a client reaches a server that may require TLS and a token. All
// empty: plain TCP without a token, as the server runs by default.
struct ConnectionSecurity {
  // PEM CA certificates the server's certificate must be signed by; set to
  // speak TLS.
  std::string tls_ca_file;
  // PEM client certificate and key, for a server that requires mutual TLS.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Sent as "authorization: Bearer <token>" on every call, streams too.
  std::string token;
  // With TLS: the name the server's certificate must carry, when it differs
  // from the host dialled (a certificate for "relay.example.org" reached
  // by its address). Empty: the host of the target.
  std::string tls_server_name;

  bool tlsEnabled() const {
    return !tls_ca_file.empty() || !tls_cert_file.empty();
  }

  // A channel to `target` with these settings and `args`. Reads the PEM
  // files; throws std::runtime_error naming a file that cannot be read.
  std::shared_ptr<grpc::Channel> makeChannel(
      const std::string& target, const grpc::ChannelArguments& args) const;

 private:
  // The channel with the bearer-token interceptor when a token is set.
  std::shared_ptr<grpc::Channel> withToken(
      const std::string& target,
      const std::shared_ptr<grpc::ChannelCredentials>& credentials,
      const grpc::ChannelArguments& args) const;
};

}  // namespace kavo

#endif  // KAVO_CLIENT_CONNECTION_SECURITY_H_
