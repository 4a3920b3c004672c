#include "session/ack_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kavo::test {
namespace {

constexpr uint32_t kSession = 7;
constexpr size_t kMaxUnknown = 3;

// The table with a session whose channels the test sets.
class AckTableTest : public ::testing::Test {
 protected:
  void ack(const std::string& client, uint32_t channel, uint64_t value) {
    table_.record(kSession, client, channel, value, kMaxUnknown,
                  [this](uint32_t id) { return channels_.count(id) != 0; });
  }
  uint64_t acked(const std::string& client, uint32_t channel) const {
    return table_.acked(kSession, client, channel);
  }

  AckTable table_;
  std::set<uint32_t> channels_ = {1, 2};
};

TEST_F(AckTableTest, KeepsOnlyTheNewestUnknownChannelsOfEachClient) {
  ack("arm", 1, 11);
  for (uint32_t channel = 100; channel < 110; ++channel) {
    ack("arm", channel, channel);
  }
  // Known channels stay whatever the flood; of the unknown ones the three
  // most recently recorded.
  EXPECT_EQ(acked("arm", 1), 11u);
  EXPECT_EQ(table_.entries(kSession, "arm"), 1 + kMaxUnknown);
  for (uint32_t channel = 100; channel < 107; ++channel) {
    EXPECT_EQ(acked("arm", channel), 0u) << channel;
  }
  for (uint32_t channel = 107; channel < 110; ++channel) {
    EXPECT_EQ(acked("arm", channel), channel);
  }
  // Another client has its own allowance.
  ack("viewer", 200, 5);
  EXPECT_EQ(acked("viewer", 200), 5u);
  EXPECT_EQ(acked("arm", 109), 109u);
}

TEST_F(AckTableTest, ANewValueMakesAnUnknownEntryTheNewest) {
  ack("arm", 100, 1);
  ack("arm", 101, 1);
  ack("arm", 102, 1);
  ack("arm", 100, 2);  // now newer than 101 and 102
  ack("arm", 103, 1);  // replaces 101
  EXPECT_EQ(acked("arm", 100), 2u);
  EXPECT_EQ(acked("arm", 101), 0u);
  EXPECT_EQ(acked("arm", 102), 1u);
  EXPECT_EQ(acked("arm", 103), 1u);
}

// A value recorded before a join added its channel answers after the join,
// and from then on it is a known channel's entry that no flood replaces.
TEST_F(AckTableTest, AnEntryWhoseChannelWasAddedLaterIsKept) {
  ack("arm", 100, 42);
  EXPECT_EQ(acked("arm", 100), 42u);
  channels_.insert(100);  // a later join adds the channel
  EXPECT_EQ(acked("arm", 100), 42u);
  for (uint32_t channel = 200; channel < 220; ++channel) ack("arm", channel, 1);
  EXPECT_EQ(acked("arm", 100), 42u);
  EXPECT_EQ(table_.entries(kSession, "arm"), 1 + kMaxUnknown);
}

TEST_F(AckTableTest, ValuesAreReplacedAndSessionsForgottenWhole) {
  ack("arm", 1, 9);
  ack("arm", 1, 4);  // a smaller value still replaces
  EXPECT_EQ(acked("arm", 1), 4u);
  table_.record(kSession + 1, "arm", 1, 5, kMaxUnknown,
                [](uint32_t) { return true; });
  table_.eraseSession(kSession);
  EXPECT_EQ(acked("arm", 1), 0u);
  EXPECT_EQ(table_.acked(kSession + 1, "arm", 1), 5u);
}

}  // namespace
}  // namespace kavo::test
