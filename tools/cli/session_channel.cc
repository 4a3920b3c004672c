/*
 * Splits the text at its first slash and then at each comma, has parseId check every number, and
 * fills the caller's value only once the whole text has parsed.
 */
#include "cli/session_channel.h"

#include <cstdlib>
#include <utility>

namespace kavo {
namespace {

// A whole unsigned 32-bit decimal number.
bool parseId(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // Ten digits at most, so this cannot overflow 64 bits and the range check below sees the true
  // value.
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool SessionChannel::parse(const std::string& text, SessionChannel* out,
                           std::string* error) {
  *error = "'" + text + "' is not SESSION/CHANNEL (e.g. 5/1)";
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  SessionChannel parsed;
  if (!parseId(text.substr(0, slash), &parsed.session_id)) return false;
  std::string rest = text.substr(slash + 1);
  while (true) {
    const size_t comma = rest.find(',');
    uint32_t id = 0;
    // For "5/1,2" this reads 1, then 2, where no comma is left and substr takes the rest. "5/1,"
    // leaves an empty rest, which is refused.
    if (!parseId(rest.substr(0, comma), &id)) return false;
    parsed.channel_ids.push_back(id);
    if (comma == std::string::npos) break;
    rest = rest.substr(comma + 1);
  }
  *out = std::move(parsed);
  // The message was set before parsing, so each early return already carries it; success has to
  // clear it.
  error->clear();
  return true;
}

}  // namespace kavo
