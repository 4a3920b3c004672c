#ifndef KAVO_TOOLS_CLI_SESSION_CHANNEL_H_
#define KAVO_TOOLS_CLI_SESSION_CHANNEL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kavo {

// The one-word address of publish and subscribe, "SESSION/CHANNEL" (as
// users of broker tools type a topic), e.g. "5/1"; subscribe also takes
// several channels, "5/1,2". A plain value.
struct SessionChannel {
  uint32_t session_id = 0;
  std::vector<uint32_t> channel_ids;

  // Parses `text`; false, with `error` saying why, when it is not
  // SESSION/CHANNEL[,CHANNEL...] of unsigned 32-bit decimal numbers.
  static bool parse(const std::string& text, SessionChannel* out,
                    std::string* error);
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_SESSION_CHANNEL_H_
