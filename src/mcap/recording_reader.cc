/*
 * Turns the messages of an MCAP file back into session frames. `open` must succeed first, because
 * it creates the McapReader that the other methods go through. `next` then pulls messages, asks
 * `originOf` whether their MCAP channel carries frames and for which session channel, and parses
 * the bytes only if it does. Messages of foreign channels are skipped without a count, while
 * frames that fail to parse are counted.
 */
#include "mcap/recording_reader.h"

#include <cstdlib>

#include "mcap/recording_layout.h"

namespace kavo {
namespace {

// Fails on a missing key, trailing text or a number above 4294967295, and then leaves `value`
// untouched. The empty value needs its own check, since strtoull would read it as 0 with nothing
// trailing.
bool parseId(const std::map<std::string, std::string>& map,
             const std::string& key, uint32_t* value) {
  const auto found = map.find(key);
  if (found == map.end() || found->second.empty()) return false;
  char* end = nullptr;
  const unsigned long long number =
      std::strtoull(found->second.c_str(), &end, 10);
  if (*end != '\0' || number > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

bool RecordingReader::open(const std::string& path, std::string* error) {
  file_.open(path, std::ios::binary);
  if (!file_) {
    *error = "cannot open " + path;
    return false;
  }
  reader_ = std::make_unique<McapReader>(file_);
  if (!reader_->open()) {
    *error = path + ": " + reader_->error();
    return false;
  }
  return true;
}

const RecordingReader::Origin& RecordingReader::originOf(
    uint16_t mcap_channel) {
  const auto known = origins_.find(mcap_channel);
  if (known != origins_.end()) return known->second;
  Origin origin;
  const auto& channels = reader_->channels();
  const auto channel = channels.find(mcap_channel);
  if (channel != channels.end() &&
      channel->second.message_encoding == RecordingLayout::kMessageEncoding) {
    const auto schema = reader_->schemas().find(channel->second.schema_id);
    const bool frames =
        schema != reader_->schemas().end() &&
        schema->second.name == DataFrame::descriptor()->full_name();
    const auto& metadata = channel->second.metadata;
    // The ids in the metadata win. The topic is parsed only when either of them is missing or
    // malformed, and then overwrites an id that was already stored.
    const bool placed =
        (parseId(metadata, RecordingLayout::kSessionKey, &origin.session_id) &&
         parseId(metadata, RecordingLayout::kChannelKey, &origin.channel_id)) ||
        RecordingLayout::parseTopic(channel->second.topic, &origin.session_id,
                                    &origin.channel_id);
    origin.ours = frames && placed;
    const auto publisher = metadata.find(RecordingLayout::kPublisherKey);
    if (publisher != metadata.end()) origin.publisher = publisher->second;
  }
  // A channel not defined yet is not remembered: it may still come.
  if (channel == channels.end()) {
    // A static object, so that the returned reference outlives the call.
    static const Origin kUnknown;
    return kUnknown;
  }
  // Entries of a std::map do not move, so this reference stays valid when later channels are
  // added.
  return origins_.emplace(mcap_channel, origin).first->second;
}

bool RecordingReader::next(RecordedFrame* frame) {
  while (reader_->next(&message_)) {
    const Origin& origin = originOf(message_.channel_id);
    if (!origin.ours) continue;
    if (!frame->frame.ParseFromString(message_.data)) {
      ++undecodable_;
      continue;
    }
    frame->session_id = origin.session_id;
    frame->channel_id = origin.channel_id;
    frame->publisher = origin.publisher;
    frame->log_time = message_.log_time;
    frame->publish_time = message_.publish_time;
    return true;
  }
  return false;
}

std::optional<std::map<std::string, std::string>>
RecordingReader::recordingMetadata() const {
  // The first record with the name is taken, among those the reader has met so far.
  for (const McapMetadata& metadata : reader_->metadata()) {
    if (metadata.name == RecordingLayout::kMetadataName) {
      return metadata.metadata;
    }
  }
  return std::nullopt;
}

}  // namespace kavo
