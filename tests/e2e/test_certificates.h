#ifndef KAVO_TESTS_E2E_TEST_CERTIFICATES_H_
#define KAVO_TESTS_E2E_TEST_CERTIFICATES_H_

#include <string>

#include "support/test_process.h"

namespace kavo::test {

// Certificates made with the openssl command in a temporary directory: a
// CA, a server certificate for 127.0.0.1 signed by it, a client
// certificate signed by it, and a client certificate signed by another CA
// the server does not know. `ok()` tells whether all were made.
class TestCertificates {
 public:
  TestCertificates();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string path(const std::string& name) const { return dir_.file(name); }

  // The files, by name: ca.pem, server.pem, server.key, client.pem,
  // client.key, rogue-client.pem, rogue-client.key.
 private:
  bool openssl(const std::string& args);
  bool makeCa(const std::string& name);
  bool makeSigned(const std::string& name, const std::string& ca,
                  const std::string& subject, const std::string& extensions);

  TempDir dir_;
  std::string error_;
  bool ok_ = false;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_E2E_TEST_CERTIFICATES_H_
