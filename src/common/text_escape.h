#ifndef KAVO_COMMON_TEXT_ESCAPE_H_
#define KAVO_COMMON_TEXT_ESCAPE_H_

#include <string>
#include <string_view>

namespace kavo {

// Returns `text` with every control character (bytes 0x00 to 0x1F and 0x7F)
// written as an escape: "\n", "\r" and "\t" for those three, "\xHH" (two
// lower-case hex digits) for the others. Every other byte, UTF-8 included,
// is kept. Client-supplied text goes through it before it is put in a
// console line, so that a name can neither break a line nor forge one.
std::string escapeControl(std::string_view text);

}  // namespace kavo

#endif  // KAVO_COMMON_TEXT_ESCAPE_H_
