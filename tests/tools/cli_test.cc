/*
 * Runs the kavomesh-cli program as users do, as a separate process against a real server, and
 * checks exit status, standard output and standard error. The CliTest cases share one server and
 * stay apart by using different session ids, so a new case needs an id no other case uses. The
 * CliReconnectTest cases stop and restart their server and therefore own one each. Cases with a
 * long-running command start it in the background, wait for a line that proves it is ready, and
 * only then act on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/frame_json.h"
#include "support/stats_fixture.h"
#include "tools/tool_harness.h"

namespace kavo::test {
namespace {

using nlohmann::json;

// One real server shared by the tests of this suite; each test uses its
// own session ids.
class CliTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The harness is held by pointer so that its life
  // follows the suite rather than the program's static objects.
  static void SetUpTestSuite() {
    harness_ = new ToolHarness();
    ASSERT_TRUE(harness_->startServer()) << harness_->serverOutput();
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }

  // Runs one command to its end against the shared server. `input` is for the commands that read
  // frames from standard input.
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
      // EXPECT rather than ASSERT, because this function returns a value. A bad line is reported
      // and still adds an entry, so the size of the result is the number of lines.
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
  // Protobuf's JSON form writes 64-bit integers as strings, hence "7" in quotes, while the queue
  // size is a plain number.
  EXPECT_EQ(answer["sequence"], "7");
  EXPECT_EQ(answer["queue_size"], 1);

  // The viewer appears only after the frame was published and still has to receive it, so the
  // frame must have waited in the channel.
  ProcessResult subscribed =
      cli({"subscribe", "-s", "101", "-n", "viewer", "-c", "1", "--count", "1",
           "--duration", "10"});
  ASSERT_EQ(subscribed.exit_status, 0) << subscribed.err;
  std::vector<DataFrame> got = frames(subscribed.out);
  ASSERT_EQ(got.size(), 1u) << subscribed.out;
  EXPECT_EQ(got[0].sequence(), 7u);
  EXPECT_EQ(got[0].timestamp(), 123456);
  // No frame type was given on the command line, so this checks the default.
  EXPECT_EQ(got[0].frame_type(), FRAME_TYPE_IFRAME);
  ASSERT_EQ(got[0].units_size(), 1);
  EXPECT_EQ(got[0].units(0).object_id(), "tool");
  EXPECT_EQ(got[0].units(0).data_type(), DATA_TYPE_POSITION);
  EXPECT_EQ(got[0].units(0).position().z(), 3.5);
  // Three numbers set only the place. The orientation then has to be the identity quaternion,
  // whose w is 1.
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

  // Without --count the command listens for its whole duration, so a third frame published by
  // mistake would show up here.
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
  // Waiting for the third frame before the signal makes sure that all three are in the output file
  // when the process ends.
  ASSERT_TRUE(
      subscriber->waitForOut("\"sequence\":\"3\"", std::chrono::seconds(10)))
      << subscriber->err();
  // terminate() sends SIGTERM. A program that did not handle it would give 143 (128 + 15) here,
  // not 0.
  EXPECT_EQ(subscriber->terminate(), 0) << "an interrupt is a normal end";
  std::vector<DataFrame> got = frames(subscriber->out());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].sequence(), 3u) << "--count numbers the copies";
}

TEST_F(CliTest, PublishStreamFramesArePushedToAStreamingSubscriber) {
  // Joining first means that the session and the viewer's subscription exist before the two
  // commands below race each other. Frames sent before the stream opens then wait for the viewer,
  // and --no-join works.
  ASSERT_EQ(cli({"join", "-s", "107", "-n", "viewer", "--subscribe", "1"})
                .exit_status,
            0);
  std::unique_ptr<TestProcess> subscriber =
      harness_->start("kavomesh-cli", {"subscribe", "-s", "107", "-n", "viewer",
                                       "-c", "1", "--no-join", "--count", "3",
                                       "--duration", "30", "--ack"});
  // The blank line between the first two frames gets no answer, so four input lines give three
  // answers.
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
  // Polls under the same client name after the stream has ended. A frame still queued for the
  // viewer would be printed here.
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
  // The viewer is joined only as a subscriber, and --no-join keeps the command from registering it
  // as a publisher, so the server refuses all three frames. A refusal does not stop the stream,
  // unlike the unreadable line further down.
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

  // Here "arm" joins by default and may publish. With -q the accepted frames print nothing, so
  // standard output stays empty although two of them were sent.
  ProcessResult bad_line =
      cli({"publish", "-s", "108", "-n", "arm", "-c", "1", "--stream", "-q"},
          "{\"sequence\": 1}\n{\"sequence\": 2}\n{\"oops\": 3}\n");
  EXPECT_EQ(bad_line.exit_status, 1);
  EXPECT_EQ(bad_line.out, "");
  EXPECT_NE(bad_line.err.find("standard input line 3: not a valid frame: "),
            std::string::npos)
      << bad_line.err;
  // The count of 2 also shows that the three refused frames above never entered the queue.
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
  // Compares the table with its exact spacing. Channel 1 has the publisher arm and no subscriber;
  // channel 3 has one of each and the two frames just published, which the viewer has not read.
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
  // No frame with sequence 40 was published: the acknowledgement is accepted for a subscribed
  // channel whatever has been sent on it.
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
  // Sets up what the cases below run into: session 106 has an update rate of 60, no coupling mode,
  // and "arm" as a publisher of channel 1 only. Joining with a rate of 30 is then a mismatch, and
  // reading as "arm" is refused.
  ASSERT_EQ(cli({"join", "-s", "106", "-n", "arm", "--publish", "1",
                 "--update-rate", "60"})
                .exit_status,
            0);
  // Session 999106 must never come into being, so the cases that could create it by joining pass
  // --no-join. `expected` is a part of the error text, which lets a case leave out what varies.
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
  // The port was free a moment ago and nothing is started on it, so connections are refused at
  // once instead of running into a timeout.
  const std::string nowhere = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  // Publishing and subscribing appear in two forms each, since the streaming and the single-call
  // variants reach the server by different calls and must report the failure alike.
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

TEST_F(CliTest, UsageErrorsExitTwoWithTheProblemAndTheUsageLine) {
  // These cases fail on the command line itself, which gives exit status 2; a command that was
  // understood but failed gives 1. `problem` and `usage` are both looked for as parts of standard
  // error.
  struct Case {
    std::vector<std::string> args;
    std::string problem;
    std::string usage;
  };
  // The session 99999999999 is refused because it exceeds the 32-bit maximum of 4294967295.
  // "5/1,2" is a valid list of channels, so those two cases fail only because of the command or
  // option it is combined with.
  const Case cases[] = {
      {{}, "A subcommand is required", "Usage: kavomesh-cli [-S HOST:PORT]"},
      {{"teleport"}, "unknown subcommand 'teleport'", "Usage: kavomesh-cli ["},
      {{"join", "-s", "1", "-n", "a", "--frobnicate"},
       "unknown option '--frobnicate'",
       "Usage: kavomesh-cli join --session UINT --name TEXT [OPTIONS]"},
      {{"publish", "-n", "arm", "-c", "1"},
       "the session is missing: give SESSION/CHANNEL (e.g. 5/1) or --session",
       "Usage: kavomesh-cli publish SESSION/CHANNEL [OPTIONS]"},
      {{"subscribe", "-s", "5"},
       "the channel is missing: give SESSION/CHANNEL (e.g. 5/1) or --channel",
       "Usage: kavomesh-cli subscribe SESSION/CHANNEL [OPTIONS]"},
      {{"subscribe", "5"},
       "'5' is not SESSION/CHANNEL (e.g. 5/1)",
       "Usage: kavomesh-cli subscribe SESSION/CHANNEL"},
      {{"subscribe", "5/x"}, "'5/x' is not SESSION/CHANNEL", "Usage: "},
      {{"subscribe", "5/1,"}, "'5/1,' is not SESSION/CHANNEL", "Usage: "},
      {{"publish", "99999999999/1"},
       "'99999999999/1' is not SESSION/CHANNEL",
       "Usage: "},
      {{"subscribe", "5/1", "-s", "5"},
       "give SESSION/CHANNEL or --session and --channel, not both",
       "Usage: kavomesh-cli subscribe "},
      {{"publish", "5/1,2"}, "publish takes one channel", "Usage: "},
      {{"subscribe", "5/1,2", "--poll"}, "--poll takes one channel", "Usage: "},
      {{"publish", "5/1", "--continue", "--stdin"},
       "excludes",
       "Usage: kavomesh-cli publish "},
      {{"publish", "-s", "1", "-n", "a", "-c", "1", "--custom-data", "x"},
       "--custom-data requires --custom-type",
       "Usage: kavomesh-cli publish "},
      {{"publish", "-s", "1", "-n", "a", "-c", "1", "--frame-type", "bframe"},
       "bframe",
       "Usage: kavomesh-cli publish "},
      {{"subscribe", "-s", "1", "-n", "v", "-c", "1", "--rate", "5"},
       "--rate requires --poll",
       "Usage: kavomesh-cli subscribe "},
      {{"subscribe", "-s", "1", "-n", "v", "-c", "1,2", "--poll"},
       "--poll takes one channel",
       "Usage: kavomesh-cli subscribe "},
      {{"publish", "-s", "1", "-n", "a", "-c", "1", "--stream", "--frame",
        "{}"},
       "excludes",
       "Usage: kavomesh-cli publish "},
      {{"publish", "-s", "1", "-n", "a", "-c", "1", "--stream", "--count", "2"},
       "excludes",
       "Usage: kavomesh-cli publish "},
      {{"stats"}, "--db is required", "Usage: kavomesh-cli stats --db TEXT"},
  };
  for (const Case& c : cases) {
    // Traced by the problem and not by args[0], because the first case has no arguments at all.
    SCOPED_TRACE(c.problem);
    ProcessResult result = cli(c.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("kavomesh-cli: error: "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(c.problem), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.usage), std::string::npos) << result.err;
  }
}

TEST_F(CliTest, HelpStillExitsZeroAndNamesWhatUsersLookFor) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  } cases[] = {
      {{"subscribe", "--help"},
       {"--no-reconnect", "SESSION/CHANNEL", "protobuf's JSON mapping"}},
      {{"publish", "--help"},
       {"--start-sequence", "--continue", "--no-reconnect", "SESSION/CHANNEL",
        "64-bit numbers such as sequence and timestamp as strings"}},
      {{"--help"}, {"--tls-server-name", "protobuf's JSON mapping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProcessResult result = cli(c.args);
    // Help that was asked for goes to standard output with status 0, whereas a usage error goes to
    // standard error with status 2.
    EXPECT_EQ(result.exit_status, 0);
    for (const std::string& text : c.mentions) {
      EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
  }
}

// SESSION/CHANNEL in place of -s and -c, and without -n a name of the
// command's own: two subscribers that give no name both receive the frame
// (one name for both would let the second stream replace the first).
TEST_F(CliTest, TopicAndOwnNamesKeepConcurrentCommandsApart) {
  auto first =
      harness_->start("kavomesh-cli", {"subscribe", "1310/1", "--count", "1"});
  auto second =
      harness_->start("kavomesh-cli", {"subscribe", "1310/1", "--count", "1"});
  // Each round below runs a whole command, which spaces the attempts without a sleep.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> subscribers;
  while (subscribers.size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    const ProcessResult listed = cli({"sessions", "-s", "1310", "--json"});
    // Every listing is counted afresh; otherwise one client seen in two rounds would pass for two
    // subscribers.
    subscribers.clear();
    // Until a subscriber has joined, the session may not exist and the listing may fail or be
    // empty. That only means trying again, and the defaults passed to value() cover missing keys
    // in the same way.
    if (listed.exit_status == 0 && !listed.out.empty()) {
      const json sessions =
          json::parse(listed.out).value("sessions", json::array());
      for (const json& session : sessions) {
        for (const json& client : session.value("clients", json::array())) {
          subscribers.push_back(client.value("client_name", ""));
        }
      }
    }
  }
  ASSERT_EQ(subscribers.size(), 2u) << first->err() << second->err();
  EXPECT_NE(subscribers[0], subscribers[1]);
  for (const std::string& name : subscribers) {
    // rfind() with position 0 can match only at the start, so this tests for the prefix
    // "subscribe-".
    EXPECT_EQ(name.rfind("subscribe-", 0), 0u) << name;
  }
  // Published only after both subscribers are listed, since each of them waits for one frame.
  // Publishing earlier would also add a third client to the list counted above.
  const ProcessResult published =
      cli({"publish", "1310/1", "--scalar", "2", "-q"});
  ASSERT_EQ(published.exit_status, 0) << published.err;
  for (auto* subscriber : {first.get(), second.get()}) {
    ASSERT_EQ(subscriber->waitExit(std::chrono::seconds(20)), 0)
        << subscriber->err();
    EXPECT_EQ(frames(subscriber->out()).size(), 1u);
  }
}

// --start-sequence numbers a run from N; --continue from the sequence after
// the one the session's subscriber acknowledged last, when there is one.
TEST_F(CliTest, PublishStartsAtTheGivenOrTheContinuedSequence) {
  ASSERT_EQ(cli({"join", "-s", "1311", "-n", "viewer", "--subscribe", "1"})
                .exit_status,
            0);
  // The cases run in order and build on each other. Nobody acknowledges anything in session 1312,
  // so --continue starts at 1, or at 9 when --start-sequence gives a fallback. In session 1311 the
  // frames 41 and 42 are sent, 42 is acknowledged, and --continue goes on with 43 and 44.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> sequences;
  } cases[] = {
      {{"publish", "1312/1", "-n", "arm", "--continue"}, {"1"}},
      {{"publish", "1312/1", "-n", "arm", "--continue", "--start-sequence",
        "9"},
       {"9"}},
      {{"publish", "1311/1", "-n", "arm", "--start-sequence", "41", "--count",
        "2"},
       {"41", "42"}},
      {{"ack", "-s", "1311", "-n", "viewer", "-c", "1", "--sequence", "42"},
       {}},
      {{"publish", "1311/1", "-n", "arm", "--continue", "--count", "2"},
       {"43", "44"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessResult result = cli(c.args);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // The ack case only prepares the one after it. Its output holds no published sequences, so the
    // exit status above is its whole check.
    if (c.args[0] != "publish") continue;
    std::vector<std::string> sequences;
    for (const std::string& line : splitLines(result.out)) {
      sequences.push_back(json::parse(line).value("sequence", ""));
    }
    EXPECT_EQ(sequences, c.sequences);
  }
}

TEST_F(CliTest, StatsPrintsTheHistoryOrWritesTheReport) {
  TempDir dir;
  const std::string db = writeStatsFixture(dir.path());
  ProcessResult table = cli({"stats", "--db", db});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  EXPECT_NE(table.out.find("Session 5 (joined: arm, viewer)\n"),
            std::string::npos)
      << table.out;
  // The row is matched with its column widths, so a change of the table's layout fails here as
  // well as a wrong figure.
  EXPECT_NE(table.out.find("    2023-11-14 22:13:30           1            1"
                           "      2         20          18\n"),
            std::string::npos)
      << table.out;

  const std::string report = dir.file("report.html");
  ProcessResult html = cli({"stats", "--db", db, "--html", report});
  ASSERT_EQ(html.exit_status, 0) << html.err;
  EXPECT_EQ(html.out,
            "wrote the statistics report of " + db + " to " + report + "\n");
  // Looks for one chart series in the file, which shows that the report was filled from the
  // database and not just created.
  EXPECT_NE(readFile(report).find("data-series=\"channel 1 in\""),
            std::string::npos);
}

TEST_F(CliTest, StatsOfWhatIsNotADatabaseFails) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  };
  // Three ways of not being a database: no file, a file of zero bytes, and a file with other
  // content. The first has a message of its own.
  const Case cases[] = {
      {dir.file("missing.db"), "no statistics database at "},
      {dir.write("empty.db", ""), "is not a KavoMesh statistics database"},
      {dir.write("notes.txt", "not a database, just some words\n"),
       "is not a KavoMesh statistics database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessResult result = cli({"stats", "--db", c.path});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("kavomesh-cli: error: "), std::string::npos);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  const std::string db = writeStatsFixture(dir.path());
  // The database is valid this time and only the report's directory is missing, so the error can
  // come from nothing but writing the report.
  ProcessResult unwritable =
      cli({"stats", "--db", db, "--html", dir.file("no/such/dir/r.html")});
  EXPECT_EQ(unwritable.exit_status, 1);
  EXPECT_NE(unwritable.err.find("cannot write the report to "),
            std::string::npos);
}

// Publishes frame `sequence` on `channel` of `session` as "arm".
void publishOne(ToolHarness& harness, const std::string& session,
                const std::string& channel, int sequence) {
  // Joins by default, so it also works on a freshly restarted server that has no such session. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  ProcessResult result = harness.run(
      "kavomesh-cli",
      {"publish", "-s", session, "-n", "arm", "-c", channel, "--sequence",
       std::to_string(sequence), "--scalar", "1", "-q"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
}

TEST_F(CliTest,
       VerboseSubscriberTakesSeveralChannelsAndNamesChannelAndPublisher) {
  auto subscriber = harness_->start(
      "kavomesh-cli", {"subscribe", "-s", "1301", "-n", "viewer", "-c", "1,2",
                       "--verbose", "--count", "2"});
  // Both streams must be open before anything is published, and the server's own output is what
  // shows it.
  for (const char* channel : {"1", "2"}) {
    ASSERT_TRUE(harness_->waitForServerOut(
        std::string("Stream opened: session_id=1301, channel_id=") + channel))
        << harness_->serverOutput() << subscriber->err();
  }
  publishOne(*harness_, "1301", "1", 7);
  publishOne(*harness_, "1301", "2", 8);
  ASSERT_EQ(subscriber->waitExit(std::chrono::seconds(20)), 0)
      << subscriber->err();
  // Keyed by channel because the two streams may deliver in either order.
  std::map<uint32_t, uint64_t> sequence_by_channel;
  for (const std::string& line : splitLines(subscriber->out())) {
    const json parsed = json::parse(line);
    DataFrame frame;
    std::string error;
    // With --verbose each line is an object holding the frame under "frame", next to its channel
    // and publisher, so frames() cannot parse these lines. at() throws when the key is missing.
    ASSERT_TRUE(
        FrameJson::parseFrame(parsed.at("frame").dump(), &frame, &error))
        << line;
    sequence_by_channel[parsed.at("channel_id").get<uint32_t>()] =
        frame.sequence();
    EXPECT_EQ(parsed.value("publisher", ""), "arm") << line;
  }
  EXPECT_EQ(sequence_by_channel,
            (std::map<uint32_t, uint64_t>{{1, 7}, {2, 8}}));
}

// A server of its own, restarted on the same port.
TEST(CliReconnectTest, SubscriberResumesAcrossAServerRestart) {
  ToolHarness harness;
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  auto subscriber = harness.start(
      "kavomesh-cli",
      {"subscribe", "-s", "1302", "-n", "viewer", "-c", "1", "--count", "2"});
  const std::string opened =
      "Stream opened: session_id=1302, channel_id=1, client_name='viewer'";
  ASSERT_TRUE(harness.waitForServerOut(opened)) << subscriber->err();
  publishOne(harness, "1302", "1", 1);
  // The first frame has to be printed before the server stops; one still queued there would be
  // lost with it, and --count 2 would never be reached.
  ASSERT_TRUE(subscriber->waitForOut("\"sequence\"", std::chrono::seconds(20)))
      << subscriber->err();

  harness.stopServer();
  // Waits until the subscriber has noticed the loss, so that the new server meets a client that is
  // already retrying.
  ASSERT_TRUE(
      subscriber->waitForErr("reconnecting in", std::chrono::seconds(20)))
      << subscriber->err();
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  // The new server knows nothing of the session: the subscriber joins again.
  ASSERT_TRUE(harness.waitForServerOut(opened)) << subscriber->err();
  EXPECT_TRUE(subscriber->waitForErr("reconnected to session 1302",
                                     std::chrono::seconds(20)));
  publishOne(harness, "1302", "1", 2);
  // The count of 2 spans the restart: one frame came from the old server and one from the new.
  // Starting again from zero would leave the subscriber waiting.
  ASSERT_EQ(subscriber->waitExit(std::chrono::seconds(20)), 0)
      << subscriber->err();
  const std::vector<std::string> lines = splitLines(subscriber->out());
  ASSERT_EQ(lines.size(), 2u) << subscriber->out();
  DataFrame second;
  std::string error;
  ASSERT_TRUE(FrameJson::parseFrame(lines[1], &second, &error)) << error;
  EXPECT_EQ(second.sequence(), 2u);
}

// Waits until `process` has printed at least `count` lines.
bool waitForLines(TestProcess& process, size_t count) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads the whole output again on each pass. A last line still without its newline counts too,
  // so this fits counting lines but not parsing the newest one.
  while (splitLines(process.out()).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A server restarted under a running publisher and subscriber: both join
// again with the parameters the session had, whichever reaches the new
// server first, and frames flow again. (A subscriber that rejoined with its
// own defaults used to create the session anew with update rate 0, and the
// publisher's rejoin was then refused.)
TEST(CliReconnectTest, PublisherAndSubscriberCarryOnAcrossARestart) {
  ToolHarness harness;
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  // Only this command names the update rate. The publisher and subscriber started below do not, so
  // the rate of 100 found after the restart can only be what they remembered of the session.
  ASSERT_EQ(harness
                .run("kavomesh-cli", {"join", "-s", "1304", "-n", "arm",
                                      "--publish", "1", "--update-rate", "100"})
                .exit_status,
            0);
  auto subscriber =
      harness.start("kavomesh-cli", {"subscribe", "1304/1", "-n", "viewer"});
  ASSERT_TRUE(harness.waitForServerOut("Stream opened: session_id=1304"))
      << subscriber->err();
  // At 20 frames a second a million frames take 50000 seconds, almost 14 hours, so the publisher
  // is certain to be running until the test ends it.
  auto publisher = harness.start(
      "kavomesh-cli", {"publish", "1304/1", "-n", "arm", "--scalar", "1",
                       "--count", "1000000", "--rate", "20", "-q"});
  ASSERT_TRUE(waitForLines(*subscriber, 2)) << subscriber->err();

  harness.stopServer();
  const auto patience = std::chrono::seconds(20);
  // Both clients must have lost the old server before the new one starts, so that both really have
  // to rejoin.
  ASSERT_TRUE(subscriber->waitForErr("reconnecting in", patience))
      << subscriber->err();
  ASSERT_TRUE(publisher->waitForErr("reconnecting in", patience))
      << publisher->err();
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  EXPECT_TRUE(publisher->waitForErr("reconnected to session 1304", patience))
      << publisher->err();
  EXPECT_TRUE(subscriber->waitForErr("reconnected to session 1304", patience))
      << subscriber->err();
  // The lines printed so far may all date from before the restart. Counting three more from here
  // shows that frames flow through the new server.
  const size_t before = splitLines(subscriber->out()).size();
  EXPECT_TRUE(waitForLines(*subscriber, before + 3)) << subscriber->err();

  const ProcessResult listed =
      harness.run("kavomesh-cli", {"sessions", "-s", "1304", "--json"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  const json session = json::parse(listed.out).at("sessions").at(0);
  EXPECT_EQ(session.at("update_rate_hz"), 100) << listed.out;
  // Keyed by name, so the checks do not depend on the order in which clients rejoined.
  std::map<std::string, json> clients;
  for (const json& client : session.at("clients")) {
    clients[client.at("client_name")] = client;
  }
  // The null default turns a missing list into a readable mismatch. json({1}) is the array [1], so
  // additional channels fail as well.
  EXPECT_EQ(clients["arm"].value("publish_channels", json()), json({1}));
  EXPECT_EQ(clients["viewer"].value("subscribe_channels", json()), json({1}));

  EXPECT_EQ(publisher->terminate(), 0) << publisher->err();
  EXPECT_EQ(subscriber->terminate(), 0) << subscriber->err();
  // A rejoin that was refused and then succeeded would pass the checks above, but its "mismatch"
  // message would remain in the error output.
  for (auto* process : {publisher.get(), subscriber.get()}) {
    EXPECT_EQ(process->err().find("mismatch"), std::string::npos)
        << process->err();
  }
}

TEST(CliReconnectTest, NoReconnectEndsWhenTheServerGoes) {
  ToolHarness harness;
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  auto subscriber = harness.start(
      "kavomesh-cli",
      {"subscribe", "-s", "1303", "-n", "viewer", "-c", "1", "--no-reconnect"});
  ASSERT_TRUE(harness.waitForServerOut("Stream opened: session_id=1303"))
      << subscriber->err();
  harness.stopServer();
  // waitExit() gives -1 on a timeout, so the status 1 also proves that the command ended by
  // itself.
  EXPECT_EQ(subscriber->waitExit(std::chrono::seconds(20)), 1);
  EXPECT_NE(subscriber->err().find("stream of channel 1 of session 1303"),
            std::string::npos)
      << subscriber->err();
  // Together with the status this rules out a command that tried to reconnect first and gave up
  // later.
  EXPECT_EQ(subscriber->err().find("reconnecting"), std::string::npos);
}

}  // namespace
}  // namespace kavo::test
