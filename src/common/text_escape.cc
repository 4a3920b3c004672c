/*
 * Copies text while spelling out control bytes, with one test, isControl, deciding both whether a
 * rewrite is needed and which bytes it touches.
 */
#include "common/text_escape.h"

#include <algorithm>

namespace kavo {
namespace {

bool isControl(char c) {
  // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20
  // without the cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::string escapeControl(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), isControl)) {
    return std::string(text);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    if (!isControl(c)) {
      escaped.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        escaped += "\\x";
        // High half first: 0x1b gives kHex[1] and kHex[11], so "\x1b".
        escaped.push_back(kHex[byte >> 4]);
        escaped.push_back(kHex[byte & 0xf]);
      }
    }
  }
  return escaped;
}

}  // namespace kavo
