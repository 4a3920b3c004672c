#ifndef KAVO_SECURITY_TOKEN_STORE_H_
#define KAVO_SECURITY_TOKEN_STORE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/periodic_task.h"
#include "common/report_once.h"
#include "security/token_entry.h"

namespace kavo {

// The tokens in force, read from the tokens file. `start` re-reads the file
// on a background thread every `reload_interval_us`; a changed file that
// parses replaces the tokens, one that does not is reported in one line and
// the previous tokens stay in force. So does one that cannot be read (gone,
// a directory, unreadable, larger than 16 MiB): each distinct failure is
// printed once, not at every check, and nothing thrown ends the reloading.
// Thread-safe: `find` may run on any
// thread while the file is reloaded.
class TokenStore {
 public:
  static constexpr int64_t kReloadIntervalUs = 1000000;

  // Reads the file once. Throws std::runtime_error, with a message naming
  // the file (or the entry at fault), when it cannot be read or parsed.
  explicit TokenStore(std::string path,
                      int64_t reload_interval_us = kReloadIntervalUs);
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Starts the reload thread; stop (or the destructor) joins it.
  void start();
  void stop();

  // The entry whose digest is that of `token`, or null. Every entry is
  // compared, each in constant time, so the time taken does not tell how
  // close a guess came. The entry stays valid while the caller holds it,
  // whatever reloads happen meanwhile.
  std::shared_ptr<const TokenEntry> find(std::string_view token) const;

  // Reads the file now when its text changed since the last read. Returns
  // true when new tokens took effect. Never throws. Called by the reload
  // thread; public for tests.
  bool reloadIfChanged();

 private:
  bool reload();
  // Prints "⚠️  <failure>; the previous tokens stay in force" unless the
  // same failure was printed since the last good read.
  void reportFailure(const std::string& failure);

  using Entries = std::shared_ptr<const std::vector<TokenEntry>>;
  Entries entries() const;

  // Constant after construction.
  const std::string path_;
  const int64_t reload_interval_us_;

  // Only touched by the constructor and the reload thread. The text last
  // read, good or bad (a bad file is reported once, not at every check);
  // empty after a failed read. The failures printed since the last good
  // read.
  std::optional<std::string> last_text_;
  ReportOnce failures_;

  // Guards entries_, which is swapped whole so that find() works on a
  // snapshot without holding the lock while it compares.
  mutable Mutex mutex_;
  Entries entries_ ABSL_GUARDED_BY(mutex_);

  // Declared last: joined before the members it uses are destroyed.
  PeriodicTask reloader_;
};

}  // namespace kavo

#endif  // KAVO_SECURITY_TOKEN_STORE_H_
