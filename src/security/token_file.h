#ifndef KAVO_SECURITY_TOKEN_FILE_H_
#define KAVO_SECURITY_TOKEN_FILE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "security/token_entry.h"

namespace kavo {

// Reads the tokens file:
//   {"tokens": [{"sha256": "<64 hex>", "sessions": [7, 8] or "*",
//                "clients": ["arm"] or "*", "admin": false}, ...]}
// Every member of an entry is required, so that a typing slip never widens
// a token's scope. Stateless; thread-safe.
class TokenFile {
 public:
  // The largest tokens file read; a larger one is refused whole.
  static constexpr size_t kMaxBytes = size_t{16} << 20;

  // Reads the text of the file at `path`. False, with `error` saying why
  // ("is a directory", "larger than 16 MiB", the system's reason), when it
  // is not a regular file that can be read whole within kMaxBytes. Never
  // throws but for a lack of memory, and never blocks on a FIFO.
  static bool read(const std::string& path, std::string* text,
                   std::string* error);
  // Parses `text`. On failure returns false and sets `error` to a message
  // naming the entry (by its index) and what is wrong with it; it never
  // contains the file's text.
  static bool parse(const std::string& text, std::vector<TokenEntry>* entries,
                    std::string* error);
  // Reads and parses the file at `path`; the error then names the file.
  static bool load(const std::string& path, std::vector<TokenEntry>* entries,
                   std::string* error);
};

}  // namespace kavo

#endif  // KAVO_SECURITY_TOKEN_FILE_H_
