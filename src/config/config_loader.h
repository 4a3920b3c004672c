#ifndef KAVO_CONFIG_CONFIG_LOADER_H_
#define KAVO_CONFIG_CONFIG_LOADER_H_

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "config/config.h"

namespace kavo {

// Discovery, loading, validation and rendering of the JSON configuration
// file. All functions run on the main thread during start-up; they print
// their own progress and error lines.

// Returns the first of "./kavo_config.json", "/etc/kavo/kavo_config.json"
// and the file named by KAVO_CONFIG_FILE that exists, or an empty text.
// A file-system error other than "not found" is thrown.
std::string findConfigFile();

// Fills `config` from the file at `path`, or from the discovered file when
// `path` is empty. With no file at all, resets `config` to its defaults and
// returns true. Returns false, after printing the reason to standard error,
// when the file cannot be opened, is not valid JSON or holds a member of the
// wrong type; members applied before a type error keep their new values.
bool loadConfig(Config& config, const std::string& path);

// Section mappers: each copies the members of one section object that are
// present, in the order of the section's fields, converting them to the
// field's type. A value that is not an object is ignored. A member of the
// wrong kind throws the JSON library's type error 302.
void applyServerSection(Config& config, const nlohmann::json& section);
void applyDatabaseSection(Config& config, const nlohmann::json& section);
void applyStatsSection(Config& config, const nlohmann::json& section);
void applyLoggingSection(Config& config, const nlohmann::json& section);
void applyPerformanceSection(Config& config, const nlohmann::json& section);
void applyChannelSection(Config& config, const nlohmann::json& section);
void applySessionSection(Config& config, const nlohmann::json& section);
void applyMetricsSection(Config& config, const nlohmann::json& section);
void applyLimitsSection(Config& config, const nlohmann::json& section);
void applySecuritySection(Config& config, const nlohmann::json& section);

// Returns true when the server may start. Otherwise writes the first failed
// check to standard error and returns false. A file-system error other than
// "not found" while checking the database directory is thrown.
bool validateConfig(const Config& config);

// Renders the "server", "database", "stats", "logging", "performance" and
// "limits" sections as JSON (the last with the limits in force), and the
// "security" section's paths when any is set, indented by 2,
// keys in ascending order, non-ASCII text written as is. Throws the JSON
// library's type error 316 when a string holds bytes that are not valid UTF-8.
std::string configToJsonText(const Config& config);

}  // namespace kavo

#endif  // KAVO_CONFIG_CONFIG_LOADER_H_
