// kavomesh-cli record, replay and recording against a real kavomesh-server:
// a session recorded through the admin watch replays into another session,
// where a subscriber receives the same frames in the same order with their
// recorded spacing.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kavo_client.h"
#include "mcap/recording_reader.h"
#include "tools/tool_harness.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;
using test::ProcessResult;
using test::TempDir;
using test::ToolHarness;

// Two sessions, so that the frames arriving from the replay cannot mix with those of the original
// publisher.
constexpr uint32_t kRecorded = 601;
constexpr uint32_t kReplayed = 602;
// The sequence tells the phase a frame belongs to: probes count from 1, the real frames are 1000
// to 1039, the tail starts at 5000.
constexpr uint64_t kFirstReal = 1000;
constexpr int kRealFrames = 40;

// The timestamp grows by one microsecond per sequence and says nothing about when the frame is
// sent. The spacing checks therefore use log times, and the timestamp serves to check the publish
// time.
DataFrame frameWith(uint64_t sequence) {
  DataFrame frame;
  frame.set_sequence(sequence);
  frame.set_timestamp(1700000000000000 + static_cast<int64_t>(sequence));
  DataUnit* unit = frame.add_units();
  unit->set_object_id("tool");
  unit->mutable_position()->set_x(static_cast<double>(sequence) / 8);
  return frame;
}

// The count of the recorder's last progress line, or 0.
uint64_t lastRecordedCount(const std::string& out) {
  const std::string tag = "⏺ recorded ";
  const size_t at = out.rfind(tag);
  // Progress is reported repeatedly, so the last tag holds the latest count. `stoull` stops at the
  // first character that is not a digit.
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + tag.size()));
}

// Filled by the subscription callbacks and read by the test's own thread, hence the mutex for each
// access.
struct Received {
  std::mutex mutex;
  // Per channel: sequences and arrival times, in arrival order.
  std::map<uint32_t, std::vector<uint64_t>> sequences;
  // Grows in step with `sequences`, so entry i in both belongs to the same frame.
  std::map<uint32_t, std::vector<Clock::time_point>> times;
  size_t count = 0;
};

// Nanoseconds between consecutive values.
std::vector<double> gaps(const std::vector<double>& values) {
  std::vector<double> out;
  // Starting at 1 makes the result one shorter than the input, and empty for no value or a single
  // one: 0, 10, 30 give 10, 20.
  for (size_t i = 1; i < values.size(); ++i) {
    out.push_back(values[i] - values[i - 1]);
  }
  return out;
}

// Sorts its own copy. For an even number of values it takes the upper of the two middle ones: 1,
// 2, 3, 4 give 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

