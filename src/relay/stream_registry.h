#ifndef KAVO_RELAY_STREAM_REGISTRY_H_
#define KAVO_RELAY_STREAM_REGISTRY_H_

#include <absl/base/thread_annotations.h>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/mutex.h"
#include "relay/frame_stream.h"

namespace kavo {

// The open frame streams, one per session, channel and client name, so
// that a newer stream for the same reader replaces the older one (a client
// that reconnects after a network fault gets its frames on the new stream).
// Owned by the stream service. Thread-safe.
class StreamRegistry {
 public:
  struct Key {
    uint32_t session_id = 0;
    uint32_t channel_id = 0;
    std::string client_name;
    bool operator<(const Key& other) const {
      return std::tie(session_id, channel_id, client_name) <
             std::tie(other.session_id, other.channel_id, other.client_name);
    }
  };
  static Key keyOf(const SubscribeFrameRequest& request);

  // Makes `stream` the current stream of its reader and returns the one it
  // replaces (null when there was none). The caller ends that one.
  std::shared_ptr<FrameStream> replace(std::shared_ptr<FrameStream> stream);
  // Forgets `stream` unless a newer stream has replaced it.
  void remove(const FrameStream& stream);
  // The current stream of `key`'s reader, or null.
  std::shared_ptr<FrameStream> find(const Key& key) const;
  // Every current stream.
  std::vector<std::shared_ptr<FrameStream>> all() const;
  size_t size() const;

 private:
  // Guards streams_. Never held while a stream is called.
  mutable Mutex mutex_;
  std::map<Key, std::shared_ptr<FrameStream>> streams_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace kavo

#endif  // KAVO_RELAY_STREAM_REGISTRY_H_
