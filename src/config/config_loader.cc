/*
 * Turns a JSON file into a checked Config at start-up. loadConfig picks the file, parses it and
 * hands each known section to its mapper. The mappers copy the members present through read(),
 * which selects a convert() overload by the field's type, so what the file omits keeps its earlier
 * value. Loading checks the kinds of values, not their ranges: validateConfig has to run
 * afterwards, once later overrides are in, and it stops at the first failure. The checks report
 * through fail(), which prints the reason and yields false. configToJsonText renders the result
 * with the same effective limits that validation tests.
 */
#include "config/config_loader.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "common/console.h"
#include "security/token_file.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Truncates toward zero; values beyond the signed 64-bit range saturate.
int64_t truncateToInt64(double value) {
  // The range is tested before the cast because converting a double outside the int64_t range is
  // undefined behaviour. -2.9 becomes -2, and 1e30 becomes the largest int64_t.
  const double truncated = std::trunc(value);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // here and gives the minimum. -2^63 itself is representable and goes on to the cast.
  if (!(truncated >= -kTwoTo63)) return std::numeric_limits<int64_t>::min();
  // Compared with 2^63 because the largest int64_t, 2^63 - 1, has no exact double; 2^63 is the
  // first value that no longer fits.
  if (truncated >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(truncated);
}

// The integer a numeric member gives: integers exactly (unsigned values
// beyond the signed 64-bit range saturate), floating numbers truncated
// toward zero, true 1 and false 0. Any other kind throws the library's own
// type error 302, "type must be number, but is ...".
int64_t wideInteger(const json& value) {
  // The parser stores a non-negative integer as unsigned and a negative one as signed, so 5 and -5
  // take different branches.
  switch (value.type()) {
    case json::value_t::number_unsigned: {
      const auto unsigned_value = value.get<uint64_t>();
      constexpr auto kMax = std::numeric_limits<int64_t>::max();
      return unsigned_value > static_cast<uint64_t>(kMax)
                 ? kMax
                 : static_cast<int64_t>(unsigned_value);
    }
    case json::value_t::number_integer:
      return value.get<int64_t>();
    case json::value_t::number_float:
      return truncateToInt64(value.get<double>());
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    default:
      // Only strings, null, arrays and other non-numeric kinds get here. The call is made for its
      // exception, which loadConfig turns into an error line.
      return value.get<int32_t>();  // throws type error 302
  }
}

// The two's complement bit pattern of the integer a numeric member gives,
// so that narrower fields keep its low bits.
uint64_t integerBits(const json& value) {
  // Unsigned values bypass wideInteger because its saturation would change the low bits: 2^63 has
  // 32 zero low bits, but saturated to 2^63 - 1 it would have 32 one bits and reach an int32_t
  // field as -1.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  return static_cast<uint64_t>(wideInteger(value));
}

// The convert() overloads stand before read() because its call finds them by ordinary lookup at
// that point; one for a new field type belongs here too. Since they take the field by non-const
// reference, a type without an overload, such as uint16_t, fails to compile instead of being
// narrowed silently.
void convert(const json& value, std::string& field) {
  field = value.get<std::string>();
}

// Stricter than the integer overloads: true and false are accepted, while 0 and 1 throw. An
// integer field, in contrast, takes true as 1.
void convert(const json& value, bool& field) { field = value.get<bool>(); }

// Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1, and 4294967297 becomes 1.
void convert(const json& value, int32_t& field) {
  field = static_cast<int32_t>(static_cast<uint32_t>(integerBits(value)));
}

void convert(const json& value, uint32_t& field) {
  field = static_cast<uint32_t>(integerBits(value));
}

// With 64 bits available nothing is cut off; a value too large saturates, so it stays large for
// the range checks.
void convert(const json& value, int64_t& field) { field = wideInteger(value); }

// A present member gives the optional a value, even when that value is 0; an absent one leaves the
// optional as it was.
void convert(const json& value, std::optional<int64_t>& field) {
  field = wideInteger(value);
}

// Copies the member `key` of `section` into `field` when it is present.
// Returns whether it was present.
template <typename Field>
bool read(const json& section, const char* key, Field& field) {
  // A member written as null counts as present, so it reaches convert() and throws instead of
  // selecting the default.
  const auto member = section.find(key);
  if (member == section.end()) return false;
  // Each overload converts before it assigns, so a value of the wrong kind throws with the field
  // still unchanged.
  convert(*member, field);
  return true;
}

// Applies `mapper` to the member `name` of `root` when it is present.
void applySection(Config& config, const json& root, const char* name,
                  void (*mapper)(Config&, const json&)) {
  // A missing section is no error, and names that applySections does not ask for are passed over.
  const auto section = root.find(name);
  if (section != root.end()) mapper(config, *section);
}

// The order here decides what a type error leaves behind, whatever the order in the file: a wrong
// member in "stats" finds "server" and "database" already applied and stops "logging" and all
// later sections from being read.
void applySections(Config& config, const json& root) {
  applySection(config, root, "server", applyServerSection);
  applySection(config, root, "database", applyDatabaseSection);
  applySection(config, root, "stats", applyStatsSection);
  applySection(config, root, "logging", applyLoggingSection);
  applySection(config, root, "performance", applyPerformanceSection);
  applySection(config, root, "channel", applyChannelSection);
  applySection(config, root, "session", applySessionSection);
  applySection(config, root, "metrics", applyMetricsSection);
  applySection(config, root, "limits", applyLimitsSection);
  applySection(config, root, "security", applySecuritySection);
  // The WebSocket settings read their own section through a member function, which does not have
  // the signature applySection expects.
  if (const auto ws = root.find("websocket"); ws != root.end()) {
    config.websocket.apply(*ws);
  }
}

// Writes `line` to standard error and returns false.
bool fail(const std::string& line) {
  // Returning false lets a check report and give up in one statement, "return fail(...)".
  Console::err(line);
  return false;
}

// Checks that `value` of the setting `name` lies in min..max.
bool inRange(const char* name, int64_t value, int64_t min, int64_t max) {
  // Both ends are allowed. The parameters are 64-bit so that narrower settings and full-width byte
  // counts share one check.
  if (value >= min && value <= max) return true;
  return fail(std::string("Invalid ") + name + ": " + std::to_string(value) +
              " (must be from " + std::to_string(min) + " to " +
              std::to_string(max) + ")");
}

bool limitsValid(const Config& config) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // One frame of the largest request must fit an answer under protobuf's
  // 2 GB message limit, with room to spare.
  constexpr int64_t kMaxMessage = int64_t{1} << 30;
  // Counts of things held in memory or in a 32-bit field of an answer.
  constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();
  // The checks are joined by &&, so the first value out of range prints its line and the rest are
  // not looked at.
  const LimitsSettings& limits = config.limits;
  // The response and per-session queue limits are checked as responseBytes() and
  // queueBytesPerSession() give them, not as stored. An upper bound of kMax only demands a
  // minimum. The tap counts and the idle timeout accept 0. The timeout ends at 2147483 seconds
  // because 2147483000 milliseconds still fit an int32_t, while one second more would not.
  return inRange("channel.max_channels_per_session",
                 config.channel.max_channels_per_session, 1,
                 std::numeric_limits<int32_t>::max()) &&
         inRange("limits.max_message_bytes", limits.max_message_bytes, 1024,
                 kMaxMessage) &&
         inRange("limits.max_response_bytes", limits.responseBytes(), 1,
                 kMaxMessage) &&
         inRange("limits.max_queue_bytes_per_channel",
                 limits.max_queue_bytes_per_channel, 1, kMax) &&
         inRange("limits.max_total_queue_bytes", limits.max_total_queue_bytes,
                 1, kMax) &&
         inRange("limits.max_queue_bytes_per_session",
                 limits.queueBytesPerSession(), 1, kMax) &&
         inRange("limits.max_sessions", limits.max_sessions, 1, kMax) &&
         inRange("limits.max_clients_per_session",
                 limits.max_clients_per_session, 1, kMaxCount) &&
         inRange("limits.max_taps_per_session", limits.max_taps_per_session, 0,
                 kMaxCount) &&
         inRange("limits.max_taps", limits.max_taps, 0, kMaxCount) &&
         inRange("limits.max_tap_queue_bytes", limits.max_tap_queue_bytes, 1,
                 kMax) &&
         inRange("limits.list_sessions_page_size",
                 limits.list_sessions_page_size, 1, 100000) &&
         inRange("limits.max_client_name_bytes", limits.max_client_name_bytes,
                 1, kMax) &&
         inRange("limits.connection_idle_timeout_seconds",
                 limits.connection_idle_timeout_seconds, 0,
                 std::numeric_limits<int32_t>::max() / 1000);
}

