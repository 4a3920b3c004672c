#ifndef KAVO_COMMON_FILE_TEXT_H_
#define KAVO_COMMON_FILE_TEXT_H_

#include <string>

namespace kavo {

// The whole content of the file at `path`, read as bytes (certificates and
// keys in PEM, for instance). Throws std::runtime_error "Cannot read PATH"
// when it cannot be opened or read, or is empty.
std::string readFileText(const std::string& path);

}  // namespace kavo

#endif  // KAVO_COMMON_FILE_TEXT_H_
