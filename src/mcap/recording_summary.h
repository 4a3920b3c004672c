#ifndef KAVO_MCAP_RECORDING_SUMMARY_H_
#define KAVO_MCAP_RECORDING_SUMMARY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "mcap/recording_reader.h"

namespace kavo {

// What a recording holds, gathered frame by frame: its span, and per
// session channel the frames, rate, publishers and the largest gap between
// two frames (by receive time). A plain value; not thread-safe.
class RecordingSummary {
 public:
  struct Channel {
    uint64_t frames = 0;
    uint64_t first_log_time = 0;
    uint64_t last_log_time = 0;
    uint64_t largest_gap = 0;  // nanoseconds
    std::set<std::string> publishers;
  };

  void add(const RecordedFrame& frame);
  // Takes the counts of the recording's metadata and how reading ended.
  void finish(const RecordingReader& reader);

  uint64_t frames() const { return frames_; }
  // From the first to the last frame, nanoseconds.
  uint64_t span() const;
  // Keyed by (session id, channel id).
  const std::map<std::pair<uint32_t, uint32_t>, Channel>& channels() const {
    return channels_;
  }
  // The recorder's count of frames lost, when the file says.
  std::optional<uint64_t> lost() const { return lost_; }

  // The summary as lines of text for `path`.
  std::string toText(const std::string& path) const;

 private:
  uint64_t frames_ = 0;
  uint64_t first_log_time_ = 0;
  uint64_t last_log_time_ = 0;
  std::map<std::pair<uint32_t, uint32_t>, Channel> channels_;
  std::optional<uint64_t> lost_;
  bool complete_ = false;
  std::string error_;
  uint64_t undecodable_ = 0;
};

}  // namespace kavo

#endif  // KAVO_MCAP_RECORDING_SUMMARY_H_