// Checks that the file of the setting `name`, when set, can be read.
bool readableFile(const char* name, const std::string& path) {
  // An empty path means that the setting is not used, which lets securityValid pass all its files
  // through here without testing each first.
  if (path.empty()) return true;
  std::ifstream file(path, std::ios::binary);
  // Opening alone does not show that there is content: peek() tries to read the first byte, so an
  // empty file is refused as well.
  if (file.is_open() && file.peek() != std::ifstream::traits_type::eof()) {
    return true;
  }
  return fail(std::string("Cannot read security.") + name + ": " + path +
              (file.is_open() ? " (empty file)" : ""));
}

// The files of the "security" section exist and can be read, they come in
// the combinations that make sense, and the tokens file parses.
bool securityValid(const SecuritySettings& security) {
  // The two emptiness tests differ exactly when one path is given without the other; both or
  // neither pass.
  if (security.tls_cert_file.empty() != security.tls_key_file.empty()) {
    return fail(
        "security.tls_cert_file and security.tls_key_file must be set "
        "together");
  }
  if (!security.client_ca_file.empty() && !security.tlsEnabled()) {
    return fail(
        "security.client_ca_file needs security.tls_cert_file and "
        "security.tls_key_file");
  }
  // Reached only with a consistent combination of paths. readableFile has already printed the
  // reason, so a plain false is returned; another fail() would add a second line.
  if (!readableFile("tls_cert_file", security.tls_cert_file) ||
      !readableFile("tls_key_file", security.tls_key_file) ||
      !readableFile("client_ca_file", security.client_ca_file)) {
    return false;
  }
  if (!security.tokensEnabled()) return true;
  // The entries are parsed only to learn whether the file loads; they are dropped on return, and
  // the configuration keeps just the path.
  std::vector<TokenEntry> entries;
  std::string error;
  if (!TokenFile::load(security.tokens_file, &entries, &error)) {
    return fail(error);
  }
  return true;
}

