/*
 * Binds connection options to the fields of a caller's struct, which CLI11 writes only when `app`
 * parses, so `security` must outlive that parse.
 */
#include "shared/security_options.h"

namespace kavo {

void addSecurityOptions(CLI::App* app, ConnectionSecurity* security) {
  // ExistingFile makes a missing path a parse error; the contents are not examined.
  app->add_option("--tls-ca", security->tls_ca_file,
                  "PEM file of the CA that signed the server's certificate; "
                  "speaks TLS")
      ->check(CLI::ExistingFile);
  app->add_option("--tls-cert", security->tls_cert_file,
                  "PEM client certificate, for a server requiring mutual TLS")
      ->check(CLI::ExistingFile);
  app->add_option("--tls-key", security->tls_key_file,
                  "PEM key of the client certificate")
      ->check(CLI::ExistingFile);
  // CLI11 consults the variable only when --token is absent, so the command line wins.
  app->add_option("--token", security->token,
                  "Access token sent with every call (better: KAVO_TOKEN)")
      ->envname("KAVO_TOKEN");
}

}  // namespace kavo
