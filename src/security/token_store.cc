/*
 * Keeps the current token entries in a shared, immutable vector and replaces that vector when the
 * file's text changes. The constructor loads the first set or throws; after start(), the
 * background task calls reloadIfChanged(), which compares, parses and swaps. find() takes a
 * snapshot under the lock and searches it without the lock, so a reload never alters a vector that
 * is being searched.
 */
#include "security/token_store.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/console.h"
#include "security/token_file.h"

namespace kavo {

TokenStore::TokenStore(std::string path, int64_t reload_interval_us)
    : path_(std::move(path)), reload_interval_us_(reload_interval_us) {
  std::string text;
  std::string error;
  if (!TokenFile::read(path_, &text, &error)) {
    throw std::runtime_error("Cannot read tokens file: " + path_ + " (" +
                             error + ")");
  }
  std::vector<TokenEntry> parsed;
  if (!TokenFile::parse(text, &parsed, &error)) {
    throw std::runtime_error("Invalid tokens file " + path_ + ": " + error);
  }
  last_text_ = std::move(text);
  // No lock is taken, as no other thread can know the object yet.
  entries_ = std::make_shared<const std::vector<TokenEntry>>(std::move(parsed));
}

TokenStore::~TokenStore() { stop(); }

void TokenStore::start() {
  reloader_.start(
      reload_interval_us_, [this] { reloadIfChanged(); },
      PeriodicTask::FirstRun::kAfterInterval, "The tokens file reload");
}

void TokenStore::stop() { reloader_.stop(); }

bool TokenStore::reloadIfChanged() {
  try {
    return reload();
  } catch (const std::exception& e) {
    reportFailure(std::string("Cannot reload tokens file ") + path_ + " (" +
                  e.what() + ")");
  }
  return false;
}

bool TokenStore::reload() {
  std::string text;
  std::string error;
  if (!TokenFile::read(path_, &text, &error)) {
    // Read again in full once it can be read: the same text as before the
    // failure then takes effect again, with its line.
    last_text_.reset();
    reportFailure("Cannot read tokens file " + path_ + " (" + error + ")");
    return false;
  }
  // An empty last_text_ equals no text, so after a failed read even an unchanged file is parsed
  // again.
  if (text == last_text_) return false;
  // Remembered before parsing, so that a bad file is not parsed and reported again at every check.
  last_text_ = text;
  std::vector<TokenEntry> parsed;
  if (!TokenFile::parse(text, &parsed, &error)) {
    reportFailure("Invalid tokens file " + path_ + ": " + error);
    return false;
  }
  // After a good read the same failure counts as new and is printed if it comes back.
  failures_.clear();
  const size_t count = parsed.size();
  {
    // Parsing is finished by now, so the lock is held only for the swap.
    MutexLock lock(mutex_);
    entries_ =
        std::make_shared<const std::vector<TokenEntry>>(std::move(parsed));
  }
  Console::out("🔑 Tokens file reloaded: " + std::to_string(count) +
               " token(s) in force");
  return true;
}

void TokenStore::reportFailure(const std::string& failure) {
  if (!failures_.isNew(failure)) return;
  Console::err("⚠️  " + failure + "; the previous tokens stay in force");
}

TokenStore::Entries TokenStore::entries() const {
  MutexLock lock(mutex_);
  return entries_;
}

std::shared_ptr<const TokenEntry> TokenStore::find(
    std::string_view token) const {
  const TokenDigest digest = TokenDigest::of(token);
  const Entries snapshot = entries();
  const TokenEntry* match = nullptr;
  for (const TokenEntry& entry : *snapshot) {
    // No early exit: every entry costs the same.
    if (entry.digest.sameAs(digest) && match == nullptr) match = &entry;
  }
  if (match == nullptr) return nullptr;
  // Shares the snapshot's ownership: the entry lives as long as it.
  return std::shared_ptr<const TokenEntry>(snapshot, match);
}

}  // namespace kavo
