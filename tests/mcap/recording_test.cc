// Recordings of watched frames: written, read back, decoded with nothing
// but the schema inside the file, summarised; and the replay schedule.

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mcap/mcap_indexed_reader.h"
#include "mcap/recording_layout.h"
#include "mcap/recording_reader.h"
#include "mcap/recording_summary.h"
#include "mcap/recording_writer.h"
#include "mcap/replay_timing.h"
#include "support/test_process.h"

namespace kavo {
namespace {

using test::TempDir;

// In microseconds, like the frames' timestamps; recorded times are in nanoseconds, hence the
// factors of 1000 below.
constexpr int64_t kStartUs = 1700000000000000;

// `timestamp` is the time set inside the frame, separate from the receive time given to the
// writer. `lost` is the number of frames reported lost along with this one.
WatchedFrame watched(uint32_t channel, const std::string& publisher,
                     uint64_t sequence, int64_t timestamp, uint64_t lost = 0) {
  WatchedFrame w;
  w.set_channel_id(channel);
  w.set_publisher(publisher);
  w.set_frames_lost(lost);
  DataFrame* frame = w.mutable_frame();
  frame->set_sequence(sequence);
  frame->set_timestamp(timestamp);
  frame->set_frame_type(FRAME_TYPE_IFRAME);
  DataUnit* unit = frame->add_units();
  unit->set_object_id("tool");
  unit->mutable_force()->set_fz(static_cast<double>(sequence) / 4);
  return w;
}

// Channel 1 from "arm" at 1 kHz; channel 2 from "arm" and then "glove",
// with one pause of 50 ms; 3 frames lost before the 10th frame.
std::vector<std::pair<WatchedFrame, int64_t>> fixture() {
  // Built from constants alone, so a second call returns the same frames. The tests use that to
  // compare a file with a fresh copy of what was written.
  std::vector<std::pair<WatchedFrame, int64_t>> frames;
  int64_t at = kStartUs;
  for (uint64_t i = 1; i <= 20; ++i) {
    // Frame 1 is at start + 1 ms, frame 14 at + 14 ms, frame 15 at + 64 ms and frame 20 at + 69
    // ms.
    at += i == 15 ? 50000 : 1000;
    const uint32_t channel = i % 2 == 0 ? 2 : 1;
    // Even frames up to 10 come from "arm", those from 12 on from "glove", which gives one channel
    // two publishers.
    const std::string publisher = channel == 2 && i > 10 ? "glove" : "arm";
    // Frame 4 has no timestamp, so that the fallback to the receive time is tested; the others are
    // stamped 300 microseconds before they are received.
    frames.emplace_back(
        watched(channel, publisher, i, i == 4 ? 0 : at - 300, i == 10 ? 3 : 0),
        at);
  }
  return frames;
}

// The writer belongs to the caller, who can still ask for its counts after it has been closed
// here.
std::string writeRecording(const TempDir& dir, const std::string& compression,
                           RecordingWriter* writer) {
  const std::string path = dir.file("rec.mcap");
  RecordingOptions options;
  options.session_id = 77;
  options.compression = compression;
  // In microseconds: frames arrive 1 ms apart, so the 20 of them do not fit into one span of 5 ms.
  options.chunk_span_us = 5000;  // several chunks
  options.metadata["server"] = "127.0.0.1:1";
  std::string error;
  EXPECT_TRUE(writer->open(path, options, &error)) << error;
  for (const auto& [frame, at] : fixture()) EXPECT_TRUE(writer->add(frame, at));
  EXPECT_TRUE(writer->close(&error)) << error;
  return path;
}

TEST(RecordingTest, FramesComeBackWithTheirChannelPublisherAndTimes) {
  for (const char* compression : {"zstd", "lz4", ""}) {
    SCOPED_TRACE(compression);
    TempDir dir;
    RecordingWriter writer;
    const std::string path = writeRecording(dir, compression, &writer);
    EXPECT_EQ(writer.framesRecorded(), 20u);
    // The 3 lost frames are reported with frame 10 alone; they do not reduce the 20 recorded.
    EXPECT_EQ(writer.framesLost(), 3u);

    RecordingReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path, &error)) << error;
    const auto expected = fixture();
    RecordedFrame got;
    // Declared outside the loop because the count is checked afterwards. Without that, a file that
    // ends early would pass.
    size_t i = 0;
    for (; reader.next(&got); ++i) {
      // Stops a reader that returns too many frames before `expected` is indexed past its end.
      ASSERT_LT(i, expected.size());
      const auto& [frame, at] = expected[i];
      EXPECT_EQ(got.session_id, 77u);
      EXPECT_EQ(got.channel_id, frame.channel_id());
      EXPECT_EQ(got.publisher, frame.publisher());
      EXPECT_EQ(got.log_time, static_cast<uint64_t>(at) * 1000);
      // The frame's timestamp when set, else the receive time.
      const uint64_t publish = frame.frame().timestamp() == 0
                                   ? static_cast<uint64_t>(at) * 1000
                                   : frame.frame().timestamp() * 1000ull;
      EXPECT_EQ(got.publish_time, publish);
      // Comparing the serialised form covers the whole frame, units included, without naming the
      // fields.
      EXPECT_EQ(got.frame.SerializeAsString(),
                frame.frame().SerializeAsString());
    }
    EXPECT_EQ(i, expected.size());
    EXPECT_TRUE(reader.complete()) << reader.error();
    const auto metadata = reader.recordingMetadata();
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->at("frames_lost"), "3");
    EXPECT_EQ(metadata->at("frames_recorded"), "20");
    EXPECT_EQ(metadata->at("server"), "127.0.0.1:1");
  }
}

