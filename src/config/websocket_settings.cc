/*
 * Reads the websocket section into the settings struct, checks it and writes it back as JSON.
 * apply overwrites only the fields whose keys are present, so the defaults survive an absent or
 * partial section. It checks no ranges; that is left to valid, to be called afterwards.
 */
#include "config/websocket_settings.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>

#include "common/console.h"

namespace kavo {
namespace {

template <typename Field>
void read(const nlohmann::json& section, const char* key, Field& field) {
  // A member whose JSON type cannot convert, null included, makes get throw; fields read earlier
  // keep their new values.
  const auto member = section.find(key);
  if (member != section.end()) field = member->get<Field>();
}

bool inRange(const char* name, int64_t value, int64_t min, int64_t max) {
  if (value >= min && value <= max) return true;
  Console::err(std::string("Invalid websocket.") + name + ": " +
               std::to_string(value) + " (must be from " + std::to_string(min) +
               " to " + std::to_string(max) + ")");
  return false;
}

}  // namespace

int32_t WebSocketSettings::threadCount() const {
  if (threads > 0) return threads;
  // hardware_concurrency returns 0 when the count is unknown, so at least one loop runs.
  return static_cast<int32_t>(
      std::max(1u, std::thread::hardware_concurrency()));
}

void WebSocketSettings::apply(const nlohmann::json& section) {
  if (!section.is_object()) return;
  read(section, "host", host);
  read(section, "port", port);
  read(section, "threads", threads);
  read(section, "max_connections", max_connections);
  read(section, "max_buffered_bytes", max_buffered_bytes);
  read(section, "ping_interval_seconds", ping_interval_seconds);
  read(section, "pong_timeout_seconds", pong_timeout_seconds);
}

bool WebSocketSettings::valid() const {
  constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
  // The chain stops at the first failure, so at most one line is printed. The interval is checked
  // before it bounds the pong timeout: at 20 seconds, a timeout of 21 is refused.
  return inRange("port", port, 0, UINT16_MAX) &&
         inRange("threads", threads, 0, 256) &&
         inRange("max_connections", max_connections, 1, kIntMax) &&
         inRange("max_buffered_bytes", max_buffered_bytes, 1024,
                 std::numeric_limits<int64_t>::max()) &&
         inRange("ping_interval_seconds", ping_interval_seconds, 1, 3600) &&
         inRange("pong_timeout_seconds", pong_timeout_seconds, 1,
                 ping_interval_seconds);
}

nlohmann::json WebSocketSettings::toJson() const {
  return {{"host", host},
          {"port", port},
          {"threads", threads},
          {"max_connections", max_connections},
          {"max_buffered_bytes", max_buffered_bytes},
          {"ping_interval_seconds", ping_interval_seconds},
          {"pong_timeout_seconds", pong_timeout_seconds}};
}

}  // namespace kavo