bool databaseDirectoryExists(const std::string& db_path) {
  // For "data/kavo.db" the parent is "data". A bare "kavo.db" has an empty parent, meaning the
  // working directory, and passes without a look at the disk.
  const fs::path parent = fs::path(db_path).parent_path();
  if (parent.empty() || fs::exists(parent)) return true;
  std::ostringstream quoted;
  // std::quoted puts the path between double quotes and escapes those inside it, so spaces at its
  // ends stay visible.
  quoted << std::quoted(parent.string());
  return fail("Database directory does not exist: " + quoted.str());
}

}  // namespace

std::string findConfigFile() {
  for (const char* candidate :
       {"./kavo_config.json", "/etc/kavo/kavo_config.json"}) {
    if (fs::exists(candidate)) return candidate;
  }
  const char* from_environment = std::getenv("KAVO_CONFIG_FILE");
  // The null test has to come first: getenv returns null for an unset variable, and a path cannot
  // be built from that.
  if (from_environment != nullptr && fs::exists(from_environment)) {
    return from_environment;
  }
  return "";
}

bool loadConfig(Config& config, const std::string& path) {
  // A path given by the caller is final: if it cannot be opened, loading fails instead of falling
  // back to discovery. Discovery runs outside the try block below, so its file-system errors reach
  // the caller as exceptions.
  const std::string file_path = path.empty() ? findConfigFile() : path;
  if (file_path.empty()) {
    Console::out("No config file found, using default configuration");
    config.applyDefaults();
    return true;
  }
  // Covers parsing and the mappers alike, so malformed JSON and a member of the wrong kind both
  // end as one printed line and false.
  try {
    std::ifstream file(file_path);
    if (!file.is_open())
      return fail("Failed to open config file: " + file_path);
    // Reads one value; whatever follows it in the file is not examined.
    json root;
    file >> root;
    file.close();
    // The values are laid over what config already holds, without a reset first. A root of another
    // kind, such as an array, applies nothing and still counts as loaded.
    if (root.is_object()) applySections(config, root);
    Console::out("Config loaded successfully from: " + file_path);
    return true;
  } catch (const std::exception& e) {
    return fail(std::string("Failed to load config: ") + e.what());
  }
}

