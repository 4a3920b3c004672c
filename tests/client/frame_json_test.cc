/*
 * Checks the conversion of protobuf messages to one-line JSON and of JSON back to frames. A frame
 * with many kinds of content goes through both directions, and the other tests cover zero values,
 * the input spellings accepted and what a failed parse leaves behind.
 */
#include "client/frame_json.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace kavo {
namespace {

using google::protobuf::util::MessageDifferencer;

DataFrame everyKindOfUnit() {
  DataFrame frame;
  frame.set_frame_type(FRAME_TYPE_PFRAME);
  // The largest uint64 value. A double cannot hold it exactly, so protobuf's JSON form writes
  // 64-bit integers as strings, and the round-trip test looks for the quotes.
  frame.set_sequence(18446744073709551615ull);
  frame.set_reference_sequence(3);
  frame.set_update_mode(UPDATE_MODE_DELTA);
  frame.set_timestamp(-5);
  frame.set_server_timestamp(1700000000000000);
  frame.add_units()->mutable_position()->set_qw(1.0);
  frame.add_units()->mutable_force()->set_fz(-9.81);
  frame.add_units()->mutable_velocity()->set_wx(0.5);
  DataUnit* scalar = frame.add_units();
  scalar->set_data_type(DATA_TYPE_TEMPERATURE);
  scalar->mutable_scalar()->set_value(21.5);
  scalar->mutable_scalar()->set_unit("°C");
  DataUnit* custom = frame.add_units();
  custom->set_object_id("gripper");
  custom->mutable_custom()->set_type_name("blob");
  // The explicit length keeps the leading zero byte, where a C string would end. 0xff is not valid
  // UTF-8, so the data survives only if it is encoded as bytes.
  custom->mutable_custom()->set_data(std::string("\0\xff", 2));
  frame.add_units();  // no value at all
  return frame;
}

TEST(FrameJsonTest, RoundTripKeepsEveryField) {
  const DataFrame frame = everyKindOfUnit();
  const std::string json = FrameJson::toJson(frame);
  EXPECT_EQ(json.find('\n'), std::string::npos) << "one line";
  EXPECT_NE(json.find("\"sequence\":\"18446744073709551615\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"frame_type\":\"FRAME_TYPE_PFRAME\""),
            std::string::npos);
  DataFrame parsed;
  std::string error;
  ASSERT_TRUE(FrameJson::parseFrame(json, &parsed, &error)) << error;
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, frame));
}

// By default fields at zero are left out, but a sub-message that was set appears as {} even when
// empty. With every_field the zero values are written too, enums by name.
TEST(FrameJsonTest, EveryFieldShowsZeroValues) {
  PublishFrameResponse answer;
  answer.set_success(true);
  answer.mutable_flow_control();
  EXPECT_EQ(FrameJson::toJson(answer), R"({"success":true,"flow_control":{}})");
  const std::string full = FrameJson::toJson(answer, /*every_field=*/true);
  EXPECT_NE(
      full.find(
          R"("flow_control":{"action":"CONTINUE","pause_cycles":0,"reason":""})"),
      std::string::npos)
      << full;
  EXPECT_NE(full.find(R"("queue_size":0)"), std::string::npos);
}

// The three inputs mean the same frame: field names in snake or camel case, the sequence with or
// without quotes, the enum by name or number, and blanks around the object.
TEST(FrameJsonTest, ParseAcceptsTheUsualSpellings) {
  const char* inputs[] = {
      R"({"sequence": 7, "frame_type": "FRAME_TYPE_IFRAME"})",
      R"({"sequence": "7", "frameType": 1})",
      R"(  {"frameType":"FRAME_TYPE_IFRAME","sequence":7}  )",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    DataFrame frame;
    std::string error;
    ASSERT_TRUE(FrameJson::parseFrame(input, &frame, &error)) << error;
    EXPECT_EQ(frame.sequence(), 7u);
    EXPECT_EQ(frame.frame_type(), FRAME_TYPE_IFRAME);
  }
}

// Each input fails for its own reason: no JSON, a missing brace, an unknown field, text for a
// number, two kinds of value in one unit, and an array instead of an object.
TEST(FrameJsonTest, ParseRejectsWhatIsNotAFrame) {
  const char* inputs[] = {
      "not json",
      R"({"sequence": 1)",
      R"({"sequenze": 1})",
      R"({"sequence": "abc"})",
      R"({"units": [{"position": {"x": 1}, "force": {"fx": 2}}]})",
      R"([1, 2])",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    DataFrame frame;
    // Set beforehand so that the last check means something: a failed parse has to turn 42 into 0,
    // not merely leave the frame alone.
    frame.set_sequence(42);
    std::string error;
    EXPECT_FALSE(FrameJson::parseFrame(input, &frame, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(frame.sequence(), 0u) << "no half-parsed frame is left";
  }
}

}  // namespace
}  // namespace kavo
