// Drives an arbitrary sequence of the relay's requests, decoded from the
// fuzzer's bytes, through the relay's ForwarderCore, AdminCore and
// SessionManager with small limits, without a network: the unary calls, the
// messages of a publish stream as raw bytes (read as the stream reads them,
// the first unreadable one ending the stream), and the operator's calls
// (listings with any page token, unsubscribes, taps opened, read and
// closed). Beyond "no crash, no sanitizer report", it checks after every
// request that the limits hold: the bytes queued, taps included, stay within
// the server-wide limit, a poll answer stays within its budget (unless it
// carries one frame), a listing page within its size, and once every tap is
// closed and every session removed no queued byte is left on the account.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kavomesh.pb.h"
#include "kavomesh_admin.pb.h"
#include "kavomesh_wire.pb.h"
#include "relay/admin_core.h"
#include "relay/forwarder_core.h"
#include "relay/frame_bytes.h"
#include "relay/session_watcher.h"
#include "relay/stream_registry.h"
#include "relay/watch_hub.h"
#include "session/channel.h"
#include "session/session_manager.h"

namespace kavo {
namespace {

constexpr uint64_t kTotalQueueBytes = 16000;
constexpr uint64_t kResponseBytes = 3000;
constexpr uint32_t kPageSize = 2;
constexpr size_t kMaxTaps = 3;

// Reads the fuzzer's bytes from the front; past the end everything is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return position_ >= size_; }
  uint8_t byte() { return done() ? 0 : data_[position_++]; }
  std::string text(size_t length) {
    std::string result;
    while (length-- > 0 && !done()) result.push_back(static_cast<char>(byte()));
    return result;
  }
  // Mostly one of a few names, so that calls meet each other; sometimes
  // raw bytes, possibly over the name limit.
  std::string name() {
    static const char* const kNames[] = {"alice", "bob", "carol", ""};
    const uint8_t choice = byte();
    if (choice < 0xe0) return kNames[choice % 4];
    return text(choice - 0xe0);
  }
  uint32_t session() { return byte() % 4; }
  uint32_t channel() { return byte() % 6; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

[[noreturn]] void fail(const char* what, uint64_t value) {
  std::fprintf(stderr, "relay invariant broken: %s (%llu)\n", what,
               static_cast<unsigned long long>(value));
  std::abort();
}

SessionLimits smallLimits() {
  SessionLimits limits;
  limits.max_sessions = 3;
  limits.max_channels_per_session = 4;
  limits.max_client_name_bytes = 12;
  limits.max_total_queue_bytes = kTotalQueueBytes;
  limits.channel.max_queue_bytes = 6000;
  limits.channel.max_response_bytes = kResponseBytes;
  return limits;
}

class RelayDriver {
 public:
  explicit RelayDriver(Input& input) : in_(input) {
    // As the relay does: a removed session's taps end.
    sessions_.setCleanupCallback([this](const SessionLifecycleStats& stats) {
      hub_.sessionRemoved(stats.session_id);
    });
    // Records the 10 s idle timeout; the passes are run by idle() and
    // finish(), the thread itself would wait an hour.
    sessions_.startCleanupThread(10000000, int64_t{3600} * 1000000);
  }

  void step() {
    switch (in_.byte() % 13) {
      case 0:
        return join();
      case 1:
        return publish();
      case 2:
        return subscribe();
      case 3:
        return ack();
      case 4:
        return info();
      case 5:
        return iframe();
      case 6:
        return publishParsed();
      case 7:
        return streamMessage();
      case 8:
        return list();
      case 9:
        return unsubscribe();
      case 10:
        return openTap();
      case 11:
        return readOrCloseTap();
      default:
        return idle();
    }
  }

  // Closes every tap, removes every session and checks that the account is
  // back at zero.
  void finish() {
    for (const auto& tap : taps_) admin_.closeWatch(tap);
    taps_.clear();
    now_ += int64_t{1} << 40;
    sessions_.cleanupIdleSessions();
    if (sessions_.queuedBytes() != 0) {
      fail("bytes left after every session was removed",
           sessions_.queuedBytes());
    }
  }

  void check() const {
    if (sessions_.queuedBytes() > kTotalQueueBytes) {
      fail("queued bytes above the limit", sessions_.queuedBytes());
    }
  }

 private:
  void join() {
    JoinSessionRequest request;
    request.set_session_id(in_.session());
    request.set_client_name(in_.name());
    for (int n = in_.byte() % 6; n > 0; --n) {
      request.add_publish_channels()->set_channel_id(in_.channel());
    }
    for (int n = in_.byte() % 6; n > 0; --n) {
      request.add_subscribe_channels()->set_channel_id(in_.channel());
    }
    const uint8_t params = in_.byte();
    request.set_update_rate_hz(static_cast<float>(params % 3) * 30.0f);
    request.set_expected_clients(params / 3 % 3);
    request.set_flow_control_window_size(params / 9 % 3);
    static const char* const kModes[] = {"", "async", "sync"};
    request.set_control_mode(kModes[params / 27 % 3]);
    request.set_sync_window_size(params / 81);
    JoinSessionResponse response;
    core_.joinSession(request, &response);
  }

  // Publishes `frame` as its bytes, as a transport hands them over: only
  // once they have been checked.
  void publishFrame(std::string frame) {
    wire::PublishFrameRequest request;
    request.set_session_id(in_.session());
    request.set_channel_id(in_.channel());
    request.set_client_name(in_.name());
    request.set_frame(std::move(frame));
    if (!FrameBytes::valid(request.frame())) return;
    PublishFrameResponse response;
    core_.publishFrame(request, &response);
    if (response.success() &&
        response.sequence() != FrameBytes::sequence(request.frame())) {
      fail("sequence not echoed", response.sequence());
    }
  }

  // One message of a publish stream, as the bytes it arrived in. The
  // stream reads it as a request and checks its frame; the first one that
  // fails ends the stream, and the messages after it go nowhere until the
  // client opens another (one byte in 8).
  void streamMessage() {
    if (stream_ended_) {
      stream_ended_ = in_.byte() % 8 != 0;
      return;
    }
    std::string bytes = in_.text(in_.byte());
    wire::PublishFrameRequest request;
    if (!request.ParseFromString(bytes) ||
        !FrameBytes::valid(request.frame())) {
      stream_ended_ = true;
      return;
    }
    PublishFrameResponse response;
    core_.publishFrame(request, &response,
                       ForwarderCore::PublishLines::kRefusalsOnly);
    if (response.success() &&
        response.sequence() != FrameBytes::sequence(request.frame())) {
      fail("sequence not echoed on a stream", response.sequence());
    }
  }

  void list() {
    ListSessionsRequest request;
    if (in_.byte() % 2 == 0) request.set_session_id(in_.session());
    request.set_page_size(in_.byte() % 4);
    // The token of the last page, or bytes of the input's choosing.
    request.set_page_token(in_.byte() % 2 == 0 ? last_page_token_
                                               : in_.text(in_.byte() % 24));
    ListSessionsResponse response;
    if (!admin_.listSessions(request, &response).ok()) return;
    last_page_token_ = response.next_page_token();
    if (static_cast<uint32_t>(response.sessions_size()) > kPageSize) {
      fail("listing page above its size", response.sessions_size());
    }
  }

  void unsubscribe() {
    UnsubscribeRequest request;
    request.set_session_id(in_.session());
    request.set_client_name(in_.name());
    request.set_channel_id(in_.channel());
    UnsubscribeResponse response;
    admin_.unsubscribe(request, &response);
  }

  void openTap() {
    WatchSessionRequest request;
    request.set_session_id(in_.session());
    for (int n = in_.byte() % 8; n > 0; --n) {
      request.add_channel_ids(in_.channel());
    }
    AdminCore::OpenedWatch opened = admin_.openWatch(request);
    if (!opened.watcher) return;
    if (taps_.size() >= kMaxTaps) {
      admin_.closeWatch(opened.watcher);
      fail("more taps open than the limit", taps_.size() + 1);
    }
    taps_.push_back(std::move(opened.watcher));
  }

  // Takes a few frames from a tap, as its reader would, or closes it.
  void readOrCloseTap() {
    if (taps_.empty()) return;
    const uint8_t choice = in_.byte();
    const size_t index = choice % taps_.size();
    if (choice & 0x80) {
      admin_.closeWatch(taps_[index]);
      taps_.erase(taps_.begin() + static_cast<std::ptrdiff_t>(index));
      return;
    }
    for (int n = choice % 4; n > 0 && taps_[index]->take(); --n) {
    }
  }

  void publish() {
    DataFrame frame;
    frame.set_sequence(in_.byte());
    // Up to about 8 KB, so that every byte limit is met.
    const size_t bytes = size_t{in_.byte()} * 32;
    frame.add_units()->mutable_custom()->set_data(std::string(bytes, 'x'));
    publishFrame(frame.SerializeAsString());
  }

  void publishParsed() {
    // Raw bytes: the check must agree with the decoder on every one.
    std::string bytes = in_.text(in_.byte());
    DataFrame decoded;
    if (FrameBytes::valid(bytes) != decoded.ParseFromString(bytes)) {
      fail("frame check disagrees with the decoder", bytes.size());
    }
    publishFrame(std::move(bytes));
  }

  void subscribe() {
    SubscribeFrameRequest request;
    request.set_session_id(in_.session());
    request.set_channel_id(in_.channel());
    request.set_client_name(in_.name());
    request.set_max_count(in_.byte() % 4);
    wire::SubscribeFrameResponse response;
    core_.subscribeFrame(request, &response);
    uint64_t bytes = 0;
    for (const std::string& frame : response.frames()) {
      bytes += Channel::frameWireBytes(frame.size());
    }
    if (response.frames_size() > 1 && bytes > kResponseBytes) {
      fail("poll answer above its budget", bytes);
    }
    if (request.max_count() != 0 &&
        static_cast<uint32_t>(response.frames_size()) > request.max_count()) {
      fail("more frames than max_count", response.frames_size());
    }
  }

  void ack() {
    SendAckRequest request;
    AckMessage* ack = request.mutable_ack();
    ack->set_session_id(in_.session());
    ack->set_channel_id(in_.channel());
    ack->set_client_name(in_.name());
    ack->set_acked_sequence(in_.byte());
    SendAckResponse response;
    core_.sendAck(request, &response);
  }

  void info() {
    GetChannelInfoRequest request;
    request.set_session_id(in_.session());
    request.set_channel_id(in_.channel());
    GetChannelInfoResponse response;
    core_.getChannelInfo(request, &response);
  }

  void iframe() {
    RequestIFrameRequest request;
    request.set_session_id(in_.session());
    request.set_channel_id(in_.channel());
    RequestIFrameResponse response;
    core_.requestIFrame(request, &response);
  }

  // Lets time pass and runs a cleanup pass with a 10 s idle timeout.
  void idle() {
    now_ += int64_t{in_.byte()} * 1000000 / 8;
    sessions_.cleanupIdleSessions();
  }

  static WatchLimits tapLimits(std::shared_ptr<QueueByteAccount> account) {
    WatchLimits limits;
    limits.max_tap_bytes = 4000;
    limits.max_per_session = 2;
    limits.max_total = kMaxTaps;
    limits.account = std::move(account);
    return limits;
  }

  Input& in_;
  int64_t now_ = 1000000;
  SessionManager sessions_{smallLimits(), [this] { return now_; }};
  WatchHub hub_{tapLimits(sessions_.queueAccount())};
  StreamRegistry streams_;
  ForwarderCore core_{sessions_, nullptr, &hub_};
  AdminCore admin_{sessions_, hub_, streams_, std::chrono::milliseconds(1),
                   kPageSize};
  std::vector<std::shared_ptr<SessionWatcher>> taps_;
  std::string last_page_token_;
  bool stream_ended_ = false;
};

}  // namespace
}  // namespace kavo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavo::Input input(data, size);
  kavo::RelayDriver relay(input);
  for (int steps = 0; steps < 200 && !input.done(); ++steps) {
    relay.step();
    relay.check();
  }
  relay.finish();
  return 0;
}
