/*
 * Tests the path of a configuration file: finding it, loading its JSON into a Config, validating
 * the result and dumping it as text. Loading changes the caller's Config field by field and
 * reports problems through its return value and the error stream, but lets file system errors out
 * as exceptions. Conversion is lenient, and range checks are mostly left to validation, so the
 * loading tests expect odd numbers to be accepted and the validation tests expect them to be
 * refused. The fixtures work on files in a test directory and compare the printed text exactly.
 */
#include "config/config_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "config/test_helpers.h"

namespace kavo::test {
namespace {

namespace fs = std::filesystem;

class LoadConfigTest : public ConfigDirectoryTest {
 protected:
  struct Outcome {
    bool ok = false;
    Config config;
    CapturedOutput output;
  };

  // Writes `json` to a file and loads it into a default Config.
  Outcome loadText(const std::string& json) {
    // The file has a fixed name, so each call on the same fixture replaces the previous text.
    return loadPath(dir_.write("settings.json", json));
  }

  // Starts from a default Config. An empty path makes loadConfig search for a file, and a relative
  // one is taken from the working directory.
  Outcome loadPath(const std::string& path) {
    Outcome outcome;
    outcome.output =
        captureOutput([&] { outcome.ok = loadConfig(outcome.config, path); });
    return outcome;
  }
};

TEST_F(LoadConfigTest, ConvertsNumbersAsTheFieldTypesRequire) {
  using Field = std::function<int64_t(const Config&)>;
  // The fields are widened to int64_t, so an unsigned 4294967295 and a signed -1 stay different in
  // the comparison.
  const Field port = [](const Config& c) { return c.server.grpc_port; };
  const Field threads = [](const Config& c) { return c.server.num_threads; };
  const Field cache = [](const Config& c) { return c.database.cache_size; };
  const Field queue = [](const Config& c) {
    return c.channel.max_queue_size_per_channel;
  };
  const Field idle = [](const Config& c) {
    return c.session.idle_timeout_seconds;
  };
  const Field persistence = [](const Config& c) {
    return c.database.enable_persistence ? 1 : 0;
  };
  // Fractions are cut towards zero (-7.9 gives -7) and booleans count as 1 or 0. Integers wider
  // than the field keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1, while 2147483648
  // turns into the smallest int. An idle timeout is then adjusted: negative values become 0, 0
  // stays 0, and 1 to 9 are raised to 10. Since the fraction goes first, 9.9 becomes 9 and then
  // 10.
  struct Case {
    const char* json;
    Field field;
    int64_t expected;
  } cases[] = {
      {R"({"server": {"grpc_port": 50051}})", port, 50051},
      {R"({"server": {"grpc_port": 50051.9}})", port, 50051},
      {R"({"server": {"grpc_port": 65535}})", port, 65535},
      {R"({"server": {"num_threads": true}})", threads, 1},
      {R"({"server": {"num_threads": false}})", threads, 0},
      {R"({"server": {"num_threads": -7.9}})", threads, -7},
      {R"({"database": {"cache_size": 4294967297}})", cache, 1},
      {R"({"database": {"cache_size": 2147483648}})", cache, INT32_MIN},
      {R"({"database": {"cache_size": -1}})", cache, -1},
      {R"({"database": {"cache_size": 18446744073709551615}})", cache, -1},
      {R"({"database": {"enable_persistence": true}})", persistence, 1},
      {R"({"channel": {"max_queue_size_per_channel": -1}})", queue, UINT32_MAX},
      {R"({"channel": {"max_queue_size_per_channel": 4294967296}})", queue, 0},
      {R"({"channel": {"max_queue_size_per_channel": 7.5}})", queue, 7},
      {R"({"session": {"idle_timeout_seconds": 5}})", idle, 10},
      {R"({"session": {"idle_timeout_seconds": 1}})", idle, 10},
      {R"({"session": {"idle_timeout_seconds": 9.9}})", idle, 10},
      {R"({"session": {"idle_timeout_seconds": 10}})", idle, 10},
      {R"({"session": {"idle_timeout_seconds": 11}})", idle, 11},
      {R"({"session": {"idle_timeout_seconds": 0}})", idle, 0},
      {R"({"session": {"idle_timeout_seconds": -3}})", idle, 0},
      // Low 32 bits are 5, so the clamp sees 5.
      {R"({"session": {"idle_timeout_seconds": 4294967301}})", idle, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Outcome outcome = loadText(c.json);
    // Shows the error text of the loader and ends the test, since the field of a failed load would
    // tell nothing.
    ASSERT_TRUE(outcome.ok) << outcome.output.err;
    EXPECT_EQ(c.field(outcome.config), c.expected);
  }
}

// The 16-bit field cannot show that a port was too large, so the number itself is kept beside it
// for validation. Of 70000, 4464 is stored and 70000 remembered; 65536 leaves 0. A fraction is cut
// before the check, and 1e30 is limited to the largest int64_t, whose low 16 bits are all set,
// hence 65535.
TEST_F(LoadConfigTest, KeepsAPortThatDoesNotFitAsGiven) {
  struct Case {
    const char* json;
    uint16_t low_bits;
    int64_t as_given;
  } cases[] = {
      {R"({"server": {"grpc_port": 70000}})", 4464, 70000},
      {R"({"server": {"grpc_port": 65536}})", 0, 65536},
      {R"({"server": {"grpc_port": -1}})", 65535, -1},
      {R"({"server": {"grpc_port": 70000.5}})", 4464, 70000},
      {R"({"server": {"grpc_port": 1e30}})", 65535, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Outcome outcome = loadText(c.json);
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.config.server.grpc_port, c.low_bits);
    // Compares an optional with a plain number, so an unset optional fails the check as well.
    EXPECT_EQ(outcome.config.server.grpc_port_out_of_range, c.as_given);
  }
  // A later port that fits clears the earlier one.
  Config config;
  // Leaves a remembered 70000 behind, which the load below has to clear along with storing the new
  // port.
  config.server.setGrpcPort(70000);
  dir_.write("fits.json", R"({"server": {"grpc_port": 2000}})");
  captureOutput([&] { loadConfig(config, "fits.json"); });
  EXPECT_EQ(config.server.grpc_port, 2000);
  EXPECT_FALSE(config.server.grpc_port_out_of_range);
}

TEST_F(LoadConfigTest, AppliesEveryFieldOfEverySection) {
  // The numbers all differ, so two fields swapped in the loader would show. 8000000000 does not
  // fit in 32 bits and proves that the total queue limit is wider, 20.7 is cut to 20, and a limit
  // given as true becomes 1.
  const Outcome outcome = loadText(R"({
    "server": {"grpc_host": "127.0.0.1", "grpc_port": 6000,
               "num_threads": 3, "max_connections": 4},
    "database": {"enable_persistence": true, "db_path": "~/k.db",
                 "cache_size": 500, "cache_ttl_seconds": 6,
                 "connection_pool_size": 7},
    "stats": {"enable_stats": true, "db_dir": "~/stats", "db_name": "~/s.db",
              "stats_interval_seconds": 8, "schema_version": 9,
              "console_output": false},
    "logging": {"level": "DEBUG", "output": "fïle", "log_file": "/x.log"},
    "performance": {"buffer_size": 11, "write_batch_size": 12,
                    "flush_interval_ms": 13},
    "channel": {"max_channels_per_session": 14,
                "max_queue_size_per_channel": 15, "default_mode": "auto",
                "allow_dynamic_subscription": false,
                "overflow_policy": "drop_newest",
                "channel_cleanup_interval_ms": 16},
    "session": {"idle_timeout_seconds": 17,
                "cleanup_check_interval_seconds": 18,
                "enable_session_cleanup": false},
    "limits": {"max_message_bytes": 19, "max_response_bytes": 20.7,
               "max_queue_bytes_per_channel": 21,
               "max_total_queue_bytes": 8000000000, "max_sessions": 23,
               "max_client_name_bytes": true,
               "connection_idle_timeout_seconds": 25,
               "max_queue_bytes_per_session": 26,
               "max_clients_per_session": 27, "max_taps_per_session": 28,
               "max_taps": 29, "max_tap_queue_bytes": 30,
               "list_sessions_page_size": 31}
  })");
  ASSERT_TRUE(outcome.ok) << outcome.output.err;
  // Only db_dir is expanded; db_path and db_name are taken unchanged.
  EXPECT_EQ(allFields(outcome.config),
            "grpc_host=127.0.0.1\ngrpc_port=6000\ngrpc_port_out_of_range=none\n"
            "num_threads=3\nmax_connections=4\nenable_persistence=1\n"
            "db_path=~/k.db\ncache_size=500\ncache_ttl_seconds=6\n"
            "connection_pool_size=7\nenable_stats=1\ndb_dir=/home/u/stats\n"
            "db_name=~/s.db\nstats_interval_seconds=8\nschema_version=9\n"
            "console_output=0\nlevel=DEBUG\noutput=fïle\nlog_file=/x.log\n"
            "buffer_size=11\nwrite_batch_size=12\nflush_interval_ms=13\n"
            "max_channels_per_session=14\nmax_queue_size_per_channel=15\n"
            "default_mode=auto\nallow_dynamic_subscription=0\n"
            "overflow_policy=drop_newest\nchannel_cleanup_interval_ms=16\n"
            "idle_timeout_seconds=17\ncleanup_check_interval_seconds=18\n"
            "enable_session_cleanup=0\nmax_message_bytes=19\n"
            "max_response_bytes=20\nmax_queue_bytes_per_channel=21\n"
            "max_total_queue_bytes=8000000000\nmax_queue_bytes_per_session=26\n"
            "max_sessions=23\nmax_clients_per_session=27\n"
            "max_taps_per_session=28\nmax_taps=29\nmax_tap_queue_bytes=30\n"
            "list_sessions_page_size=31\n"
            "max_client_name_bytes=1\nconnection_idle_timeout_seconds=25\n");
}

// Content that does not match is ignored without a message: a section that is not an object,
// unknown keys, names in the wrong case, and even a top level that is an array or a number.
// Parsing ends after the first complete value, so text behind it does no harm.
TEST_F(LoadConfigTest, AcceptsFilesThatChangeNothing) {
  const std::string defaults = allFields(Config());
  const char* inputs[] = {
      "{}",
      R"({"server": "not an object", "session": [1, 2], "stats": 5})",
      R"({"Server": {"grpc_port": 80}, "server": {"GRPC_PORT": 80, "x": 1}})",
      "[1, 2]",
      "42",
      "{} trailing text that is never examined",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    const Outcome outcome = loadText(input);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(allFields(outcome.config), defaults);
    // Success is reported even though nothing was applied.
    EXPECT_EQ(outcome.output.out, "Config loaded successfully from: " +
                                      dir_.file("settings.json") + "\n");
    EXPECT_EQ(outcome.output.err, "");
  }
}

// Syntax errors and wrong value types both make the load fail with the text of the JSON library's
// exception. Type checks are one-sided: a number field accepts true, but a boolean field refuses
// 1. A null is refused too and does not mean "keep the default".
TEST_F(LoadConfigTest, ReportsTheLibraryErrorOfABadFile) {
  const std::string prefix = "Failed to load config: [json.exception.";
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"server": {"grpc_port": "50051"}})",
       "type_error.302] type must be number, but is string"},
      {R"({"server": {"num_threads": null}})",
       "type_error.302] type must be number, but is null"},
      {R"({"database": {"cache_size": [1]}})",
       "type_error.302] type must be number, but is array"},
      {R"({"session": {"idle_timeout_seconds": {}}})",
       "type_error.302] type must be number, but is object"},
      {R"({"server": {"grpc_host": 1}})",
       "type_error.302] type must be string, but is number"},
      {R"({"stats": {"console_output": "true"}})",
       "type_error.302] type must be boolean, but is string"},
      {R"({"database": {"enable_persistence": 1}})",
       "type_error.302] type must be boolean, but is number"},
      // Field order decides, not the order of keys in the object.
      {R"({"server": {"max_connections": "x", "num_threads": null}})",
       "type_error.302] type must be number, but is null"},
      // Sections apply in a fixed order: database before stats.
      {R"({"stats": {"enable_stats": 1}, "database": {"cache_size": "x"}})",
       "type_error.302] type must be number, but is string"},
      {R"({"server": {"grpc_port": 5000,}})",
       "parse_error.101] parse error at line 1, column 31: syntax error while "
       "parsing object key - unexpected '}'; expected string literal"},
      {"",
       "parse_error.101] parse error at line 1, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal"},
      {"// comment\n{}",
       "parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid "
       "literal; last read: '/'"},
      {"{\n  \"server\": {\n    \"grpc_port\": \n  }\n}",
       "parse_error.101] parse error at line 4, column 3: syntax error while "
       "parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {R"({"server": {"grpc_port": 1e400}})",
       "out_of_range.406] number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Outcome outcome = loadText(c.json);
    EXPECT_FALSE(outcome.ok);
    // Comparing the whole text also proves that only the first error is printed.
    EXPECT_EQ(outcome.output.err, prefix + c.message + "\n");
    EXPECT_EQ(outcome.output.out, "");
  }
}

