/*
 * Tests how command-line arguments turn into a Config. A pre-scan picks the file to load first, a
 * walk then applies the options from left to right to the same Config, and the configuration stage
 * joins loading, walk, validation and dump. The walk writes straight into the caller's Config, so
 * whatever it applied before an exception stays. Printed text is captured and compared too, since
 * load errors are reported there and not thrown.
 */
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/test_helpers.h"
#include "server/configuration_stage.h"

namespace kavo::test {
namespace {

// Builds an argument vector with the program name in front.
class Arguments {
 public:
  // Not explicit, so the case tables can write an argument list as plain braces. Copying is
  // deleted, and the tables still compile because each element is built in place.
  Arguments(std::initializer_list<std::string> args)
      : items_{"kavomesh-server"} {
    items_.insert(items_.end(), args);
    // The pointers are taken only after the insert, which may move the strings and would leave
    // earlier pointers dangling.
    for (const auto& item : items_) pointers_.push_back(item.c_str());
  }
  Arguments(const Arguments&) = delete;  // pointers_ point into items_
  Arguments& operator=(const Arguments&) = delete;

  int argc() const { return static_cast<int>(pointers_.size()); }
  // Unlike the argv of main, this array has no null pointer after the last argument, so code under
  // test must stop at argc().
  const char* const* argv() const { return pointers_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<const char*> pointers_;
};

class CommandLineTest : public ConfigDirectoryTest {
 protected:
  // Parses `args` over `config`; returns what it printed.
  CapturedOutput parse(Config& config, const Arguments& args) {
    // An exception from the walk comes out through captureOutput, which the bad-number test relies
    // on. In that case no output is returned, but `config` keeps what was already applied.
    return captureOutput(
        [&] { parseCommandLine(config, args.argc(), args.argv()); });
  }
};

// Each case starts from a default Config and looks at one field, so an option that is not
// recognised shows up as the default: "--port=9090" leaves 50351, and "--threads" without a value
// leaves 8. Unknown options and stray words are passed over.
TEST_F(CommandLineTest, AppliesOptionsFromLeftToRight) {
  using Field = std::function<std::string(const Config&)>;
  const Field port = [](const Config& c) {
    // Shows the stored 16-bit port and, when the number did not fit, the number as given, so one
    // string checks both fields.
    return std::to_string(c.server.grpc_port) +
           (c.server.grpc_port_out_of_range
                ? " given " + std::to_string(*c.server.grpc_port_out_of_range)
                : "");
  };
  const Field threads = [](const Config& c) {
    return std::to_string(c.server.num_threads);
  };
  const Field interval = [](const Config& c) {
    return std::to_string(c.stats.stats_interval_seconds);
  };
  const Field db_dir = [](const Config& c) { return c.stats.db_dir; };
  const Field db_path = [](const Config& c) { return c.database.db_path; };
  const Field host = [](const Config& c) { return c.server.grpc_host; };
  const Field metrics_port = [](const Config& c) {
    return std::to_string(c.metrics.port);
  };
  const Field stats = [](const Config& c) {
    return std::string(c.stats.enable_stats ? "on" : "off");
  };
  const Field persistence = [](const Config& c) {
    return std::string(c.database.enable_persistence ? "on" : "off");
  };
  // Numbers follow stoi, which skips leading spaces, accepts a sign and stops at the first other
  // character, so "8080abc" gives 8080. A port keeps its low 16 bits: 70000 - 65536 = 4464, and -1
  // becomes 65535. A later port that fits drops the remembered number. Switches are on for exactly
  // "true"; the cases that first turn statistics on prove that "yes", "TRUE" and "1" turn them off
  // and are not just ignored.
  struct Case {
    Arguments args;
    Field field;
    std::string expected;
  } cases[] = {
      {{"--port", "8080", "--port", "9090"}, port, "9090"},
      {{"-p", "8080abc"}, port, "8080"},
      {{"-p", "  +2000"}, port, "2000"},
      {{"--port", "80"}, port, "80"},
      {{"--port", "70000"}, port, "4464 given 70000"},
      {{"--port", "-1"}, port, "65535 given -1"},
      {{"--port", "70000", "--port", "3000"}, port, "3000"},
      {{"--port=9090"}, port, "50351"},
      {{"--threads", "16"}, threads, "16"},
      {{"--threads", "-4"}, threads, "-4"},
      {{"--threads"}, threads, "8"},
      {{"--verbose", "3", "--threads", "4", "stray"}, threads, "4"},
      {{"--stats-interval", "5"}, interval, "5"},
      {{"--stats-dir", "~/s"}, db_dir, "/home/u/s"},
      {{"--stats-dir", "rel/~"}, db_dir, "rel/~"},
      // The pre-scan would read -c here; the walk takes it as the value.
      {{"--stats-dir", "-c", "x.json"}, db_dir, "-c"},
      {{"--db-path", "~/k.db"}, db_path, "~/k.db"},
      {{"--enable-stats", "true"}, stats, "on"},
      {{"--enable-stats", "true", "--enable-stats", "yes"}, stats, "off"},
      {{"--enable-stats", "true", "--enable-stats", "TRUE"}, stats, "off"},
      {{"--enable-stats", "true", "--enable-stats", "1"}, stats, "off"},
      {{"--enable-persistence", "true"}, persistence, "on"},
      {{"--enable-persistence", "on"}, persistence, "off"},
      {{"--host", "127.0.0.1"}, host, "127.0.0.1"},
      {{"--host"}, host, "0.0.0.0"},
      {{"--metrics-port", "9464"}, metrics_port, "9464"},
      // The checking option and its file are not options of the walk.
      {{"--check-config", "a.json", "--threads", "4"}, threads, "4"},
  };
  for (const auto& c : cases) {
    // Leaves out the program name. argc() is at least 1, so the range is valid even for an empty
    // list.
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(
        c.args.argv() + 1, c.args.argv() + c.args.argc())));
    Config config;
    const CapturedOutput output = parse(config, c.args);
    EXPECT_EQ(c.field(config), c.expected);
    // The walk stays silent even about a port that does not fit; complaining is left to
    // validation.
    EXPECT_EQ(output.out + output.err, "");
  }
}

// The option is rewritten where it stands, so its file keeps its place among the other options and
// the ordinary walk can load it. Without a file, at the end or before another option such as
// --port, it is dropped, but still counts as found.
TEST(CheckConfigOptionTest, TurnsItsFileIntoAFileOption) {
  struct Case {
    Arguments args;
    bool found;
    std::vector<std::string> rewritten;
  } cases[] = {
      {{"--port", "2000"}, false, {"kavomesh-server", "--port", "2000"}},
      {{"--check-config", "a.json"},
       true,
       {"kavomesh-server", "--config", "a.json"}},
      {{"--check-config"}, true, {"kavomesh-server"}},
      {{"--check-config", "--port", "2000"},
       true,
       {"kavomesh-server", "--port", "2000"}},
      {{"-p", "2000", "--check-config", "a.json", "-c", "b.json"},
       true,
       {"kavomesh-server", "-p", "2000", "--config", "a.json", "-c", "b.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.rewritten));
    std::vector<std::string> rewritten;
    EXPECT_EQ(findCheckConfigOption(c.args.argc(), c.args.argv(), &rewritten),
              c.found);
    EXPECT_EQ(rewritten, c.rewritten);
  }
}

// A bad number ends the walk with the exception of std::stoi, unlike a bad file, which is only
// reported. An option takes the next argument whatever it looks like, so "--port --help" fails to
// convert "--help" and prints no usage. 2147483648 is one above the largest 32-bit int, hence out
// of range and not invalid.
TEST_F(CommandLineTest, BadNumbersThrowStoiAfterEarlierOptions) {
  struct Case {
    Arguments args;
    bool out_of_range;
  } cases[] = {
      {{"--threads", "abc"}, false},        {{"--threads", ""}, false},
      {{"--port", "--help"}, false},        {{"--stats-interval", "x1"}, false},
      {{"--threads", "99999999999"}, true}, {{"--port", "2147483648"}, true},
      {{"-p", "-2147483649"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.argv()[2]);
    Config config;
    try {
      parse(config, c.args);
      // Reached only if nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "expected an exception";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range);
      EXPECT_STREQ(e.what(), "stoi");
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range);
      EXPECT_STREQ(e.what(), "stoi");
    }
  }
  Config config;
  EXPECT_THROW(parse(config, {"--stats-interval", "3", "--threads", "x"}),
               std::invalid_argument);
  // The interval stood before the bad thread count and had already been written.
  EXPECT_EQ(config.stats.stats_interval_seconds, 3);
}

TEST_F(CommandLineTest, HelpPrintsTheUsageAndTheWalkGoesOn) {
  Config config;
  const CapturedOutput output =
      parse(config, {"-h", "--threads", "4", "--help"});
  EXPECT_EQ(config.server.num_threads, 4);
  // Both spellings print the usage, and the option between them still takes effect.
  EXPECT_EQ(output.out, usageText() + "\n" + usageText() + "\n");
  const std::vector<std::string> lines = splitLines(usageText());
  // An assertion that stops the test, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "KavoMesh Server Options:");
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // Two spaces, the option padded to 23 characters, then the description.
    EXPECT_EQ(lines[i].substr(0, 4), "  --");
    // The option fills columns 2 to 24, so a blank in column 24 proves that it is at most 22
    // characters long, and the description begins in column 25.
    EXPECT_EQ(lines[i][24], ' ');
    EXPECT_NE(lines[i][25], ' ');
  }
}

// A file option is applied at its own position, so the later of a file and an option wins: port
// 9090 before a.json ends as 7000, after it as 9090.
TEST_F(CommandLineTest, FileOptionsReapplyTheirFileWhereTheyStand) {
  dir_.write("a.json", R"({"server": {"grpc_port": 7000, "num_threads": 2}})");
  dir_.write("b.json", R"({"server": {"num_threads": 3}})");
  {
    Config config;
    parse(config, {"--port", "9090", "--config", "a.json"});
    EXPECT_EQ(config.server.grpc_port, 7000);
  }
  {
    Config config;
    parse(config, {"--config", "a.json", "--port", "9090"});
    EXPECT_EQ(config.server.grpc_port, 9090);
  }
  {
    Config config;
    // With two files the second overrides the first, 3 threads over 2. The last -c has no value
    // and does nothing, not even print.
    const CapturedOutput output =
        parse(config, {"-c", "a.json", "--config", "b.json", "-c"});
    EXPECT_EQ(config.server.num_threads, 3);
    EXPECT_EQ(output.out,
              "Config loaded successfully from: a.json\n"
              "Config loaded successfully from: b.json\n");
  }
}

TEST_F(CommandLineTest, UnreadableFileOptionIsReportedAndTheWalkGoesOn) {
  dir_.write("bad.json",
             R"({"server": {"num_threads": 2, "max_connections": "x"}})");
  Config config;
  const CapturedOutput output =
      parse(config, {"--threads", "5", "--config", "bad.json", "--config",
                     "missing.json", "--stats-interval", "4"});
  EXPECT_EQ(config.server.num_threads, 2);  // applied before the type error
  // Neither the type error nor the absent file stopped the walk, so the option after them was
  // applied.
  EXPECT_EQ(config.stats.stats_interval_seconds, 4);
  EXPECT_EQ(output.err,
            "Failed to load config: [json.exception.type_error.302] type must "
            "be number, but is string\n"
            "Failed to open config file: missing.json\n");
}

// An empty file name makes the loader search for a file. With none found it resets the whole
// Config, so the 5 threads set earlier are lost while the interval set afterwards survives.
TEST_F(CommandLineTest, EmptyFileOptionFallsBackToDiscovery) {
  Config config;
  const CapturedOutput output = parse(
      config, {"--threads", "5", "--config", "", "--stats-interval", "4"});
  EXPECT_EQ(config.server.num_threads, 8);  // reset with everything else
  EXPECT_EQ(config.stats.stats_interval_seconds, 4);
  EXPECT_EQ(output.out, "No config file found, using default configuration\n");
}

// The pre-scan does not know which options take values. It stops at the first --config or -c that
// has an argument after it, so "--stats-dir -c x.json" yields x.json, although the walk reads -c
// there as the directory. The form "--config=a.json" is not recognised.
TEST_F(CommandLineTest, PreScanFindsTheFirstFileOptionWithAValue) {
  struct Case {
    Arguments args;
    const char* path;
  } cases[] = {
      {{}, ""},
      {{"--config"}, ""},
      {{"--threads", "4", "-c"}, ""},
      {{"--config", "a.json", "-c", "b.json"}, "a.json"},
      {{"-c", "b.json", "--config", "a.json"}, "b.json"},
      {{"--stats-dir", "-c", "x.json"}, "x.json"},
      {{"--config=a.json", "-c", "c.json"}, "c.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(findConfigOption(c.args.argc(), c.args.argv()), c.path);
  }
}

class ConfigurationStageTest : public CommandLineTest {
 protected:
  struct Outcome {
    bool ok = false;
    Config config;
    CapturedOutput output;
  };

  // Runs the stage on a default Config and keeps its verdict, the Config and the printed text
  // together, so that failed runs can be examined as well.
  Outcome runStage(const Arguments& args) {
    Outcome outcome;
    outcome.output = captureOutput([&] {
      outcome.ok =
          runConfigurationStage(outcome.config, args.argc(), args.argv());
    });
    return outcome;
  }
};

// The pre-scan loads a.json before the walk, and the walk loads it again on reaching the option,
// then b.json on top. That gives three load lines and 3 threads.
TEST_F(ConfigurationStageTest, LoadsTheFirstNamedFileTwice) {
  dir_.write("a.json", R"({"server": {"num_threads": 2}})");
  dir_.write("b.json", R"({"server": {"num_threads": 3}})");
  const Outcome outcome = runStage({"--config", "a.json", "-c", "b.json"});
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.config.server.num_threads, 3);
  const std::vector<std::string> lines = splitLines(outcome.output.out);
  // At least three load lines, the heading and the opening brace must be there before they are
  // indexed.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Config loaded successfully from: a.json");
  EXPECT_EQ(lines[1], "Config loaded successfully from: a.json");
  EXPECT_EQ(lines[2], "Config loaded successfully from: b.json");
  EXPECT_EQ(lines[3], "=== KavoMesh Server Configuration ===");
  EXPECT_EQ(lines[4], "{");
  EXPECT_EQ(lines.back(), "====================================");
  EXPECT_EQ(outcome.output.err, "");
}

TEST_F(ConfigurationStageTest, StopsOnLoadOrValidationFailure) {
  // Found by the search whenever no file is named, so the cases without --config start from port
  // 70000.
  dir_.write("kavo_config.json", R"({"server": {"grpc_port": 70000}})");
  // Validation runs after the walk and sees the final values. "--port -1" therefore replaces the
  // 70000 of the file and is reported as given, not as 65535, and "--port 3000" cures the port so
  // that the thread count is the next thing to fail. A named file that cannot be opened ends the
  // stage before validation.
  struct Case {
    Arguments args;
    std::string err;
  } cases[] = {
      {{"--config", "missing.json"},
       "Failed to open config file: missing.json\n"
       "Failed to load configuration\n"},
      {{}, "Invalid gRPC port: 70000\nConfiguration validation failed\n"},
      {{"--port", "-1"},
       "Invalid gRPC port: -1\nConfiguration validation failed\n"},
      {{"--port", "80"},
       "Invalid gRPC port: 80\nConfiguration validation failed\n"},
      {{"--port", "3000", "--threads", "0"},
       "Invalid thread count: 0\nConfiguration validation failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome outcome = runStage(c.args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.output.err, c.err);
    // No heading means that the dump is printed only for a configuration that passed.
    EXPECT_EQ(outcome.output.out.find("==="), std::string::npos);
  }
  // The same file with a valid port on the command line passes, so the file alone is not what
  // stops the stage.
  EXPECT_TRUE(runStage({"--port", "3000"}).ok);
}

}  // namespace
}  // namespace kavo::test
