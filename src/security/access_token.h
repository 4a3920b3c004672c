#ifndef KAVO_SECURITY_ACCESS_TOKEN_H_
#define KAVO_SECURITY_ACCESS_TOKEN_H_

#include <string>

namespace kavo {

// A fresh access token: 256 bits from OpenSSL's random generator, written
// in unpadded URL-safe base64 (43 characters of A-Z a-z 0-9 - _), so that
// it goes into a header, a URL or a shell variable unquoted. Throws
// std::runtime_error when the generator fails.
std::string newAccessToken();

}  // namespace kavo

#endif  // KAVO_SECURITY_ACCESS_TOKEN_H_