// There is no rollback. Fields are applied in a fixed order until one fails, so the host before
// the bad port is kept, while the thread count after it and the later database section keep their
// defaults of 8 and 1000.
TEST_F(LoadConfigTest, KeepsMembersAppliedBeforeATypeError) {
  const Outcome outcome = loadText(R"({
    "server": {"grpc_host": "10.0.0.1", "grpc_port": "x", "num_threads": 3},
    "database": {"cache_size": 500}})");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.config.server.grpc_host, "10.0.0.1");
  EXPECT_EQ(outcome.config.server.num_threads, 8);
  EXPECT_EQ(outcome.config.database.cache_size, 1000);
}

// A path given by name is final: if it cannot be opened, the load fails and does not turn to the
// search, although the search would find a file here.
TEST_F(LoadConfigTest, FailsOnAFileThatCannotBeOpened) {
  dir_.write("kavo_config.json", "{}");  // never tried for a named path
  const Outcome outcome = loadPath("missing.json");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.output.err, "Failed to open config file: missing.json\n");
  EXPECT_EQ(outcome.output.out, "");
}

TEST_F(LoadConfigTest, WithoutAnyFileResetsToDefaults) {
  // Built by hand because loadPath starts from a default Config, which could not show a reset.
  Outcome outcome;
  outcome.config.server.num_threads = 3;
  // Sets both the port and the remembered number, so the comparison below covers the clearing of
  // each.
  outcome.config.server.setGrpcPort(70000);
  outcome.output =
      captureOutput([&] { outcome.ok = loadConfig(outcome.config, ""); });
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(allFields(outcome.config), allFields(Config()));
  EXPECT_EQ(outcome.output.out,
            "No config file found, using default configuration\n");
}