// What an independent reader does: take the schema out of the file, build
// the message type from its FileDescriptorSet, decode every message with
// it. Channels carry topic and publisher as the layout says.
TEST(RecordingTest, EverythingDecodesWithTheSchemaInsideTheFile) {
  TempDir dir;
  RecordingWriter writer;
  const std::string path = writeRecording(dir, "zstd", &writer);
  std::ifstream file(path, std::ios::binary);
  McapIndexedReader reader(file);
  ASSERT_TRUE(reader.readSummary()) << reader.error();
  ASSERT_EQ(reader.schemas().size(), 1u);
  const McapSchema& schema = reader.schemas().begin()->second;
  EXPECT_EQ(schema.name, "kavo.DataFrame");
  EXPECT_EQ(schema.encoding, "protobuf");

  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(schema.data));
  google::protobuf::DescriptorPool pool;  // knows nothing compiled in
  // `BuildFile` returns null when an import is not in the pool yet, so this also checks that the
  // set lists dependencies before the files that use them.
  for (const auto& file_proto : set.file()) {
    ASSERT_NE(pool.BuildFile(file_proto), nullptr) << file_proto.name();
  }
  const google::protobuf::Descriptor* type =
      pool.FindMessageTypeByName(schema.name);
  ASSERT_NE(type, nullptr);
  // Has to outlive the messages it makes, and the pool has to outlive the factory; the order of
  // declaration ensures both.
  google::protobuf::DynamicMessageFactory factory(&pool);

  // Three channels: (1, arm), (2, arm), (2, glove).
  std::map<uint16_t, std::string> topics;
  for (const auto& [id, channel] : reader.channels()) {
    EXPECT_EQ(channel.message_encoding, "protobuf");
    EXPECT_EQ(channel.schema_id, schema.id);
    topics[id] = channel.topic + " " + channel.metadata.at("publisher");
  }
  EXPECT_EQ(topics.size(), 3u);
  // `begin()` is the lowest channel id, which is expected to belong to the first frame written,
  // from channel 1 and "arm".
  EXPECT_EQ(topics.begin()->second, "/session/77/channel/1 arm");

  std::vector<McapMessage> messages;
  ASSERT_TRUE(reader.readMessages(&messages)) << reader.error();
  ASSERT_EQ(messages.size(), 20u);
  // More than one chunk, so the order checked below also holds across chunk boundaries.
  EXPECT_GT(reader.chunkIndexes().size(), 1u);
  for (size_t i = 0; i < messages.size(); ++i) {
    // The prototype stays with the factory, while the object from `New` belongs to the caller.
    std::unique_ptr<google::protobuf::Message> decoded(
        factory.GetPrototype(type)->New());
    ASSERT_TRUE(decoded->ParseFromString(messages[i].data));
    const auto* sequence = type->FindFieldByName("sequence");
    // The fixture numbers its frames from 1, so position i must hold sequence i + 1.
    EXPECT_EQ(decoded->GetReflection()->GetUInt64(*decoded, sequence), i + 1);
  }
}