void applyServerSection(Config& config, const json& section) {
  if (!section.is_object()) return;
  auto& server = config.server;
  read(section, "grpc_host", server.grpc_host);
  const auto port = section.find("grpc_port");
  // Does not use read(), because setGrpcPort needs the value before it is narrowed. 65537 is
  // stored as port 1 but also remembered as 65537, which validateConfig then rejects.
  if (port != section.end()) server.setGrpcPort(wideInteger(*port));
  read(section, "num_threads", server.num_threads);
  read(section, "max_connections", server.max_connections);
}

void applyDatabaseSection(Config& config, const json& section) {
  if (!section.is_object()) return;
  auto& database = config.database;
  read(section, "enable_persistence", database.enable_persistence);
  read(section, "db_path", database.db_path);
  read(section, "cache_size", database.cache_size);
  read(section, "cache_ttl_seconds", database.cache_ttl_seconds);
  read(section, "connection_pool_size", database.connection_pool_size);
}

void applyStatsSection(Config& config, const json& section) {
  if (!section.is_object()) return;
  auto& stats = config.stats;
  read(section, "enable_stats", stats.enable_stats);
  // Only a value just read needs expanding, since the default was expanded when config was built.
  // With HOME=/home/u, "~/stats" becomes "/home/u/stats".
  if (read(section, "db_dir", stats.db_dir)) {
    stats.db_dir = expandHome(stats.db_dir);
  }
  read(section, "db_name", stats.db_name);
  read(section, "stats_interval_seconds", stats.stats_interval_seconds);
  read(section, "schema_version", stats.schema_version);
  read(section, "console_output", stats.console_output);
}

void applyLoggingSection(Config& config, const json& section) {
  if (!section.is_object()) return;
  auto& logging = config.logging;
  // Any string is accepted here; an unknown level is refused later by validateConfig.
  read(section, "level", logging.level);
  read(section, "output", logging.output);
  read(section, "log_file", logging.log_file);
  read(section, "timestamps", logging.timestamps);
}

void applyPerformanceSection(Config& config, const json& section) {
  if (!section.is_object()) return;
  auto& performance = config.performance;
  read(section, "buffer_size", performance.buffer_size);
  read(section, "write_batch_size", performance.write_batch_size);
  read(section, "flush_interval_ms", performance.flush_interval_ms);
}

void applyChannelSection(Config& config, const json& section) {
  if (!section.is_object()) return;
  auto& channel = config.channel;
  read(section, "max_channels_per_session", channel.max_channels_per_session);
  read(section, "max_queue_size_per_channel",
       channel.max_queue_size_per_channel);
  read(section, "default_mode", channel.default_mode);
  read(section, "allow_dynamic_subscription",
       channel.allow_dynamic_subscription);
  read(section, "overflow_policy", channel.overflow_policy);
  read(section, "channel_cleanup_interval_ms",
       channel.channel_cleanup_interval_ms);
}

