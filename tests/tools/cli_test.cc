#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/frame_json.h"
#include "tools/tool_harness.h"

namespace kavo::test {
namespace {

using nlohmann::json;

// One real server shared by the tests of this suite; each test uses its
// own session ids.
class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness_ = new ToolHarness();
    ASSERT_TRUE(harness_->startServer()) << harness_->serverOutput();
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }

  static ProcessResult cli(std::vector<std::string> args,
                           const std::string& input = "") {
    return harness_->run("kavomesh-cli", std::move(args), input);
  }

  // Every line of `text` parsed as a frame.
  static std::vector<DataFrame> frames(const std::string& text) {
    std::vector<DataFrame> result;
    for (const std::string& line : splitLines(text)) {
      DataFrame frame;
      std::string error;
      EXPECT_TRUE(FrameJson::parseFrame(line, &frame, &error))
          << line << ": " << error;
      result.push_back(frame);
    }
    return result;
  }

  static ToolHarness* harness_;
};

ToolHarness* CliTest::harness_ = nullptr;

TEST_F(CliTest, PublishThenSubscribePrintsTheFrameAsJson) {
  ProcessResult published = cli({"publish", "-s", "101", "-n", "arm", "-c", "1",
                                 "--sequence", "7", "--timestamp", "123456",
                                 "--object", "tool", "--position", "1,2,3.5"});
  ASSERT_EQ(published.exit_status, 0) << published.err;
  json answer = json::parse(published.out);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["sequence"], "7");
  EXPECT_EQ(answer["queue_size"], 1);

  ProcessResult subscribed =
      cli({"subscribe", "-s", "101", "-n", "viewer", "-c", "1", "--count", "1",
           "--duration", "10"});
  ASSERT_EQ(subscribed.exit_status, 0) << subscribed.err;
  std::vector<DataFrame> got = frames(subscribed.out);
  ASSERT_EQ(got.size(), 1u) << subscribed.out;
  EXPECT_EQ(got[0].sequence(), 7u);
  EXPECT_EQ(got[0].timestamp(), 123456);
  EXPECT_EQ(got[0].frame_type(), FRAME_TYPE_IFRAME);
  ASSERT_EQ(got[0].units_size(), 1);
  EXPECT_EQ(got[0].units(0).object_id(), "tool");
  EXPECT_EQ(got[0].units(0).data_type(), DATA_TYPE_POSITION);
  EXPECT_EQ(got[0].units(0).position().z(), 3.5);
  EXPECT_EQ(got[0].units(0).position().qw(), 1.0);
}

TEST_F(CliTest, StdinLinesArePublishedInOrderUntilABadLine) {
  const std::string input =
      "{\"sequence\": 1, \"units\": [{\"scalar\": {\"value\": 20.5, "
      "\"unit\": \"C\"}}]}\n"
      "\n"
      "{\"sequence\": \"2\", \"frameType\": \"FRAME_TYPE_PFRAME\"}\n"
      "{\"sequence\": 3, \"colour\": \"red\"}\n"
      "{\"sequence\": 4}\n";
  ProcessResult published =
      cli({"publish", "-s", "102", "-n", "arm", "-c", "1", "--stdin"}, input);
  EXPECT_EQ(published.exit_status, 1);
  EXPECT_EQ(splitLines(published.out).size(), 2u) << published.out;
  EXPECT_NE(published.err.find("kavomesh-cli: error: standard input line 4: "
                               "not a valid frame: "),
            std::string::npos)
      << published.err;

  ProcessResult subscribed = cli({"subscribe", "-s", "102", "-n", "viewer",
                                  "-c", "1", "--duration", "0.3"});
  ASSERT_EQ(subscribed.exit_status, 0) << subscribed.err;
  std::vector<DataFrame> got = frames(subscribed.out);
  ASSERT_EQ(got.size(), 2u) << subscribed.out;
  EXPECT_EQ(got[0].units(0).scalar().unit(), "C");
  EXPECT_EQ(got[1].sequence(), 2u);
  EXPECT_EQ(got[1].frame_type(), FRAME_TYPE_PFRAME);
}

TEST_F(CliTest, SubscribeRunsUntilInterrupted) {
  ASSERT_EQ(cli({"publish", "-s", "103", "-n", "arm", "-c", "2", "--count", "3",
                 "--scalar", "1"})
                .exit_status,
            0);
  std::unique_ptr<TestProcess> subscriber =
      harness_->start("kavomesh-cli", {"subscribe", "-s", "103", "-n", "viewer",
                                       "-c", "2", "--poll", "--rate", "50"});
  ASSERT_TRUE(
      subscriber->waitForOut("\"sequence\":\"3\"", std::chrono::seconds(10)))
      << subscriber->err();
  EXPECT_EQ(subscriber->terminate(), 0) << "an interrupt is a normal end";
  std::vector<DataFrame> got = frames(subscriber->out());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].sequence(), 3u) << "--count numbers the copies";
}