TEST(RecordingTest, SummaryCountsRatesGapsAndLosses) {
  TempDir dir;
  RecordingWriter writer;
  const std::string path = writeRecording(dir, "lz4", &writer);
  RecordingReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(path, &error));
  RecordingSummary summary;
  RecordedFrame frame;
  while (reader.next(&frame)) summary.add(frame);
  // Called once reading has reached the end, when the reader can tell whether the file is
  // complete.
  summary.finish(reader);

  EXPECT_EQ(summary.frames(), 20u);
  // 68 ms from first to last frame: of the 19 steps, 18 take 1 ms and one takes 50 ms.
  EXPECT_EQ(summary.span(), 19000ull * 1000 + 49000ull * 1000);
  ASSERT_TRUE(summary.lost().has_value());
  EXPECT_EQ(*summary.lost(), 3u);
  const auto& channels = summary.channels();
  // Keyed by session and channel: the two publishers of channel 2 are merged here, although the
  // file keeps them as separate MCAP channels.
  ASSERT_EQ(channels.size(), 2u);
  const auto& two = channels.at({77, 2});
  EXPECT_EQ(two.frames, 10u);
  EXPECT_EQ(two.publishers, (std::set<std::string>{"arm", "glove"}));
  // Frames 14 and 16 of channel 2 straddle the 50 ms pause.
  EXPECT_EQ(two.largest_gap, 51000ull * 1000);
  // Frames 13 and 15 on this channel: 1 ms up to frame 14 and then the 50 ms pause.
  EXPECT_EQ(channels.at({77, 1}).largest_gap, 51000ull * 1000);
  const std::string text = summary.toText("rec.mcap");
  EXPECT_NE(text.find("complete"), std::string::npos) << text;
  EXPECT_NE(text.find("20 frames on 2 channels"), std::string::npos) << text;
  EXPECT_NE(text.find("3 lost"), std::string::npos) << text;
  EXPECT_NE(text.find("largest gap 51.0 ms"), std::string::npos) << text;
}