class RecordReplayEndToEndTest : public testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body without a server.
  void SetUp() override { ASSERT_TRUE(harness_.startServer()); }

  // Publishes on channel 1 until the recorder shows it is receiving, then
  // the real frames (channels 1 and 2 in turn, 10 ms apart), then more on
  // channel 1 until the recorder has provably received all real frames
  // (its count exceeds everything published before the tail).
  void publishWhileRecording(KavoClient& publisher,
                             test::TestProcess& recorder) {
    // Counts the probes too, including those sent before the recorder was listening. That makes it
    // an upper limit for what can be recorded before the tail.
    uint64_t published = 0;
    // One deadline for both waiting loops, not 30 seconds for each.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // The recorder is a separate process that begins to watch at an unknown moment, so frames are
    // sent until its output proves that it receives them.
    for (uint64_t probe = 1; lastRecordedCount(recorder.out()) == 0; ++probe) {
      ASSERT_LT(Clock::now(), deadline) << recorder.out() << recorder.err();
      ASSERT_TRUE(publisher.publish(1, frameWith(probe)).ok());
      ++published;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < kRealFrames; ++i) {
      ASSERT_TRUE(publisher.publish(1 + i % 2, frameWith(kFirstReal + i)).ok());
      ++published;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // With 12 probes and 40 real frames, `published` is 52 and the loop waits for a count of 53,
    // which takes at least one tail frame. Had the recorder missed 5 probes, 6 tail frames would
    // be needed.
    for (uint64_t tail = 5000; lastRecordedCount(recorder.out()) <= published;
         ++tail) {
      ASSERT_LT(Clock::now(), deadline) << recorder.out();
      ASSERT_TRUE(publisher.publish(1, frameWith(tail)).ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ToolHarness harness_;
  TempDir dir_;
};

TEST_F(RecordReplayEndToEndTest, RecordedSessionReplaysFrameForFrame) {
  const std::string file = dir_.file("run.mcap");
  KavoClient publisher(harness_.target());
  JoinParams join;
  join.session_id = kRecorded;
  join.client_name = "arm";
  join.publish_channels = {1, 2};
  ASSERT_TRUE(publisher.join(join).ok());

  // The publisher has to join first: recording a session that does not exist is refused, as the
  // refusals test shows.
  auto recorder = harness_.start(
      "kavomesh-cli", {"record", "-s", std::to_string(kRecorded), "-o", file});
  publishWhileRecording(publisher, *recorder);
  // An ASSERT that fails in the helper returns from the helper only, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;
  // Ctrl-C: the recorder closes the file properly and exits normally.
  ASSERT_EQ(kill(recorder->pid(), SIGINT), 0);
  // Status 0 shows that the recorder handled the signal and finished, instead of being killed by
  // it.
  ASSERT_EQ(recorder->waitExit(std::chrono::seconds(20)), 0) << recorder->err();
  EXPECT_NE(recorder->out().find("0 frames lost by the tap"), std::string::npos)
      << recorder->out();

  // The file: complete, every real frame with its channel and publisher.
  RecordingReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(file, &error)) << error;
  // Probes and tail frames are kept as well, because the replay sends the whole file and is
  // compared with the whole file.
  std::map<uint32_t, std::vector<uint64_t>> recorded;
  std::map<uint32_t, std::vector<double>> recorded_times;  // log times, ns
  size_t real_frames = 0;
  RecordedFrame frame;
  while (reader.next(&frame)) {
    EXPECT_EQ(frame.session_id, kRecorded);
    EXPECT_EQ(frame.publisher, "arm");
    recorded[frame.channel_id].push_back(frame.frame.sequence());
    // At around 1.7e18 a double resolves steps of 256 ns, far finer than the 10 ms tolerance used
    // below.
    recorded_times[frame.channel_id].push_back(
        static_cast<double>(frame.log_time));
    if (frame.frame.sequence() >= kFirstReal &&
        frame.frame.sequence() < kFirstReal + kRealFrames) {
      ++real_frames;
      // The frame's timestamp is in microseconds, the recording's times are in nanoseconds.
      EXPECT_EQ(frame.publish_time,
                static_cast<uint64_t>(frame.frame.timestamp()) * 1000);
    }
  }
  // `next` returns false at damage as well as at the end, so the verdict is asked for after the
  // loop.
  ASSERT_TRUE(reader.complete()) << reader.error();
  ASSERT_EQ(real_frames, static_cast<size_t>(kRealFrames));
  EXPECT_EQ(reader.recordingMetadata()->at("frames_lost"), "0");

  // Replay at twice the speed onto channels 3 and 4 of another session.
  KavoClient subscriber(harness_.target());
  JoinParams sub;
  sub.session_id = kReplayed;
  sub.client_name = "viewer";
  sub.subscribe_channels = {3, 4};
  ASSERT_TRUE(subscriber.join(sub).ok());
  // Declared before the subscriptions, whose callbacks refer to it, so it is destroyed after them.
  Received received;
  std::vector<std::unique_ptr<FrameSubscription>> subscriptions;
  for (uint32_t channel : {3u, 4u}) {
    // The channel is captured by value because the loop variable is gone when callbacks run.
    // Subscribing happens before the replay starts, so its first frames are not missed.
    subscriptions.push_back(subscriber.subscribe(
        channel, 0, [&received, channel](const SubscribeFrameResponse& r) {
          std::lock_guard<std::mutex> lock(received.mutex);
          for (const DataFrame& f : r.frames()) {
            received.sequences[channel].push_back(f.sequence());
            received.times[channel].push_back(Clock::now());
            ++received.count;
          }
        }));
  }
  const ProcessResult replay = harness_.run(
      "kavomesh-cli", {"replay", file, "-s", std::to_string(kReplayed),
                       "--channels", "1=3,2=4", "--speed", "2"});
  ASSERT_EQ(replay.exit_status, 0) << replay.out << replay.err;
  EXPECT_NE(replay.out.find("drift against the recorded timing p50"),
            std::string::npos)
      << replay.out;

  // The end of the replay process does not mean that the last frames have reached the subscriber,
  // so the loop below polls for up to 20 seconds.
  const size_t expected = recorded[1].size() + recorded[2].size();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(received.mutex);
      if (received.count >= expected) break;
    }
    // Sleeps outside the locked block, so that the callbacks can get the mutex.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Cancelled before the mutex is taken for the remaining checks, since the callbacks need the
  // same mutex.
  for (auto& subscription : subscriptions) subscription->cancel();
  std::lock_guard<std::mutex> lock(received.mutex);
  // Whole vectors are compared, so a lost, repeated or reordered frame fails, as does one sent to
  // the wrong channel.
  EXPECT_EQ(received.sequences[3], recorded[1]);
  EXPECT_EQ(received.sequences[4], recorded[2]);

  // Spacing, per channel: frame to frame, half the recorded gap (speed 2),
  // typically within 10 ms; end to end, half the recorded span, within
  // generous bounds (a replay that ignores the timing or the speed fails).
  for (const auto& [from, to] :
       {std::make_pair(1u, 3u), std::make_pair(2u, 4u)}) {
    SCOPED_TRACE("channel " + std::to_string(to));
    std::vector<double> arrived;
    for (const Clock::time_point at : received.times[to]) {
      // Times count from the channel's first arrival, which makes the last value the whole span.
      arrived.push_back(static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              at - received.times[to].front())
              .count()));
    }
    const std::vector<double> recorded_gaps = gaps(recorded_times[from]);
    const std::vector<double> arrived_gaps = gaps(arrived);
    ASSERT_EQ(arrived_gaps.size(), recorded_gaps.size());
    std::vector<double> errors;
    for (size_t i = 0; i < arrived_gaps.size(); ++i) {
      // A recorded gap of 20 ms is due as 10 ms; if 12 ms were measured, the error would be 2 ms.
      errors.push_back(std::abs(arrived_gaps[i] - recorded_gaps[i] / 2));
    }
    // In nanoseconds, thus 10 ms. Taking the median lets a few frames be held up by a busy machine
    // without failing the test.
    EXPECT_LT(median(errors), 10e6);
    const double recorded_span =
        recorded_times[from].back() - recorded_times[from].front();
    // For a recorded span of 1 s the ideal is 500 ms and 400 to 800 ms is accepted; a replay at
    // the original speed would take about 1000 ms and fail.
    EXPECT_GT(arrived.back(), recorded_span * 0.4);
    EXPECT_LT(arrived.back(), recorded_span * 0.8);
  }

  // The summary and the frames as JSON lines.
  const ProcessResult summary =
      harness_.run("kavomesh-cli", {"recording", file});
  ASSERT_EQ(summary.exit_status, 0) << summary.err;
  EXPECT_NE(summary.out.find(": complete"), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find(std::to_string(expected) +
                             " frames on 2 channels, 0 lost"),
            std::string::npos)
      << summary.out;
  const ProcessResult json =
      harness_.run("kavomesh-cli", {"recording", file, "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  const auto lines = test::splitLines(json.out);
  ASSERT_EQ(lines.size(), expected);
  // `rfind` from position 0 can match only at the very start, so this tests the line's prefix.
  EXPECT_EQ(lines[0].rfind("{\"log_time_ns\":\"", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"publisher\":\"arm\""), std::string::npos);
}

TEST_F(RecordReplayEndToEndTest, RefusalsEndWithAnErrorLine) {
  // An existing, readable file with the wrong content. The bad channel map case uses it too, so
  // there the error expected is the one about the map, although the file is no MCAP either.
  const std::string not_mcap = dir_.write("notes.mcap", "just text\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"a session that does not exist",
       {"record", "-s", "999", "-o", dir_.file("none.mcap")},
       "cannot watch session 999"},
      {"a file that is not MCAP",
       {"replay", not_mcap, "-s", "5"},
       "not an MCAP file"},
      {"a bad channel map",
       {"replay", not_mcap, "-s", "5", "--channels", "1=x"},
       "--channels"},
      {"a missing file",
       {"recording", dir_.file("missing.mcap")},
       "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = harness_.run("kavomesh-cli", c.args);
    // Exactly 1, so that a crash or another exit status does not pass for an orderly refusal.
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace kavo
