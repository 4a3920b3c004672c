/*
 * Builds a client channel from the security settings in two steps: makeChannel chooses TLS or
 * plain credentials and reads the PEM files, then withToken creates the channel, adding the token
 * interceptor when a token is set. Both credential choices end in withToken, so sending the token
 * does not depend on TLS.
 */
#include "client/connection_security.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <utility>
#include <vector>

#include "client/bearer_token_interceptor.h"
#include "common/file_text.h"

namespace kavo {
namespace {

// An unset file is no PEM text; a set one must be readable.
std::string readPem(const std::string& path) {
  return path.empty() ? "" : readFileText(path);
}

}  // namespace

std::shared_ptr<grpc::Channel> ConnectionSecurity::makeChannel(
    const std::string& target, const grpc::ChannelArguments& args) const {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (tlsEnabled()) {
    grpc::SslCredentialsOptions options;
    // An empty root set falls back to the system's CAs.
    options.pem_root_certs = readPem(tls_ca_file);
    options.pem_cert_chain = readPem(tls_cert_file);
    options.pem_private_key = readPem(tls_key_file);
    credentials = grpc::SslCredentials(options);
    if (!tls_server_name.empty()) {
      // `args` is const, so the name override goes into a copy; the plain branch does not use the
      // name.
      grpc::ChannelArguments named = args;
      named.SetSslTargetNameOverride(tls_server_name);
      return withToken(target, credentials, named);
    }
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  return withToken(target, credentials, args);
}

std::shared_ptr<grpc::Channel> ConnectionSecurity::withToken(
    const std::string& target,
    const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    const grpc::ChannelArguments& args) const {
  if (token.empty())
    return grpc::CreateCustomChannel(target, credentials, args);
  std::vector<
      std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
      interceptors;
  // The factory moves into the channel, which keeps alive the header string its interceptors refer
  // to.
  interceptors.push_back(
      std::make_unique<BearerTokenInterceptor::Factory>(token));
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      target, credentials, args, std::move(interceptors));
}

}  // namespace kavo
