#ifndef KAVO_MCAP_RECORDING_LAYOUT_H_
#define KAVO_MCAP_RECORDING_LAYOUT_H_

#include <cstdint>
#include <string>

namespace kavo {

// How a recorded session is laid out in MCAP, shared by the writer and the
// reader of recordings:
// - one Schema, `kavo.DataFrame` as a protobuf FileDescriptorSet;
// - one Channel per session channel and publisher, topic
//   "/session/S/channel/C", message encoding "protobuf", metadata
//   "session_id", "channel_id" and "publisher";
// - one Message per frame: its bytes are the DataFrame as the server
//   queued it, log time the time it was received, publish time the frame's
//   own timestamp (microseconds) when it has one;
// - one Metadata record "kavo.recording" at the end with the counts
//   ("frames_recorded", "frames_lost") and the recorder's settings.
// Stateless; safe from any thread.
class RecordingLayout {
 public:
  static constexpr char kMessageEncoding[] = "protobuf";
  static constexpr char kMetadataName[] = "kavo.recording";
  static constexpr char kSessionKey[] = "session_id";
  static constexpr char kChannelKey[] = "channel_id";
  static constexpr char kPublisherKey[] = "publisher";
  static constexpr char kFramesRecordedKey[] = "frames_recorded";
  static constexpr char kFramesLostKey[] = "frames_lost";

  // "/session/S/channel/C".
  static std::string topic(uint32_t session_id, uint32_t channel_id);
  // Reads a topic written by `topic`; false for any other text.
  static bool parseTopic(const std::string& topic, uint32_t* session_id,
                         uint32_t* channel_id);

  // Nanoseconds for a wall-clock time in microseconds (0 for times before
  // the epoch).
  static uint64_t nanosFromMicros(int64_t micros);
  // The publish time of a frame: its timestamp (microseconds since the
  // epoch) in nanoseconds when it is set and fits, else the log time.
  static uint64_t publishTime(int64_t frame_timestamp, uint64_t log_time);
};

}  // namespace kavo

#endif  // KAVO_MCAP_RECORDING_LAYOUT_H_
