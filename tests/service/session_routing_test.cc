/*
 * Checks SessionRouting::check, which compares the kavo-session-id metadata of a call with the
 * session id in its request. A call without that key passes. Otherwise the value has to be the
 * exact decimal text of the id, and a single disagreeing entry among several is enough for
 * INVALID_ARGUMENT. The tests collect entries in a RoutingMetadata and hand its view() to the
 * check.
 */
#include "service/session_routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo {
namespace {

// The metadata of one call, built from owned strings (string_ref only
// points into them).
class RoutingMetadata {
 public:
  RoutingMetadata& add(std::string key, std::string value) {
    entries_.push_back({std::move(key), std::move(value)});
    return *this;
  }
  // The result points into entries_, so it is valid only while this object lives and add() is not
  // called again. A temporary RoutingMetadata lasts until the end of the full expression, which
  // covers a check() call made in it.
  SessionRouting::Metadata view() const {
    SessionRouting::Metadata metadata;
    for (const auto& [key, value] : entries_) metadata.emplace(key, value);
    return metadata;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

TEST(SessionRoutingTest, ServesCallsWhoseMetadataAgreesOrIsAbsent) {
  struct Case {
    const char* name;
    RoutingMetadata metadata;
    uint32_t session_id;
  };
  // The key "kavo-session" carries a disagreeing 8 but is a different key, so it must not count.
  // 4294967295 is the largest uint32_t.
  const Case cases[] = {
      {"no metadata", RoutingMetadata(), 7},
      {"other keys only", RoutingMetadata().add("kavo-session", "8"), 7},
      {"same id", RoutingMetadata().add("kavo-session-id", "7"), 7},
      {"session zero", RoutingMetadata().add("kavo-session-id", "0"), 0},
      {"largest id", RoutingMetadata().add("kavo-session-id", "4294967295"),
       4294967295u},
      {"repeated, all agree",
       RoutingMetadata()
           .add("kavo-session-id", "7")
           .add("kavo-session-id", "7"),
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SessionRouting::check(c.metadata.view(), c.session_id).ok());
  }
}

TEST(SessionRoutingTest, RefusesEveryOtherSpellingAsInvalidArgument) {
  struct Case {
    const char* value;
    uint32_t session_id;
  };
  // Anything but the canonical decimal text of the body's id: the proxy
  // hashes the text, so "07" and "7" may go to different servers.
  const Case cases[] = {
      {"8", 7}, {"07", 7}, {" 7", 7}, {"7 ", 7}, {"+7", 7},
      {"", 7},  {"x", 7},  {"0", 7},  {"7", 0},  {"4294967303", 7},
  };
  // 4294967303 is 2^32 + 7, so a parser that cut the number to 32 bits would read 7 and accept it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    const grpc::Status status = SessionRouting::check(
        RoutingMetadata().add("kavo-session-id", c.value).view(), c.session_id);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
}

TEST(SessionRoutingTest, RefusalNamesBothSessions) {
  const grpc::Status status = SessionRouting::check(
      RoutingMetadata().add("kavo-session-id", "12").view(), 34);
  EXPECT_EQ(status.error_message(),
            "kavo-session-id metadata names session '12' but the request "
            "names session 34");
}

// The first entry agrees with session 5 and the second does not, so a check that stopped at the
// first match would let this call through.
TEST(SessionRoutingTest, OneDisagreeingEntryAmongSeveralIsRefused) {
  const grpc::Status status =
      SessionRouting::check(RoutingMetadata()
                                .add("kavo-session-id", "5")
                                .add("kavo-session-id", "6")
                                .view(),
                            5);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace kavo
