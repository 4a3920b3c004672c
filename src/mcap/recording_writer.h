#ifndef KAVO_MCAP_RECORDING_WRITER_H_
#define KAVO_MCAP_RECORDING_WRITER_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "kavomesh_admin.pb.h"
#include "mcap/mcap_writer.h"

namespace kavo {

struct RecordingOptions {
  uint32_t session_id = 0;
  // Chunk compression: "zstd", "lz4" or "" (none).
  std::string compression = "zstd";
  uint64_t chunk_size = 1024 * 1024;
  // A chunk is closed once its first frame is this old (by receive time),
  // so that a crash loses at most about this much.
  int64_t chunk_span_us = 1000000;
  // Further entries of the recording's Metadata record (server address,
  // channels asked for, recorder version).
  std::map<std::string, std::string> metadata;
};

// Writes the frames of one session, as the admin watch delivers them, to an
// MCAP file laid out as RecordingLayout says. Counts the frames recorded
// and the frames the watch reported lost, and writes both in the file's
// Metadata record on `close`.
//
// Owned by the one thread that receives the frames; not thread-safe.
class RecordingWriter {
 public:
  bool open(const std::string& path, const RecordingOptions& options,
            std::string* error);

  // Records one watched frame received at `received_at_us` (wall clock,
  // microseconds since the epoch), and the losses it reports. False when
  // the frame cannot be recorded: a file holds at most 65535 pairs of
  // channel and publisher.
  bool add(const WatchedFrame& watched, int64_t received_at_us);

  // Writes the Metadata record and the summary and closes the file.
  bool close(std::string* error);

  uint64_t framesRecorded() const { return frames_recorded_; }
  uint64_t framesLost() const { return frames_lost_; }
  uint64_t bytesWritten() const { return writer_.bytesWritten(); }
  // Frames recorded per session channel.
  const std::map<uint32_t, uint64_t>& framesPerChannel() const {
    return per_channel_;
  }

 private:
  // The MCAP channel of a session channel and publisher, added on first
  // use; 0 when no id is left.
  uint16_t channelFor(uint32_t channel_id, const std::string& publisher);

  static constexpr uint16_t kSchemaId = 1;

  McapWriter writer_;
  RecordingOptions options_;
  std::map<std::pair<uint32_t, std::string>, uint16_t> channels_;
  std::map<uint16_t, uint32_t> sequences_;  // per MCAP channel
  std::map<uint32_t, uint64_t> per_channel_;
  uint64_t frames_recorded_ = 0;
  uint64_t frames_lost_ = 0;
  int64_t first_received_us_ = 0;
  int64_t last_received_us_ = 0;
  std::string data_;  // reused for each frame's bytes
};

}  // namespace kavo

#endif  // KAVO_MCAP_RECORDING_WRITER_H_
