#ifndef KAVO_RELAY_FRAME_BYTES_H_
#define KAVO_RELAY_FRAME_BYTES_H_

#include <cstdint>
#include <string_view>

namespace kavo {

// Reads an encoded kavo.DataFrame without building it: the relay keeps
// frames as the bytes they arrived in, and needs only to know that they
// decode and which sequence they carry. Stateless; any thread.
class FrameBytes {
 public:
  // Whether `bytes` decode as a kavo.DataFrame: every tag and length well
  // formed, every embedded message of the schema valid in turn, every
  // string of the schema valid UTF-8, nesting within the decoder's depth
  // limit. Fields the schema does not know are skipped, as a decoder keeps
  // them. Allocates nothing.
  static bool valid(std::string_view bytes);

  // The frame's `sequence` as a decoder would read it (the last occurrence
  // wins); 0 when absent. Requires: valid(bytes).
  static uint64_t sequence(std::string_view bytes);
};

}  // namespace kavo

#endif  // KAVO_RELAY_FRAME_BYTES_H_