// The reported path is the one the search produced, with its leading "./".
TEST_F(LoadConfigTest, LoadsTheDiscoveredFileWhenNoneIsNamed) {
  dir_.write("kavo_config.json", R"({"server": {"num_threads": 5}})");
  const Outcome outcome = loadPath("");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.config.server.num_threads, 5);
  EXPECT_EQ(outcome.output.out,
            "Config loaded successfully from: ./kavo_config.json\n");
}

class FindConfigFileTest : public ConfigDirectoryTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the tests use its directory and environment, and a skip
    // returns from this method at once.
    ConfigDirectoryTest::SetUp();
    // A real file at this system path could be what the search returns, which would upset the
    // expected results, so the tests are skipped on such a machine.
    if (fs::exists("/etc/kavo/kavo_config.json")) {
      GTEST_SKIP() << "/etc/kavo/kavo_config.json exists on this machine";
    }
  }
};

TEST_F(FindConfigFileTest, FindsNothingWithoutCandidates) {
  EXPECT_EQ(findConfigFile(), "");
  // A variable naming a file that does not exist counts as no candidate, not as an error.
  env_.set("KAVO_CONFIG_FILE", dir_.file("missing.json"));
  EXPECT_EQ(findConfigFile(), "");
}

TEST_F(FindConfigFileTest, UsesTheEnvironmentVariableLast) {
  const std::string named = dir_.write("elsewhere/named.json", "{}");
  env_.set("KAVO_CONFIG_FILE", named);
  EXPECT_EQ(findConfigFile(), named);
  // The file in the working directory wins although the variable still names an existing one.
  dir_.write("kavo_config.json", "{}");
  EXPECT_EQ(findConfigFile(), "./kavo_config.json");
}

