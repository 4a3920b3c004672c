#include "security/token_store.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "common/console.h"
#include "security/token_file.h"

namespace kavo {
namespace {

// The file's text, or nullopt when it cannot be read.
std::optional<std::string> readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)),
                   std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return text;
}

}  // namespace

TokenStore::TokenStore(std::string path, int64_t reload_interval_us)
    : path_(std::move(path)), reload_interval_us_(reload_interval_us) {
  const std::optional<std::string> text = readText(path_);
  if (!text) throw std::runtime_error("Cannot read tokens file: " + path_);
  std::vector<TokenEntry> parsed;
  std::string error;
  if (!TokenFile::parse(*text, &parsed, &error)) {
    throw std::runtime_error("Invalid tokens file " + path_ + ": " + error);
  }
  last_text_ = *text;
  entries_ = std::make_shared<const std::vector<TokenEntry>>(std::move(parsed));
}

TokenStore::~TokenStore() { stop(); }

void TokenStore::start() {
  reloader_.start(reload_interval_us_, [this] { reloadIfChanged(); });
}

void TokenStore::stop() { reloader_.stop(); }

bool TokenStore::reloadIfChanged() {
  const std::optional<std::string> text = readText(path_);
  if (!text) {
    // Reported once per disappearance: the empty text then stands for it.
    if (!last_text_.empty()) {
      Console::err("⚠️  Cannot read tokens file " + path_ +
                   "; the previous tokens stay in force");
      last_text_.clear();
    }
    return false;
  }
  if (*text == last_text_) return false;
  last_text_ = *text;
  std::vector<TokenEntry> parsed;
  std::string error;
  if (!TokenFile::parse(*text, &parsed, &error)) {
    Console::err("⚠️  Invalid tokens file " + path_ + ": " + error +
                 "; the previous tokens stay in force");
    return false;
  }
  const size_t count = parsed.size();
  {
    MutexLock lock(mutex_);
    entries_ =
        std::make_shared<const std::vector<TokenEntry>>(std::move(parsed));
  }
  Console::out("🔑 Tokens file reloaded: " + std::to_string(count) +
               " token(s) in force");
  return true;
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
