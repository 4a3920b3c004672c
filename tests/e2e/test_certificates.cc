/*
 * Runs the openssl command in a temporary directory to make two CAs and the certificates they
 * sign; signing reads the files of its CA, so the CAs come first, and the chain stops at the first
 * failure, whose message is kept in error_.
 */
#include "e2e/test_certificates.h"

#include <sstream>
#include <vector>

namespace kavo::test {

TestCertificates::TestCertificates() {
  ok_ = makeCa("ca") && makeCa("rogue-ca") &&
        makeSigned("server", "ca", "/CN=127.0.0.1",
                   "subjectAltName=IP:127.0.0.1,DNS:localhost") &&
        makeSigned("client", "ca", "/CN=arm", "") &&
        makeSigned("rogue-client", "rogue-ca", "/CN=arm", "");
}

bool TestCertificates::openssl(const std::string& args) {
  ProcessOptions options;
  options.program = "/usr/bin/openssl";
  // Splits at white space and knows no quoting, so no subject, extension or file name passed in
  // may contain a space.
  std::istringstream words(args);
  for (std::string word; words >> word;) options.args.push_back(word);
  options.cwd = dir_.path();
  const ProcessResult result = runProcess(options);
  if (result.exit_status == 0) return true;
  error_ = "openssl " + args + ": " + result.err;
  return false;
}

bool TestCertificates::makeCa(const std::string& name) {
  return openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                 " -keyout " + name + ".key -out " + name + ".pem");
}

bool TestCertificates::makeSigned(const std::string& name,
                                  const std::string& ca,
                                  const std::string& subject,
                                  const std::string& extensions) {
  const std::string extension_args =
      extensions.empty() ? "" : " -addext " + extensions;
  // The extensions go into the signing request, and -copy_extensions carries them into the
  // certificate; by default openssl x509 would leave them out.
  return openssl("req -newkey rsa:2048 -nodes -subj " + subject +
                 extension_args + " -keyout " + name + ".key -out " + name +
                 ".csr") &&
         openssl("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " +
                 ca + ".key -CAcreateserial -days 2 -copy_extensions copy" +
                 " -out " + name + ".pem");
}

}  // namespace kavo::test
