#ifndef KAVO_CONFIG_SECURITY_SETTINGS_H_
#define KAVO_CONFIG_SECURITY_SETTINGS_H_

#include <string>

namespace kavo {

// The optional "security" section: TLS, mutual TLS and access tokens. Every
// field is a file path; empty leaves that protection off, so the default is
// plain TCP without identity. Only the paths are kept here: the files are
// read when the server starts (and the tokens file again while it runs).
struct SecuritySettings {
  // PEM certificate chain and private key: with both, the server speaks
  // TLS only.
  std::string tls_cert_file;
  std::string tls_key_file;
  // PEM CA certificates: with it, a client must present a certificate
  // signed by one of them (mutual TLS). Needs the two above.
  std::string client_ca_file;
  // JSON file of token digests and scopes: with it, every call must carry
  // a known token and stay within its scope.
  std::string tokens_file;

  bool tlsEnabled() const { return !tls_cert_file.empty(); }
  bool tokensEnabled() const { return !tokens_file.empty(); }
  bool anySet() const {
    return !tls_cert_file.empty() || !tls_key_file.empty() ||
           !client_ca_file.empty() || !tokens_file.empty();
  }
};

}  // namespace kavo

#endif  // KAVO_CONFIG_SECURITY_SETTINGS_H_