TEST_F(CliTest, PublishStreamFramesArePushedToAStreamingSubscriber) {
  ASSERT_EQ(cli({"join", "-s", "107", "-n", "viewer", "--subscribe", "1"})
                .exit_status,
            0);
  std::unique_ptr<TestProcess> subscriber =
      harness_->start("kavomesh-cli", {"subscribe", "-s", "107", "-n", "viewer",
                                       "-c", "1", "--no-join", "--count", "3",
                                       "--duration", "30", "--ack"});
  ProcessResult published =
      cli({"publish", "-s", "107", "-n", "arm", "-c", "1", "--stream"},
          "{\"sequence\": 1}\n\n{\"sequence\": 2}\n{\"sequence\": 3}\n");
  ASSERT_EQ(published.exit_status, 0) << published.err;
  std::vector<std::string> answers = splitLines(published.out);
  ASSERT_EQ(answers.size(), 3u) << published.out;
  for (size_t k = 0; k < answers.size(); ++k) {
    json answer = json::parse(answers[k]);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["sequence"], std::to_string(k + 1)) << "in frame order";
  }

  ASSERT_EQ(subscriber->waitExit(std::chrono::seconds(30)), 0)
      << subscriber->err();
  std::vector<DataFrame> got = frames(subscriber->out());
  ASSERT_EQ(got.size(), 3u) << subscriber->out();
  EXPECT_EQ(got[2].sequence(), 3u);
  ProcessResult rest = cli({"subscribe", "-s", "107", "-n", "viewer", "-c", "1",
                            "--no-join", "--poll", "--duration", "0.2"});
  EXPECT_EQ(rest.out, "") << "the streamed frames were taken once";
}

TEST_F(CliTest, PublishStreamAnswersRefusedFramesAndGoesOn) {
  ASSERT_EQ(cli({"join", "-s", "108", "-n", "viewer", "--subscribe", "1"})
                .exit_status,
            0);
  const std::string input =
      "{\"sequence\": 1}\n{\"sequence\": 2}\n{\"sequence\": 3}\n";
  ProcessResult refused = cli({"publish", "-s", "108", "-n", "viewer", "-c",
                               "1", "--stream", "--no-join"},
                              input);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(splitLines(refused.out).size(), 3u) << "every frame is answered";
  EXPECT_NE(refused.err.find(
                "kavomesh-cli: error: 3 of 3 frame(s) refused on channel 1 "
                "of session 108 at " +
                harness_->target() +
                "; the first, standard input line 1: PublishFrames refused "
                "by the server: Failed to enqueue data - publisher not "
                "registered"),
            std::string::npos)
      << refused.err;

  ProcessResult bad_line =
      cli({"publish", "-s", "108", "-n", "arm", "-c", "1", "--stream", "-q"},
          "{\"sequence\": 1}\n{\"sequence\": 2}\n{\"oops\": 3}\n");
  EXPECT_EQ(bad_line.exit_status, 1);
  EXPECT_EQ(bad_line.out, "");
  EXPECT_NE(bad_line.err.find("standard input line 3: not a valid frame: "),
            std::string::npos)
      << bad_line.err;
  ProcessResult info = cli({"info", "-s", "108", "-c", "1", "--json"});
  EXPECT_EQ(json::parse(info.out)["channels"][0]["queue_size"], 2)
      << "the lines before the bad one were published";
}

TEST_F(CliTest, InfoShowsTheChannelTable) {
  ASSERT_EQ(
      cli({"join", "-s", "104", "-n", "arm", "--publish", "1,3"}).exit_status,
      0);
  ProcessResult joined =
      cli({"join", "-s", "104", "-n", "viewer", "--subscribe", "3"});
  ASSERT_EQ(joined.exit_status, 0) << joined.err;
  EXPECT_NE(joined.out.find("joined session 104 as 'viewer': 2 client(s) "
                            "(arm, viewer), session ready"),
            std::string::npos)
      << joined.out;
  ASSERT_EQ(cli({"publish", "-s", "104", "-n", "arm", "-c", "3", "-q",
                 "--count", "2"})
                .exit_status,
            0);

  ProcessResult info = cli({"info", "-s", "104"});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  EXPECT_EQ(splitLines(info.out),
            (std::vector<std::string>{
                "session 104:", "   channel publishers subscribers   queued",
                "         1          1           0        0",
                "         3          1           1        2"}));

  ProcessResult one = cli({"info", "-s", "104", "-c", "3", "--json"});
  ASSERT_EQ(one.exit_status, 0) << one.err;
  json answer = json::parse(one.out);
  ASSERT_EQ(answer["channels"].size(), 1u);
  EXPECT_EQ(answer["channels"][0]["queue_size"], 2);
}

