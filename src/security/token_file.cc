/*
 * Reads a tokens file in two stages: read() gets the bounded text from disk, and parse() turns it
 * into entries. load() joins the two and puts the path into the error. Inside parse(), the helper
 * functions throw EntryError at the first wrong member, and parse() turns that into a false result
 * with the entry's index. Output arguments other than the error are written only on success, so a
 * caller's earlier entries survive a bad file.
 */
#include "security/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kavo {
namespace {

using nlohmann::json;

// Thrown for an entry of the wrong form; caught in parse().
struct EntryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The result refers into `entry` and is valid only as long as that JSON value.
const json& member(const json& entry, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end()) {
    throw EntryError(std::string("missing \"") + name + "\"");
  }
  return *found;
}

bool isAll(const json& value) { return value.is_string() && value == "*"; }

// "*" and an empty array are opposites here: "*" gives nullopt, which allows every session, while
// [] gives an empty set, which allows none.
std::optional<std::set<uint32_t>> sessionsOf(const json& value) {
  if (isAll(value)) return std::nullopt;
  if (!value.is_array()) {
    throw EntryError("\"sessions\" must be \"*\" or an array of session ids");
  }
  std::set<uint32_t> ids;
  for (const json& id : value) {
    // The range is checked on the 64-bit value before narrowing: 4294967295 is accepted, but
    // 4294967296 is refused, where a plain conversion would have made it session 0. Negative
    // numbers and fractions are not unsigned and fail the first test.
    if (!id.is_number_unsigned() ||
        id.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      throw EntryError("\"sessions\" holds something other than a session id");
    }
    ids.insert(id.get<uint32_t>());
  }
  return ids;
}

// Follows the same rule as sessionsOf(): nullopt allows every name, an empty set none. Repeated
// names collapse into one.
std::optional<std::set<std::string, std::less<>>> clientsOf(const json& value) {
  if (isAll(value)) return std::nullopt;
  if (!value.is_array()) {
    throw EntryError("\"clients\" must be \"*\" or an array of client names");
  }
  std::set<std::string, std::less<>> names;
  for (const json& name : value) {
    if (!name.is_string()) {
      throw EntryError("\"clients\" holds something other than a name");
    }
    names.insert(name.get<std::string>());
  }
  return names;
}

TokenEntry entryOf(const json& entry) {
  if (!entry.is_object()) throw EntryError("not an object");
  TokenEntry result;
  const json& sha = member(entry, "sha256");
  std::optional<TokenDigest> digest;
  // A value that is not a string leaves the digest empty, so it ends in the same error as
  // malformed hex.
  if (sha.is_string()) digest = TokenDigest::fromHex(sha.get<std::string>());
  if (!digest) throw EntryError("\"sha256\" must be 64 hex digits");
  result.digest = *digest;
  result.sessions = sessionsOf(member(entry, "sessions"));
  result.clients = clientsOf(member(entry, "clients"));
  const json& admin = member(entry, "admin");
  if (!admin.is_boolean()) throw EntryError("\"admin\" must be true or false");
  result.admin = admin.get<bool>();
  return result;
}

}  // namespace

bool TokenFile::parse(const std::string& text, std::vector<TokenEntry>* entries,
                      std::string* error) {
  // Exceptions off: a syntax error gives a discarded value, and its message
  // (which may quote the text) is not passed on.
  const json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) {
    *error = "not valid JSON";
    return false;
  }
  // The order matters: operator[] on a const object needs the key to exist, so contains() has to
  // come first.
  if (!root.is_object() || !root.contains("tokens") ||
      !root["tokens"].is_array()) {
    *error = "expected an object with a \"tokens\" array";
    return false;
  }
  // Entries collect in a local vector, so a bad entry halfway through leaves the caller's vector
  // as it was.
  std::vector<TokenEntry> parsed;
  const json& tokens = root["tokens"];
  for (size_t i = 0; i < tokens.size(); ++i) {
    try {
      parsed.push_back(entryOf(tokens[i]));
    } catch (const EntryError& e) {
      *error = "entry " + std::to_string(i) + ": " + e.what();
      return false;
    }
  }
  *entries = std::move(parsed);
  return true;
}

bool TokenFile::read(const std::string& path, std::string* text,
                     std::string* error) {
  // Opened without blocking, so that a FIFO put in the file's place cannot
  // hold the reading thread; it is refused below as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat status {};
  // Examines the opened descriptor, not the path, so the file that is checked is the one that is
  // read even if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &status) == 0;
  if (!ok) {
    *error = std::strerror(errno);
  } else if (S_ISDIR(status.st_mode)) {
    *error = "is a directory";
    ok = false;
  } else if (!S_ISREG(status.st_mode)) {
    *error = "not a regular file";
    ok = false;
  }
  std::string read_text;
  // One byte more than the bound tells a file that grew past it.
  char buffer[64 * 1024];
  // The loop goes on at exactly kMaxBytes, so a file of that size meets its end and passes, while
  // one more byte takes the text over the bound and is refused below. The text can pass the bound
  // by at most one buffer.
  while (ok && read_text.size() <= kMaxBytes) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count == 0) break;
    if (count < 0) {
      // A signal interrupted the read before any data came; it is simply tried again.
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      ok = false;
      break;
    }
    read_text.append(buffer, static_cast<size_t>(count));
  }
  ::close(fd);
  if (ok && read_text.size() > kMaxBytes) {
    *error = "larger than 16 MiB";
    ok = false;
  }
  if (ok) *text = std::move(read_text);
  return ok;
}

bool TokenFile::load(const std::string& path, std::vector<TokenEntry>* entries,
                     std::string* error) {
  std::string text;
  if (!read(path, &text, error)) {
    *error = "Cannot read tokens file: " + path + " (" + *error + ")";
    return false;
  }
  if (!parse(text, entries, error)) {
    *error = "Invalid tokens file " + path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace kavo
