/*
 * Builds the listening port's credentials from the security settings, reading the PEM files anew
 * on each call.
 */
#include "server/server_credentials.h"

#include <string>

#include "common/file_text.h"

namespace kavo {

std::shared_ptr<grpc::ServerCredentials> makeServerCredentials(
    const SecuritySettings& security) {
  if (!security.tlsEnabled()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  options.pem_key_cert_pairs.push_back({readFileText(security.tls_key_file),
                                        readFileText(security.tls_cert_file)});
  // Without a client CA the option set at construction stands, and clients are not asked for a
  // certificate.
  if (!security.client_ca_file.empty()) {
    options.pem_root_certs = readFileText(security.client_ca_file);
    // The root certificates alone request nothing; this makes a handshake without a valid client
    // certificate fail.
    options.client_certificate_request =
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(options);
}

}  // namespace kavo
