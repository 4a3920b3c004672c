/*
 * Keeps the current stream for each reader in a map under one mutex. A new stream enters through
 * replace, which hands the displaced one back to the caller, and leaves through remove, which acts
 * only if that very stream is still current. Lookups return shared pointers, so a stream found
 * here stays alive after the lock is gone.
 */
#include "relay/stream_registry.h"

#include <utility>

namespace kavo {

StreamRegistry::Key StreamRegistry::keyOf(
    const SubscribeFrameRequest& request) {
  return Key{request.session_id(), request.channel_id(), request.client_name()};
}

std::shared_ptr<FrameStream> StreamRegistry::replace(
    std::shared_ptr<FrameStream> stream) {
  const Key key = keyOf(stream->request());
  MutexLock lock(mutex_);
  std::shared_ptr<FrameStream>& current = streams_[key];
  // For a new key the slot starts out null, so the swap leaves null in `stream` as the result.
  std::swap(current, stream);
  return stream;
}

void StreamRegistry::remove(const FrameStream& stream) {
  // Declared before the lock and so destroyed after it: if this was the last reference, the
  // stream's destructor runs unlocked.
  std::shared_ptr<FrameStream> removed;  // released after the lock
  MutexLock lock(mutex_);
  auto found = streams_.find(keyOf(stream.request()));
  // Comparing addresses matters when a replaced stream ends late: its key now leads to the newer
  // stream, which must stay.
  if (found == streams_.end() || found->second.get() != &stream) return;
  removed = std::move(found->second);
  streams_.erase(found);
}

std::shared_ptr<FrameStream> StreamRegistry::find(const Key& key) const {
  MutexLock lock(mutex_);
  auto found = streams_.find(key);
  return found == streams_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<FrameStream>> StreamRegistry::all() const {
  MutexLock lock(mutex_);
  // A snapshot in key order: session, then channel, then client name.
  std::vector<std::shared_ptr<FrameStream>> result;
  result.reserve(streams_.size());
  for (const auto& [key, stream] : streams_) result.push_back(stream);
  return result;
}

size_t StreamRegistry::size() const {
  MutexLock lock(mutex_);
  return streams_.size();
}

}  // namespace kavo