TEST_F(FindConfigFileTest, ThrowsFileSystemErrorsOtherThanNotFound) {
  // A link that points to itself cannot be resolved, which the file system reports as an error
  // other than "not found".
  fs::create_symlink("loop", dir_.file("loop"));
  env_.set("KAVO_CONFIG_FILE", dir_.file("loop"));
  EXPECT_THROW(findConfigFile(), fs::filesystem_error);
  Config config;
  // loadConfig passes the exception on and does not turn it into a false result, so callers have
  // to expect both.
  EXPECT_THROW(loadConfig(config, ""), fs::filesystem_error);
}

class ValidateConfigTest : public ConfigDirectoryTest {
 protected:
  // The line validateConfig writes, or "ok" when it passes.
  std::string validate(const Config& config) {
    bool ok = false;
    const CapturedOutput output =
        captureOutput([&] { ok = validateConfig(config); });
    // Validation reports on the error stream alone.
    EXPECT_EQ(output.out, "");
    // Appending the error text to "ok" makes a passing check that still prints something fail the
    // comparison.
    return ok ? "ok" + output.err : output.err;
  }
};

// Validation stops at the first problem, in the order port, threads, cache, so each failure gives
// exactly one line. The cases sit on both sides of the limits: ports 1024 to 65535, threads 1 to
// 256, and a cache of at least 100.
TEST_F(ValidateConfigTest, ChecksPortThreadsAndCacheInOrder) {
  using Change = std::function<void(Config&)>;
  // The ports go through setGrpcPort so that the number given is remembered. Without it 70000
  // would be checked as 4464 and -1 as 65535, and both would pass the range check.
  struct Case {
    const char* name;
    Change change;
    const char* result;
  } cases[] = {
      {"defaults", [](Config&) {}, "ok"},
      {"port 1024", [](Config& c) { c.server.setGrpcPort(1024); }, "ok"},
      {"port 65535", [](Config& c) { c.server.setGrpcPort(65535); }, "ok"},
      {"port 1023", [](Config& c) { c.server.setGrpcPort(1023); },
       "Invalid gRPC port: 1023\n"},
      {"port 0", [](Config& c) { c.server.setGrpcPort(0); },
       "Invalid gRPC port: 0\n"},
      {"port 65536", [](Config& c) { c.server.setGrpcPort(65536); },
       "Invalid gRPC port: 65536\n"},
      {"port 70000", [](Config& c) { c.server.setGrpcPort(70000); },
       "Invalid gRPC port: 70000\n"},
      {"port -1", [](Config& c) { c.server.setGrpcPort(-1); },
       "Invalid gRPC port: -1\n"},
      {"port 70000 then 2000",
       [](Config& c) {
         c.server.setGrpcPort(70000);
         // The second call clears the remembered 70000; otherwise validation would still refuse
         // the port.
         c.server.setGrpcPort(2000);
       },
       "ok"},
      {"threads 1", [](Config& c) { c.server.num_threads = 1; }, "ok"},
      {"threads 256", [](Config& c) { c.server.num_threads = 256; }, "ok"},
      {"threads 0", [](Config& c) { c.server.num_threads = 0; },
       "Invalid thread count: 0\n"},
      {"threads 257", [](Config& c) { c.server.num_threads = 257; },
       "Invalid thread count: 257\n"},
      {"cache 100", [](Config& c) { c.database.cache_size = 100; }, "ok"},
      {"cache 99", [](Config& c) { c.database.cache_size = 99; },
       "Cache size too small: 99\n"},
      {"port before threads",
       [](Config& c) {
         c.server.setGrpcPort(80);
         // Wrong as well, but the port is checked first and is the only one reported.
         c.server.num_threads = 0;
       },
       "Invalid gRPC port: 80\n"},
      {"threads before cache",
       [](Config& c) {
         c.server.num_threads = -1;
         c.database.cache_size = 0;
       },
       "Invalid thread count: -1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Config for each case, so no change carries over into the next.
    Config config;
    c.change(config);
    EXPECT_EQ(validate(config), c.result);
  }
}

// Each limit has its own range, and the message names the field, the value and both ends, so a
// changed bound has to be changed here too. Most lower bounds are 1, but the idle timeout and the
// tap limits accept 0.
TEST_F(ValidateConfigTest, ChecksEveryLimitAgainstItsRange) {
  using Change = std::function<void(Config&)>;
  // The bounds are tried at or just past the edge: 1023 fails where 1024 passes, and 2^30 passes
  // where 2^30 + 1 fails. The shifts start from int64_t{1} because 2^31 would not fit in an int.
  struct Case {
    const char* name;
    Change change;
    const char* result;
  } cases[] = {
      {"message 1 KiB", [](Config& c) { c.limits.max_message_bytes = 1024; },
       "ok"},
      {"message 1 GiB",
       [](Config& c) { c.limits.max_message_bytes = int64_t{1} << 30; }, "ok"},
      {"message 1023", [](Config& c) { c.limits.max_message_bytes = 1023; },
       "Invalid limits.max_message_bytes: 1023 (must be from 1024 to "
       "1073741824)\n"},
      // An unset response budget follows the message limit, and so does its
      // check.
      {"message above 1 GiB",
       [](Config& c) { c.limits.max_message_bytes = (int64_t{1} << 30) + 1; },
       "Invalid limits.max_message_bytes: 1073741825 (must be from 1024 to "
       "1073741824)\n"},
      {"response 1", [](Config& c) { c.limits.max_response_bytes = 1; }, "ok"},
      {"response 0", [](Config& c) { c.limits.max_response_bytes = 0; },
       "Invalid limits.max_response_bytes: 0 (must be from 1 to "
       "1073741824)\n"},
      {"channel queue 0",
       [](Config& c) { c.limits.max_queue_bytes_per_channel = 0; },
       "Invalid limits.max_queue_bytes_per_channel: 0 (must be from 1 to "
       "9223372036854775807)\n"},
      {"total queue -5", [](Config& c) { c.limits.max_total_queue_bytes = -5; },
       "Invalid limits.max_total_queue_bytes: -5 (must be from 1 to "
       "9223372036854775807)\n"},
      {"sessions 0", [](Config& c) { c.limits.max_sessions = 0; },
       "Invalid limits.max_sessions: 0 (must be from 1 to "
       "9223372036854775807)\n"},
      {"name 0", [](Config& c) { c.limits.max_client_name_bytes = 0; },
       "Invalid limits.max_client_name_bytes: 0 (must be from 1 to "
       "9223372036854775807)\n"},
      {"idle never",
       [](Config& c) { c.limits.connection_idle_timeout_seconds = 0; }, "ok"},
      {"idle too long",
       [](Config& c) { c.limits.connection_idle_timeout_seconds = 2147484; },
       "Invalid limits.connection_idle_timeout_seconds: 2147484 (must be "
       "from 0 to 2147483)\n"},
      {"session queue 0",
       [](Config& c) { c.limits.max_queue_bytes_per_session = 0; },
       "Invalid limits.max_queue_bytes_per_session: 0 (must be from 1 to "
       "9223372036854775807)\n"},
      // Unset, it follows the total and stays valid even for a total of 1.
      {"session queue of a tiny total",
       [](Config& c) { c.limits.max_total_queue_bytes = 1; }, "ok"},
      {"clients per session 0",
       [](Config& c) { c.limits.max_clients_per_session = 0; },
       "Invalid limits.max_clients_per_session: 0 (must be from 1 to "
       "2147483647)\n"},
      {"clients per session above 32 bits",
       [](Config& c) { c.limits.max_clients_per_session = int64_t{1} << 31; },
       "Invalid limits.max_clients_per_session: 2147483648 (must be from 1 "
       "to 2147483647)\n"},
      // No taps at all is a valid choice.
      {"taps 0",
       [](Config& c) {
         c.limits.max_taps = 0;
         // Both tap limits are set to 0 together, and neither is refused.
         c.limits.max_taps_per_session = 0;
       },
       "ok"},
      {"taps per session -1",
       [](Config& c) { c.limits.max_taps_per_session = -1; },
       "Invalid limits.max_taps_per_session: -1 (must be from 0 to "
       "2147483647)\n"},
      {"taps -1", [](Config& c) { c.limits.max_taps = -1; },
       "Invalid limits.max_taps: -1 (must be from 0 to 2147483647)\n"},
      {"tap queue 0", [](Config& c) { c.limits.max_tap_queue_bytes = 0; },
       "Invalid limits.max_tap_queue_bytes: 0 (must be from 1 to "
       "9223372036854775807)\n"},
      {"page 0", [](Config& c) { c.limits.list_sessions_page_size = 0; },
       "Invalid limits.list_sessions_page_size: 0 (must be from 1 to "
       "100000)\n"},
      {"page 100001",
       [](Config& c) { c.limits.list_sessions_page_size = 100001; },
       "Invalid limits.list_sessions_page_size: 100001 (must be from 1 to "
       "100000)\n"},
      {"channels 0", [](Config& c) { c.channel.max_channels_per_session = 0; },
       "Invalid channel.max_channels_per_session: 0 (must be from 1 to "
       "2147483647)\n"},
      {"cache before limits",
       [](Config& c) {
         c.database.cache_size = 0;
         // Also invalid, but the limits are checked only after the cache size.
         c.limits.max_sessions = 0;
       },
       "Cache size too small: 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.change(config);
    EXPECT_EQ(validate(config), c.result);
  }
}

// Only the directory part of the path has to exist; the database file itself need not. A path
// without a directory part, such as "kavo.db" or an empty one, passes, and without persistence the
// path is not looked at. The message prints the directory in quotes with inner quotes and
// backslashes escaped, so a"b\c appears as a\"b\\c.
TEST_F(ValidateConfigTest, ChecksTheDatabaseDirectoryOnlyWithPersistence) {
  struct Case {
    bool persistence;
    std::string db_path;
    std::string result;
  } cases[] = {
      {true, "/nonexistent/kavo.db",
       "Database directory does not exist: \"/nonexistent\"\n"},
      {true, "/nonexistent/a\"b\\c/kavo.db",
       "Database directory does not exist: \"/nonexistent/a\\\"b\\\\c\"\n"},
      {true, "missing/dir/kavo.db",
       "Database directory does not exist: \"missing/dir\"\n"},
      {false, "/nonexistent/kavo.db", "ok"},
      {true, "kavo.db", "ok"},
      {true, "", "ok"},
      {true, dir_.path() + "/kavo.db", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db_path);
    Config config;
    config.database.enable_persistence = c.persistence;
    config.database.db_path = c.db_path;
    EXPECT_EQ(validate(config), c.result);
  }
}

TEST_F(ValidateConfigTest, ThrowsFileSystemErrorsOtherThanNotFound) {
  fs::create_symlink("loop", dir_.file("loop"));
  Config config;
  config.database.enable_persistence = true;
  // The loop stands where the directory should be, so checking it gives an error that is neither
  // "exists" nor "not found". Validation throws then and does not return false.
  config.database.db_path = dir_.file("loop") + "/kavo.db";
  EXPECT_THROW(validateConfig(config), fs::filesystem_error);
}

TEST_F(ConfigDirectoryTest, DumpsTheDefaultsByteForByte) {
  // The total queue limit defaults to a quarter of physical memory, so the expected text has to be
  // worked out on the machine that runs the test.
  const int64_t memory_quarter =
      int64_t{sysconf(_SC_PHYS_PAGES)} * sysconf(_SC_PAGE_SIZE) / 4;
  const std::string quarter_of_memory = std::to_string(memory_quarter);
  // An unset session limit follows the total and is a quarter of it: with 16 GiB of memory the
  // total is 4 GiB and a session gets 1 GiB.
  const std::string quarter_of_total = std::to_string(memory_quarter / 4);
  // Keys come out in alphabetical order at both levels, and the channel and session sections are
  // left out. Limits that were never set appear with the value in effect: the response limit shows
  // the 4194304 of the message limit. The remembered out-of-range port has no entry.
  EXPECT_EQ(configToJsonText(Config()),
            R"({
  "database": {
    "cache_size": 1000,
    "cache_ttl_seconds": 300,
    "connection_pool_size": 20,
    "db_path": "",
    "enable_persistence": false
  },
  "limits": {
    "connection_idle_timeout_seconds": 600,
    "list_sessions_page_size": 100,
    "max_client_name_bytes": 256,
    "max_clients_per_session": 256,
    "max_message_bytes": 4194304,
    "max_queue_bytes_per_channel": 268435456,
    "max_queue_bytes_per_session": )" +
                quarter_of_total + R"(,
    "max_response_bytes": 4194304,
    "max_sessions": 10000,
    "max_tap_queue_bytes": 8388608,
    "max_taps": 256,
    "max_taps_per_session": 16,
    "max_total_queue_bytes": )" +
                quarter_of_memory + R"(
  },
  "logging": {
    "level": "INFO",
    "log_file": "/var/log/kavo/server.log",
    "output": "console"
  },
  "performance": {
    "buffer_size": 1000,
    "flush_interval_ms": 1000,
    "write_batch_size": 100
  },
  "server": {
    "grpc_host": "0.0.0.0",
    "grpc_port": 50351,
    "max_connections": 100,
    "num_threads": 8
  },
  "stats": {
    "console_output": true,
    "db_dir": "/home/u/.kavomesh/server/statistics",
    "db_name": "kavo_stats.db",
    "enable_stats": false,
    "schema_version": 1,
    "stats_interval_seconds": 10
  }
})");
}

TEST_F(ConfigDirectoryTest, DumpWritesTextAsIsAndRejectsInvalidUtf8) {
  Config config;
  config.database.db_path = "/données/\"q\"\\ 📊";
  config.channel.default_mode = "\xff";  // the channel section is not dumped
  // Succeeds although default_mode holds an invalid byte, because only dumped text is checked.
  const std::string dump = configToJsonText(config);
  EXPECT_NE(dump.find(R"("db_path": "/données/\"q\"\\ 📊",)"), std::string::npos)
      << dump;
  // The byte 0xFF never occurs in UTF-8. It follows two valid characters, hence index 2 in the
  // message.
  config.stats.db_name = "ok\xff";
  try {
    // The JSON library throws on such text and configToJsonText lets the exception through, so a
    // caller that dumps text from outside must be ready for it.
    configToJsonText(config);
    FAIL() << "expected type error 316";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_STREQ(e.what(),
                 "[json.exception.type_error.316] invalid UTF-8 byte at index "
                 "2: 0xFF");
  }
}

}  // namespace
}  // namespace kavo::test
