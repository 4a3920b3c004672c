/*
 * Holds FrameBytes, which judges encoded frames and reads their sequence from the raw bytes, to
 * the answers of the protobuf decoder. parses() gives the reference verdict, fullFrame() a valid
 * frame to damage, and bytes() encodings written out by hand. Agreement is enough for most inputs,
 * even when both sides refuse, so a test that needs a certain verdict states it as well.
 */
#include "relay/frame_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kavomesh.pb.h"

namespace kavo {
namespace {

// A frame with every kind of field the schema has: scalars, an enum, a
// nested message in a oneof, strings and bytes.
std::string fullFrame() {
  DataFrame frame;
  frame.set_frame_type(FRAME_TYPE_IFRAME);
  frame.set_sequence(42);
  frame.set_timestamp(-5);
  DataUnit* unit = frame.add_units();
  unit->set_object_id("arm/ünï");
  unit->mutable_position()->set_x(1.5);
  DataUnit* custom = frame.add_units();
  custom->mutable_custom()->set_type_name("blob");
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // The other two bytes are not UTF-8, which a bytes field must accept.
  custom->mutable_custom()->set_data(std::string("\0\xff\xfe", 3));
  frame.add_units()->mutable_scalar()->set_unit("°C");
  return frame.SerializeAsString();
}

// Bytes built by hand, as a hostile or foreign encoder may send them.
std::string bytes(std::initializer_list<int> values) {
  std::string result;
  for (int v : values) result.push_back(static_cast<char>(v));
  return result;
}

bool parses(const std::string& data) {
  DataFrame frame;
  return frame.ParseFromString(data);
}

TEST(FrameBytesTest, AgreesWithTheDecoderOnHandMadeCases) {
  // A tag is the field number times eight plus the wire type: 0x52 is 82 = 10 * 8 + 2, field 10
  // with a length. So 0x52 0x05 0x0a promises five bytes and brings one.
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty frame", ""},
      {"full frame", fullFrame()},
      {"unknown varint field", bytes({0xa8, 0x06, 0x01})},
      {"unknown length-delimited field", bytes({0xaa, 0x06, 0x02, 'h', 'i'})},
      {"unknown group", bytes({0xab, 0x06, 0x08, 0x01, 0xac, 0x06})},
      {"unterminated group", bytes({0xab, 0x06, 0x08, 0x01})},
      {"sequence twice", bytes({0x10, 0x01, 0x10, 0x07})},
      {"truncated varint", bytes({0x10, 0x80})},
      {"length past the end", bytes({0x52, 0x05, 0x0a})},
      {"zero tag", bytes({0x00})},
      {"field number zero", bytes({0x02, 0x00})},
      {"stray end group", bytes({0x0c})},
      {"wire type 6", bytes({0x0e})},
      {"wire type 7", bytes({0x0f})},
      {"bad UTF-8 in a unit's object_id",
       bytes({0x52, 0x03, 0x0a, 0x01, 0xc3})},
      {"overlong UTF-8", bytes({0x52, 0x04, 0x0a, 0x02, 0xc0, 0x80})},
      {"surrogate in UTF-8", bytes({0x52, 0x05, 0x0a, 0x03, 0xed, 0xa0, 0x80})},
      {"bad UTF-8 deep inside a scalar",
       bytes({0x52, 0x05, 0x6a, 0x03, 0x12, 0x01, 0xff})},
      {"bytes field takes any byte",
       bytes({0x52, 0x05, 0x72, 0x03, 0x12, 0x01, 0xff})},
      {"varint where a message belongs", bytes({0x50, 0x01})},
      {"truncated nested message", bytes({0x52, 0x04, 0x62, 0x05, 0x09, 0x00})},
      {"packed enum run", bytes({0x0a, 0x02, 0x01, 0x02})},
      {"tag whose fifth byte carries bits past 32",
       bytes({0x85, 0x85, 0x85, 0xeb, 0x21, 0x21, 0x21, 0x85, 0x85})},
      {"tag longer than five bytes",
       bytes({0x85, 0x85, 0x85, 0x85, 0x85, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameBytes::valid(c.data), parses(c.data));
  }
}

TEST(FrameBytesTest, AgreesWithTheDecoderOnMutatedFrames) {
  // Every single-byte change, cut and insertion of a full frame, plus a
  // deterministic run of random multi-byte damage.
  const std::string frame = fullFrame();
  std::mt19937 random(7);
  int checked = 0;
  auto check = [&](const std::string& data) {
    const bool valid = FrameBytes::valid(data);
    // A failed ASSERT leaves only this lambda, so the loops go on with the next input and the
    // failed one is not counted.
    ASSERT_EQ(valid, parses(data)) << "bytes of size " << data.size();
    if (valid) {
      DataFrame parsed;
      parsed.ParseFromString(data);
      ASSERT_EQ(FrameBytes::sequence(data), parsed.sequence());
    }
    ++checked;
  };
  for (size_t i = 0; i < frame.size(); ++i) {
    check(frame.substr(0, i));
    for (int value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::string changed = frame;
      changed[i] = static_cast<char>(value);
      check(changed);
    }
  }
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = frame;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // The right side is evaluated first, so the byte value is drawn before the position. Two
      // edits may hit the same position.
      damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    }
    check(damaged);
  }
  // The random rounds give at most 3000, so passing needs completed checks from the first loop
  // too.
  EXPECT_GT(checked, 3000);
}

TEST(FrameBytesTest, SequenceIsTheLastOccurrence) {
  EXPECT_EQ(FrameBytes::sequence(""), 0u);
  EXPECT_EQ(FrameBytes::sequence(fullFrame()), 42u);
  // Sequence 1, an empty unit, then sequence 7: the scan has to step over the unit and go on to
  // the end.
  EXPECT_EQ(FrameBytes::sequence(bytes({0x10, 0x01, 0x52, 0x00, 0x10, 0x07})),
            7u);
}

TEST(FrameBytesTest, RefusesNestingPastTheDecodersLimit) {
  // Unknown groups nested far deeper than any decoder follows.
  std::string deep;
  // 0xab 0x06 opens a group of field 101 and 0xac 0x06 closes it. The groups are balanced, so
  // depth is the only ground for refusal; protobuf's default limit is 100.
  for (int i = 0; i < 200; ++i) deep += bytes({0xab, 0x06});
  for (int i = 0; i < 200; ++i) deep += bytes({0xac, 0x06});
  EXPECT_EQ(FrameBytes::valid(deep), parses(deep));
  // Agreement alone would also hold if both sides accepted the input.
  EXPECT_FALSE(FrameBytes::valid(deep));
}

}  // namespace
}  // namespace kavo