TEST(RecordingTest, FileCutByACrashKeepsItsWholeChunks) {
  TempDir dir;
  RecordingWriter writer;
  const std::string path = writeRecording(dir, "zstd", &writer);
  // Cut a few bytes after the end of a chunk in the middle of the file.
  uint64_t cut = 0;
  {
    std::ifstream file(path, std::ios::binary);
    McapIndexedReader index(file);
    ASSERT_TRUE(index.readSummary());
    const auto& chunks = index.chunkIndexes();
    ASSERT_GT(chunks.size(), 2u);
    // With at least three chunks the middle one has a chunk on either side, so some frames must
    // survive the cut and some must be gone.
    const McapChunkIndex& middle = chunks[chunks.size() / 2];
    cut = middle.chunk_start_offset + middle.chunk_length + 3;
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // it is opened below.
  std::ofstream(dir.file("cut.mcap"), std::ios::binary) << bytes.substr(0, cut);
  RecordingReader reader;
  std::string error;
  // Opening must succeed for a cut file; the cut shows in the verdict after the last whole chunk.
  ASSERT_TRUE(reader.open(dir.file("cut.mcap"), &error));
  RecordingSummary summary;
  RecordedFrame frame;
  while (reader.next(&frame)) summary.add(frame);
  summary.finish(reader);
  EXPECT_GT(summary.frames(), 0u);
  EXPECT_LT(summary.frames(), 20u);
  EXPECT_FALSE(reader.complete());
  // The loss is unknown for a cut file, which is not the same as a loss of 0.
  EXPECT_FALSE(summary.lost().has_value());
  EXPECT_NE(summary.toText("cut.mcap").find("cut short"), std::string::npos);
}

TEST(RecordingLayoutTest, TopicsAndTimes) {
  EXPECT_EQ(RecordingLayout::topic(7, 12), "/session/7/channel/12");
  struct Case {
    const char* topic;
    bool ok;
  };
  // 4294967295 is the largest 32-bit id; one more must be refused and not wrap round to 0. A sign,
  // an absent number and trailing text are refused too.
  const Case cases[] = {{"/session/7/channel/12", true},
                        {"/session/4294967295/channel/0", true},
                        {"/session/4294967296/channel/1", false},
                        {"/session/-1/channel/1", false},
                        {"/session/7/channel/", false},
                        {"/session/7/channel/1/x", false},
                        {"/topic", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    uint32_t session = 0;
    uint32_t channel = 0;
    EXPECT_EQ(RecordingLayout::parseTopic(c.topic, &session, &channel), c.ok);
  }
  // Microseconds in, nanoseconds out. A timestamp of zero or below is replaced by the second
  // argument, which is already in nanoseconds.
  EXPECT_EQ(RecordingLayout::publishTime(5, 99), 5000u);
  EXPECT_EQ(RecordingLayout::publishTime(0, 99), 99u);
  EXPECT_EQ(RecordingLayout::publishTime(-5, 99), 99u);
  // A nanosecond clock's value would overflow as microseconds.
  EXPECT_EQ(RecordingLayout::publishTime(INT64_MAX, 99), 99u);
  // A negative time becomes 0; converted to unsigned it would be an enormous one.
  EXPECT_EQ(RecordingLayout::nanosFromMicros(-1), 0u);
}

TEST(ReplayTimingTest, SpacingScalesWithSpeedAndLoopsContinue) {
  ReplayTiming timing(2.0);
  // Frames at 0, 10 ms and 30 ms of a recording, played twice as fast.
  EXPECT_EQ(timing.dueMicros(5000000000), 0);
  // Log times are in nanoseconds, due times in microseconds counted from the first frame: 10 ms
  // recorded are 10000 microseconds, halved by the speed.
  EXPECT_EQ(timing.dueMicros(5010000000), 5000);
  EXPECT_EQ(timing.dueMicros(5030000000), 15000);
  // The next pass starts one mean spacing (15 ms recorded) later.
  timing.nextPass();
  // The mean spacing is 30 ms over two gaps, 15 ms, and 7.5 ms at double speed. The new pass thus
  // starts at 22500, and its last frame is due at 37500.
  EXPECT_EQ(timing.dueMicros(5000000000), 15000 + 7500);
  EXPECT_EQ(timing.dueMicros(5030000000), 15000 + 7500 + 15000);
  // A frame stamped before the first is due at once, not in the past.
  ReplayTiming stepped(1.0);
  // Called for its effect: the first frame sets the origin that later due times are measured from.
  stepped.dueMicros(2000000);
  EXPECT_EQ(stepped.dueMicros(1000000), 0);
}

TEST(ReplayTimingTest, DriftQuantiles) {
  ReplayTiming timing(1.0);
  // With nothing sent yet there is no drift to rank, and the answer is 0.
  EXPECT_EQ(timing.driftMicros(0.5), 0);
  // Due at 1000 and sent at 1001 to 1100, so the drifts are 1 to 100 microseconds and a quantile
  // can be read off as its rank.
  for (int i = 1; i <= 100; ++i) timing.recordSent(1000, 1000 + i);
  EXPECT_EQ(timing.sent(), 100u);
  EXPECT_EQ(timing.driftMicros(0.5), 50);
  EXPECT_EQ(timing.driftMicros(0.99), 99);
  // The top quantile is the largest drift, the last entry and not one past it.
  EXPECT_EQ(timing.driftMicros(1.0), 100);
}

}  // namespace
}  // namespace kavo
