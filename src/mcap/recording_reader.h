#ifndef KAVO_MCAP_RECORDING_READER_H_
#define KAVO_MCAP_RECORDING_READER_H_

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kavomesh.pb.h"
#include "mcap/mcap_reader.h"

namespace kavo {

// One frame of a recording.
struct RecordedFrame {
  uint32_t session_id = 0;
  uint32_t channel_id = 0;
  std::string publisher;
  uint64_t log_time = 0;      // received, nanoseconds since the epoch
  uint64_t publish_time = 0;  // the frame's timestamp, or the log time
  DataFrame frame;
};

// Reads the frames of a recording (an MCAP file laid out as RecordingLayout
// says) in file order, which is the order they were received. Messages of
// other channels (another schema or encoding, a topic that names no session
// channel) are passed over; a file cut short is read up to its last whole
// chunk. Not thread-safe.
class RecordingReader {
 public:
  // Opens the file and reads its header. False with `error` set when it
  // cannot be read or is not an MCAP file.
  bool open(const std::string& path, std::string* error);

  // The next frame; false after the last one (see `complete` and `error`).
  bool next(RecordedFrame* frame);

  // Whether the whole file was read and sound (see McapReader::complete).
  bool complete() const { return reader_->complete(); }
  // Why reading stopped early; empty when complete.
  const std::string& error() const { return reader_->error(); }
  // The entries of the "kavo.recording" Metadata record, once read (it
  // comes last; a file cut short has none).
  std::optional<std::map<std::string, std::string>> recordingMetadata() const;
  // Messages on recording channels whose bytes are not a DataFrame.
  uint64_t undecodable() const { return undecodable_; }

 private:
  struct Origin {
    bool ours = false;
    uint32_t session_id = 0;
    uint32_t channel_id = 0;
    std::string publisher;
  };
  const Origin& originOf(uint16_t mcap_channel);

  std::ifstream file_;
  std::unique_ptr<McapReader> reader_;
  std::map<uint16_t, Origin> origins_;
  McapMessage message_;  // reused
  uint64_t undecodable_ = 0;
};

}  // namespace kavo

#endif  // KAVO_MCAP_RECORDING_READER_H_
