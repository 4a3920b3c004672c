// Client-supplied text in console lines: control characters are escaped so
// that a name can neither break a line nor forge one, and an over-long
// name is refused before it is printed.

#include <gtest/gtest.h>

#include <string>

#include "common/text_escape.h"
#include "relay/forwarder_core.h"
#include "session/session_manager.h"
#include "support/wire_views.h"

namespace kavo {
namespace {

// Newline, carriage return and tab become two-character forms, while NUL, ESC and DEL become \x
// with two lowercase hex digits, so byte 0x1b prints as the four characters \x1b. Multi-byte
// UTF-8, quotes and existing backslashes pass through unchanged. The NUL case passes its length,
// 7, because building the string from the bare literal would stop after three characters.
TEST(EscapeControlTest, EscapesControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"alice", "alice"},
      {"", ""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"ünï 📊 \\x41 'q'", "ünï 📊 \\x41 'q'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escapeControl(c.text), c.escaped);
  }
}

class ConsoleTextTest : public testing::Test {
 protected:
  static SessionLimits limits() {
    SessionLimits limits;
    // The forging name used below is 34 bytes long, so it fits and reaches the print statements;
    // the refusal test goes one byte over the limit with 41.
    limits.max_client_name_bytes = 40;
    return limits;
  }

  // core_ is constructed from sessions_, so sessions_ has to be declared first.
  SessionManager sessions_{limits(), wallClockMicros};
  ForwarderCore core_{sessions_, nullptr};
};

TEST_F(ConsoleTextTest, ANameCannotForgeOrBreakLines) {
  const std::string evil = "ev\nil[✅ PublishFrame SUCCESS] x\r";
  JoinSessionRequest join;
  join.set_session_id(1);
  join.set_client_name(evil);
  join.add_publish_channels()->set_channel_id(2);
  JoinSessionResponse joined;
  testing::internal::CaptureStdout();
  core_.joinSession(join, &joined);
  const std::string join_out = testing::internal::GetCapturedStdout();
  // The capture has already been read here, so a failed join cannot leave stdout captured for
  // later tests.
  ASSERT_TRUE(joined.success());
  const std::string escaped = "ev\\nil[✅ PublishFrame SUCCESS] x\\r";
  EXPECT_EQ(join_out, "[✅ AddPublisher] Channel 2: Added publisher '" +
                          escaped +
                          "' (total publishers: 1)\n"
                          "[🔍 JoinSession DEBUG] Added publisher '" +
                          escaped + "' to channel 2 (type=0, data_type=0)\n");

  PublishFrameRequest publish;
  publish.set_session_id(1);
  publish.set_channel_id(2);
  publish.set_client_name(evil);
  PublishFrameResponse published;
  testing::internal::CaptureStdout();
  // The request carries the raw name and has to match the raw name that joined: escaping changes
  // what is printed, not the identity used for the lookup.
  core_.publishFrame(test::toWire(publish), &published);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[🔍 PublishFrame DEBUG] Received request: session_id=1, "
            "channel_id=2, client_name='" +
                escaped +
                "'\n[🔍 PublishFrame DEBUG] Channel 2 found, attempting to "
                "enqueue from '" +
                escaped + "'\n[✅ PublishFrame SUCCESS] Enqueued data from '" +
                escaped + "' on channel 2\n");
  EXPECT_TRUE(published.success());

  // The subscriber-only refusal lines escape the name as well.
  publish.set_client_name("bad\x1b");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  core_.publishFrame(test::toWire(publish), &published);
  testing::internal::GetCapturedStdout();
  // The refused name comes from this request, but the list of registered publishers prints the
  // name kept since the join, so both sources need escaping.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[❌ Enqueue ERROR] Channel 2: publisher 'bad\\x1b' not "
            "registered!\n"
            "[🔍 DEBUG] Registered publishers (1): '" +
                escaped +
                "' \n"
                "[❌ PublishFrame ERROR] Enqueue failed for client "
                "'bad\\x1b' on channel 2\n");
}

TEST_F(ConsoleTextTest, AnOverlongNameIsRefusedWithoutBeingPrinted) {
  PublishFrameRequest publish;
  publish.set_session_id(1);
  publish.set_channel_id(2);
  // Nobody has joined, yet the error is about length and not a missing session, so the size check
  // runs before the lookup and before the request line that would print the name.
  publish.set_client_name(std::string(41, 'n'));
  PublishFrameResponse response;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  core_.publishFrame(test::toWire(publish), &response);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[❌ PublishFrame ERROR] Client name too long: 41 bytes, "
            "limits.max_client_name_bytes is 40\n");
  EXPECT_FALSE(response.success());
}

}  // namespace
}  // namespace kavo