void applySessionSection(Config& config, const json& section) {
  if (!section.is_object()) return;
  auto& session = config.session;
  // Only a timeout given in the file is adjusted. The test follows the narrowing to 32 bits, so
  // 4294967295 arrives as -1 and is stored as 0.
  if (read(section, "idle_timeout_seconds", session.idle_timeout_seconds)) {
    // A timeout of 0 or less is stored as 0, one of 1 to 9 seconds as 10.
    int32_t& timeout = session.idle_timeout_seconds;
    if (timeout <= 0) {
      timeout = 0;
    } else if (timeout < 10) {
      timeout = 10;
    }
  }
  read(section, "cleanup_check_interval_seconds",
       session.cleanup_check_interval_seconds);
  read(section, "enable_session_cleanup", session.enable_session_cleanup);
}

void applyMetricsSection(Config& config, const json& section) {
  if (!section.is_object()) return;
  auto& metrics = config.metrics;
  read(section, "host", metrics.host);
  // The field is an int32_t, so 70000 is kept whole for validateConfig to reject, without the
  // separate record that the 16-bit gRPC port needs.
  read(section, "port", metrics.port);
  read(section, "token", metrics.token);
}

void applyLimitsSection(Config& config, const json& section) {
  if (!section.is_object()) return;
  auto& limits = config.limits;
  // Limits are stored as given, and limitsValid tests them later, so a file with an impossible
  // limit still loads and is refused at validation.
  read(section, "max_message_bytes", limits.max_message_bytes);
  read(section, "max_response_bytes", limits.max_response_bytes);
  read(section, "max_queue_bytes_per_channel",
       limits.max_queue_bytes_per_channel);
  read(section, "max_total_queue_bytes", limits.max_total_queue_bytes);
  read(section, "max_queue_bytes_per_session",
       limits.max_queue_bytes_per_session);
  read(section, "max_sessions", limits.max_sessions);
  read(section, "max_clients_per_session", limits.max_clients_per_session);
  read(section, "max_taps_per_session", limits.max_taps_per_session);
  read(section, "max_taps", limits.max_taps);
  read(section, "max_tap_queue_bytes", limits.max_tap_queue_bytes);
  read(section, "list_sessions_page_size", limits.list_sessions_page_size);
  read(section, "max_client_name_bytes", limits.max_client_name_bytes);
  read(section, "connection_idle_timeout_seconds",
       limits.connection_idle_timeout_seconds);
}

void applySecuritySection(Config& config, const json& section) {
  if (!section.is_object()) return;
  auto& security = config.security;
  // Only the paths are stored, exactly as written and without expandHome; securityValid is what
  // opens the files.
  read(section, "tls_cert_file", security.tls_cert_file);
  read(section, "tls_key_file", security.tls_key_file);
  read(section, "client_ca_file", security.client_ca_file);
  read(section, "tokens_file", security.tokens_file);
}

bool validateConfig(const Config& config) {
  const auto& server = config.server;
  // Has to be tested before grpc_port, which holds only the low 16 bits: 67000 is stored as 1464
  // and would pass the next check.
  if (server.grpc_port_out_of_range) {
    return fail("Invalid gRPC port: " +
                std::to_string(*server.grpc_port_out_of_range));
  }
  // No upper test is needed, as a uint16_t ends at 65535. 1023 is refused and 1024 accepted.
  if (server.grpc_port < 1024) {
    return fail("Invalid gRPC port: " + std::to_string(server.grpc_port));
  }
  if (server.num_threads < 1 || server.num_threads > 256) {
    return fail("Invalid thread count: " + std::to_string(server.num_threads));
  }
  if (config.database.cache_size < 100) {
    return fail("Cache size too small: " +
                std::to_string(config.database.cache_size));
  }
  // Uses the console's own lookup, so the accepted names are those it can turn into a level.
  if (!Console::levelNamed(config.logging.level)) {
    return fail("Invalid log level: " + config.logging.level +
                " (must be INFO, WARN or ERROR)");
  }
  // 0 passes because it means that the port is off. Unlike for gRPC, ports 1 to 1023 are accepted.
  if (config.metrics.port < 0 || config.metrics.port > UINT16_MAX) {
    return fail("Invalid metrics port: " + std::to_string(config.metrics.port));
  }
  // The database path matters only with persistence on; with it off, a missing directory does not
  // prevent the start. The helper prints its own reason.
  if (config.database.enable_persistence &&
      !databaseDirectoryExists(config.database.db_path)) {
    return false;
  }
  // The checks that open files come after the plain comparisons, so a bad number is reported
  // before any certificate or token file is read.
  return limitsValid(config) && securityValid(config.security) &&
         config.websocket.valid();
}

