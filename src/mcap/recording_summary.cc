/*
 * Gathers statistics over frames and renders them as text. Frames go through `add` one at a time.
 * Once the reader has no more, `finish` copies how reading ended, the undecodable count and the
 * recorder's own loss count. `toText` reports both parts; before `finish` it would call the file
 * cut short, since `complete_` starts out false.
 */
#include "mcap/recording_summary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "mcap/recording_layout.h"

namespace kavo {
namespace {

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), pattern, value);
  return text;
}

std::string seconds(uint64_t nanos) {
  return format("%.3f s", static_cast<double>(nanos) / 1e9);
}

std::string millis(uint64_t nanos) {
  return format("%.1f ms", static_cast<double>(nanos) / 1e6);
}

}  // namespace

void RecordingSummary::add(const RecordedFrame& frame) {
  // Receive times can step backwards, so the span is kept as a minimum and a maximum, not as the
  // first and last frame added.
  if (frames_ == 0 || frame.log_time < first_log_time_) {
    first_log_time_ = frame.log_time;
  }
  last_log_time_ = std::max(last_log_time_, frame.log_time);
  ++frames_;
  Channel& channel = channels_[{frame.session_id, frame.channel_id}];
  // A gap is measured from the latest time seen on the channel, and only when the frame lies past
  // it, so the unsigned subtraction cannot wrap. Frames at 10, 30, 20 and 35 ms give gaps of 20
  // and 5 ms, and 20 is kept.
  if (channel.frames == 0) {
    channel.first_log_time = frame.log_time;
  } else if (frame.log_time > channel.last_log_time) {
    channel.largest_gap =
        std::max(channel.largest_gap, frame.log_time - channel.last_log_time);
  }
  channel.last_log_time = std::max(channel.last_log_time, frame.log_time);
  ++channel.frames;
  channel.publishers.insert(frame.publisher);
}

void RecordingSummary::finish(const RecordingReader& reader) {
  complete_ = reader.complete();
  error_ = reader.error();
  undecodable_ = reader.undecodable();
  const auto metadata = reader.recordingMetadata();
  // `lost_` then stays empty, which `toText` reports as unknown and not as zero.
  if (!metadata) return;
  const auto found = metadata->find(RecordingLayout::kFramesLostKey);
  if (found != metadata->end()) {
    lost_ = std::strtoull(found->second.c_str(), nullptr, 10);
  }
}

uint64_t RecordingSummary::span() const {
  return frames_ == 0 ? 0 : last_log_time_ - first_log_time_;
}

std::string RecordingSummary::toText(const std::string& path) const {
  std::string text =
      path + ": " + (complete_ ? "complete" : "cut short (" + error_ + ")");
  text += "\nduration " + seconds(span()) + ", " + std::to_string(frames_) +
          " frames on " + std::to_string(channels_.size()) + " channels";
  text += lost_ ? ", " + std::to_string(*lost_) + " lost by the recorder"
                : ", frames lost unknown (the file has no recording metadata)";
  if (undecodable_ > 0) {
    text += ", " + std::to_string(undecodable_) + " undecodable messages";
  }
  for (const auto& [key, channel] : channels_) {
    const uint64_t channel_span =
        channel.last_log_time - channel.first_log_time;
    // A channel of n frames has n - 1 intervals: 11 frames over 1 s give 10.0 Hz. A span of zero,
    // as with a single frame, gives 0 instead of a division by zero.
    const double rate = channel_span == 0
                            ? 0.0
                            : static_cast<double>(channel.frames - 1) * 1e9 /
                                  static_cast<double>(channel_span);
    std::string publishers;
    for (const std::string& name : channel.publishers) {
      publishers += (publishers.empty() ? "" : ",") + name;
    }
    text += "\n  session " + std::to_string(key.first) + " channel " +
            std::to_string(key.second) + ": " + std::to_string(channel.frames) +
            " frames, " + format("%.1f Hz", rate) + ", largest gap " +
            millis(channel.largest_gap) + ", publishers " +
            (publishers.empty() ? "-" : publishers);
  }
  return text;
}

}  // namespace kavo