TEST_F(CliTest, AckAndIFrameConfirm) {
  ASSERT_EQ(cli({"join", "-s", "105", "-n", "viewer", "--subscribe", "4"})
                .exit_status,
            0);
  ProcessResult ack =
      cli({"ack", "-s", "105", "-n", "viewer", "-c", "4", "--sequence", "40"});
  EXPECT_EQ(ack.exit_status, 0) << ack.err;
  EXPECT_NE(ack.out.find("acknowledged sequence 40 on channel 4 of session "
                         "105"),
            std::string::npos);
  ProcessResult iframe = cli({"iframe", "-s", "105", "-c", "4"});
  EXPECT_EQ(iframe.exit_status, 0) << iframe.err;
  EXPECT_NE(iframe.out.find("requested an I-frame on channel 4"),
            std::string::npos);
}

// Each failure exits non-zero and says on standard error what failed and
// why, without anything on standard output.
TEST_F(CliTest, FailuresSayWhatFailedAndWhy) {
  ASSERT_EQ(cli({"join", "-s", "106", "-n", "arm", "--publish", "1",
                 "--update-rate", "60"})
                .exit_status,
            0);
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"join", "-s", "106", "-n", "late", "--coupling-mode", "tight"},
       "cannot join session 106 at " + harness_->target() +
           " as 'late': JoinSession refused by the server: coupling_mode "
           "mismatch: expected '' but got 'tight'."},
      {{"join", "-s", "106", "-n", "late", "--update-rate", "30"},
       "JoinSession refused by the server: update_rate_hz mismatch"},
      {{"info", "-s", "999106"},
       "cannot read channel information of session 999106 at " +
           harness_->target() +
           ": GetChannelInfo refused by the server: Session not found"},
      {{"info", "-s", "106", "-c", "8"}, ": channel 8 not found"},
      {{"iframe", "-s", "106", "-c", "8"},
       "RequestIFrame refused by the server: Channel not found"},
      {{"ack", "-s", "999106", "-n", "x", "-c", "1", "--sequence", "1"},
       "SendAck refused by the server: Session not found"},
      {{"subscribe", "-s", "999106", "-n", "x", "-c", "1", "--no-join",
        "--count", "1", "--poll"},
       "SubscribeFrame refused by the server: Session not found"},
      {{"subscribe", "-s", "999106", "-n", "x", "-c", "1", "--no-join",
        "--count", "1"},
       "stream of channel 1 of session 999106 at " + harness_->target() +
           " ended: StreamFrames ended by the server (NOT_FOUND): Session "
           "not found"},
      {{"subscribe", "-s", "106", "-n", "arm", "-c", "1", "--no-join"},
       "StreamFrames ended by the server (FAILED_PRECONDITION): "},
      {{"publish", "-s", "106", "-n", "intruder", "-c", "1", "--no-join"},
       "PublishFrame refused by the server: Failed to enqueue data - "
       "publisher not registered"},
      {{"publish", "-s", "106", "-n", "arm", "-c", "1", "--frame", "{oops"},
       "--frame: not a valid frame: "},
      {{"publish", "-s", "106", "-n", "arm", "-c", "1", "--force", "1,2"},
       "--force takes 3 or 6 comma-separated numbers, not 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.expected);
    ProcessResult result = cli(c.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("kavomesh-cli: error: "), std::string::npos);
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
  }
}

TEST_F(CliTest, EveryCommandReportsAStoppedServer) {
  const std::string nowhere = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  const std::vector<std::string> commands[] = {
      {"join", "-s", "1", "-n", "arm"},
      {"publish", "-s", "1", "-n", "arm", "-c", "1"},
      {"subscribe", "-s", "1", "-n", "viewer", "-c", "1"},
      {"subscribe", "-s", "1", "-n", "viewer", "-c", "1", "--poll"},
      {"publish", "-s", "1", "-n", "arm", "-c", "1", "--stream"},
      {"info", "-s", "1"},
      {"ack", "-s", "1", "-n", "viewer", "-c", "1", "--sequence", "1"},
      {"iframe", "-s", "1", "-c", "1"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    ProcessResult result = harness_->runAgainst(nowhere, "kavomesh-cli", args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("at " + nowhere), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(": server unreachable (UNAVAILABLE: "),
              std::string::npos)
        << result.err;
  }
}

TEST_F(CliTest, UsageErrorsExitNonZero) {
  const std::vector<std::string> commands[] = {
      {},
      {"publish", "-n", "arm", "-c", "1"},  // no session
      {"teleport"},
      {"publish", "-s", "1", "-n", "a", "-c", "1", "--frame-type", "bframe"},
      {"subscribe", "-s", "1", "-n", "v", "-c", "1", "--rate",
       "5"},  // no --poll
      {"publish", "-s", "1", "-n", "a", "-c", "1", "--stream", "--frame", "{}"},
      {"publish", "-s", "1", "-n", "a", "-c", "1", "--stream", "--count", "2"},
  };
  for (const auto& args : commands) {
    ProcessResult result = cli(args);
    EXPECT_NE(result.exit_status, 0);
    EXPECT_NE(result.err, "");
  }
}

}  // namespace
}  // namespace kavo::test
