/*
 * Builds and parses the topic text that names a session channel, and converts microsecond times to
 * the nanoseconds stored in messages. Parsing consumes a view from the front, piece by piece, and
 * succeeds only when nothing is left over. Both time conversions bound their input before
 * multiplying by 1000, so the product cannot wrap.
 */
#include "mcap/recording_layout.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace kavo {

std::string RecordingLayout::topic(uint32_t session_id, uint32_t channel_id) {
  return "/session/" + std::to_string(session_id) + "/channel/" +
         std::to_string(channel_id);
}

namespace {

// Reads the decimal number at the front of `text` and what follows it.
bool takeNumber(std::string_view* text, uint32_t* value) {
  uint64_t number = 0;
  size_t digits = 0;
  // Ten digits are enough for 4294967295, the largest value accepted, and cannot overflow 64 bits.
  // An eleventh digit stays in `text` and makes the caller's next check fail.
  while (digits < text->size() && (*text)[digits] >= '0' &&
         (*text)[digits] <= '9' && digits < 10) {
    number = number * 10 + static_cast<uint64_t>((*text)[digits] - '0');
    ++digits;
  }
  if (digits == 0 || number > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  *value = static_cast<uint32_t>(number);
  text->remove_prefix(digits);
  return true;
}

bool takeWord(std::string_view* text, std::string_view word) {
  if (text->substr(0, word.size()) != word) return false;
  text->remove_prefix(word.size());
  return true;
}

}  // namespace

bool RecordingLayout::parseTopic(const std::string& topic, uint32_t* session_id,
                                 uint32_t* channel_id) {
  // On failure `session_id` may already be set, so the outputs count only when this returns true.
  std::string_view text(topic);
  return takeWord(&text, "/session/") && takeNumber(&text, session_id) &&
         takeWord(&text, "/channel/") && takeNumber(&text, channel_id) &&
         text.empty();
}

uint64_t RecordingLayout::nanosFromMicros(int64_t micros) {
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max() / 1000;
  if (micros <= 0) return 0;
  return std::min(static_cast<uint64_t>(micros), kLargest) * 1000;
}

uint64_t RecordingLayout::publishTime(int64_t frame_timestamp,
                                      uint64_t log_time) {
  // Half the unsigned range, so the nanoseconds also fit a signed 64-bit integer.
  constexpr int64_t kLargest =
      static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / 1000 / 2);
  if (frame_timestamp <= 0 || frame_timestamp > kLargest) return log_time;
  return static_cast<uint64_t>(frame_timestamp) * 1000;
}

}  // namespace kavo
