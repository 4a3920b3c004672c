/*
 * Records watched frames as MCAP messages in the layout that RecordingReader looks for. `open`
 * adds the one schema before any channel refers to it. `add` maps each pair of channel and
 * publisher to an MCAP channel, stamps the times and closes chunks that have grown too old.
 * `close` writes the totals gathered on the way. A write that fails after `open` shows only in the
 * result of `close`.
 */
#include "mcap/recording_writer.h"

#include "mcap/frame_schema.h"
#include "mcap/recording_layout.h"

namespace kavo {

bool RecordingWriter::open(const std::string& path,
                           const RecordingOptions& options,
                           std::string* error) {
  options_ = options;
  McapWriterOptions writer_options;
  writer_options.compression = options.compression;
  writer_options.chunk_size = options.chunk_size;
  if (!writer_.open(path, writer_options, error)) return false;
  writer_.addSchema(FrameSchema::dataFrameSchema(kSchemaId));
  return true;
}

uint16_t RecordingWriter::channelFor(uint32_t channel_id,
                                     const std::string& publisher) {
  const auto key = std::make_pair(channel_id, publisher);
  const auto found = channels_.find(key);
  if (found != channels_.end()) return found->second;
  // Ids run from 1 to 65535 in order of first use, which leaves 0 free to mean that no id is left.
  // One more would wrap the 16-bit id to 0.
  if (channels_.size() >= 65535) return 0;
  McapChannel channel;
  channel.id = static_cast<uint16_t>(channels_.size() + 1);
  channel.schema_id = kSchemaId;
  channel.topic = RecordingLayout::topic(options_.session_id, channel_id);
  channel.message_encoding = RecordingLayout::kMessageEncoding;
  channel.metadata[RecordingLayout::kSessionKey] =
      std::to_string(options_.session_id);
  channel.metadata[RecordingLayout::kChannelKey] = std::to_string(channel_id);
  channel.metadata[RecordingLayout::kPublisherKey] = publisher;
  writer_.addChannel(channel);
  channels_.emplace(key, channel.id);
  return channel.id;
}

bool RecordingWriter::add(const WatchedFrame& watched, int64_t received_at_us) {
  // Losses are added first, so they are kept even when the frame itself is refused below.
  frames_lost_ += watched.frames_lost();
  const uint16_t id = channelFor(watched.channel_id(), watched.publisher());
  if (id == 0) return false;
  McapMessage message;
  message.channel_id = id;
  // Sequence numbers start at 1 and run separately for each MCAP channel.
  message.sequence = ++sequences_[id];
  message.log_time = RecordingLayout::nanosFromMicros(received_at_us);
  message.publish_time = RecordingLayout::publishTime(
      watched.frame().timestamp(), message.log_time);
  watched.frame().SerializeToString(&message.data);

  uint64_t chunk_start = 0;
  // The age is tested before the write, so the late frame begins the next chunk: with a span of
  // 1000000 us, a chunk that starts at 5.0 s is closed by a frame received at 6.0 s. The
  // comparison with `chunk_start` comes first because the unsigned subtraction would wrap after a
  // clock stepped back.
  if (writer_.openChunkStart(&chunk_start) && message.log_time >= chunk_start &&
      message.log_time - chunk_start >=
          RecordingLayout::nanosFromMicros(options_.chunk_span_us)) {
    writer_.flushChunk();
  }
  writer_.write(message);
  if (frames_recorded_ == 0) first_received_us_ = received_at_us;
  last_received_us_ = received_at_us;
  ++frames_recorded_;
  ++per_channel_[watched.channel_id()];
  return true;
}

bool RecordingWriter::close(std::string* error) {
  McapMetadata metadata;
  metadata.name = RecordingLayout::kMetadataName;
  // The caller's entries go in first, so the keys set below replace any of the same name.
  metadata.metadata = options_.metadata;
  metadata.metadata[RecordingLayout::kSessionKey] =
      std::to_string(options_.session_id);
  metadata.metadata[RecordingLayout::kFramesRecordedKey] =
      std::to_string(frames_recorded_);
  metadata.metadata[RecordingLayout::kFramesLostKey] =
      std::to_string(frames_lost_);
  metadata.metadata["first_received_us"] = std::to_string(first_received_us_);
  metadata.metadata["last_received_us"] = std::to_string(last_received_us_);
  writer_.addMetadata(metadata);
  return writer_.close(error);
}

}  // namespace kavo
