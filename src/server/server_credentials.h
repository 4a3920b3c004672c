#ifndef KAVO_SERVER_SERVER_CREDENTIALS_H_
#define KAVO_SERVER_SERVER_CREDENTIALS_H_

#include <grpcpp/security/server_credentials.h>

#include <memory>

#include "config/security_settings.h"

namespace kavo {

// The credentials of the listening port: plain TCP without a certificate,
// TLS with one, and mutual TLS (a client certificate signed by the client
// CA required and verified during the handshake) with a client CA too.
// Reads the PEM files; throws std::runtime_error naming a file that cannot
// be read. The key is held only by the returned credentials.
std::shared_ptr<grpc::ServerCredentials> makeServerCredentials(
    const SecuritySettings& security);

}  // namespace kavo

#endif  // KAVO_SERVER_SERVER_CREDENTIALS_H_
