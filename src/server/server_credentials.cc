#include "server/server_credentials.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kavo {
namespace {

std::string readPem(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)),
                   std::istreambuf_iterator<char>());
  if (!file.is_open() || file.bad() || text.empty()) {
    throw std::runtime_error("Cannot read " + path);
  }
  return text;
}

}  // namespace

std::shared_ptr<grpc::ServerCredentials> makeServerCredentials(
    const SecuritySettings& security) {
  if (!security.tlsEnabled()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  options.pem_key_cert_pairs.push_back(
      {readPem(security.tls_key_file), readPem(security.tls_cert_file)});
  if (!security.client_ca_file.empty()) {
    options.pem_root_certs = readPem(security.client_ca_file);
    options.client_certificate_request =
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(options);
}

}  // namespace kavo