std::string configToJsonText(const Config& config) {
  const auto& server = config.server;
  const auto& database = config.database;
  const auto& stats = config.stats;
  const auto& logging = config.logging;
  const auto& performance = config.performance;
  // Starts as null and becomes an object at the first root["..."]. The channel, session and
  // metrics sections are not added, which also keeps the metrics token out of the text.
  json root;
  // The library makes an object of a braced list only if every element is a pair starting with a
  // string; one element of another shape would turn the whole section into an array.
  root["server"] = {{"grpc_host", server.grpc_host},
                    {"grpc_port", server.grpc_port},
                    {"num_threads", server.num_threads},
                    {"max_connections", server.max_connections}};
  root["database"] = {{"enable_persistence", database.enable_persistence},
                      {"db_path", database.db_path},
                      {"cache_size", database.cache_size},
                      {"cache_ttl_seconds", database.cache_ttl_seconds},
                      {"connection_pool_size", database.connection_pool_size}};
  root["stats"] = {{"enable_stats", stats.enable_stats},
                   {"db_dir", stats.db_dir},
                   {"db_name", stats.db_name},
                   {"stats_interval_seconds", stats.stats_interval_seconds},
                   {"schema_version", stats.schema_version},
                   {"console_output", stats.console_output}};
  root["logging"] = {{"level", logging.level},
                     {"output", logging.output},
                     {"log_file", logging.log_file}};
  root["performance"] = {{"buffer_size", performance.buffer_size},
                         {"write_batch_size", performance.write_batch_size},
                         {"flush_interval_ms", performance.flush_interval_ms}};
  const auto& limits = config.limits;
  // Two entries come from the accessors that limitsValid also uses, so the numbers printed are the
  // ones that were validated.
  root["limits"] = {
      {"max_message_bytes", limits.max_message_bytes},
      {"max_response_bytes", limits.responseBytes()},
      {"max_queue_bytes_per_channel", limits.max_queue_bytes_per_channel},
      {"max_total_queue_bytes", limits.max_total_queue_bytes},
      {"max_queue_bytes_per_session", limits.queueBytesPerSession()},
      {"max_sessions", limits.max_sessions},
      {"max_clients_per_session", limits.max_clients_per_session},
      {"max_taps_per_session", limits.max_taps_per_session},
      {"max_taps", limits.max_taps},
      {"max_tap_queue_bytes", limits.max_tap_queue_bytes},
      {"list_sessions_page_size", limits.list_sessions_page_size},
      {"max_client_name_bytes", limits.max_client_name_bytes},
      {"connection_idle_timeout_seconds",
       limits.connection_idle_timeout_seconds}};
  const auto& security = config.security;
  // Without any path set the key is left out altogether; with at least one, all four appear, the
  // unset ones as empty strings.
  if (security.anySet()) {
    // Paths only: the files' contents are never printed.
    root["security"] = {{"tls_cert_file", security.tls_cert_file},
                        {"tls_key_file", security.tls_key_file},
                        {"client_ca_file", security.client_ca_file},
                        {"tokens_file", security.tokens_file}};
  }
  // Added only when enabled, and rendered by the settings object that also parses the section.
  if (config.websocket.enabled()) root["websocket"] = config.websocket.toJson();
  return root.dump(2);
}

}  // namespace kavo
