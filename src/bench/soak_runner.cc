/*
 * Puts a long load on a server and counts which frames arrived, were lost or came twice. Publisher
 * threads send numbered frames on channels they do not share, subscriber threads read every
 * channel, and churn threads keep opening connections and letting calls expire beside them. They
 * all work on one SoakState: atomics carry progress between threads, while the large tables have
 * one writer per row and are read once the threads are joined. The end passes along in order: the
 * publishers finish, the subscribers drain and stop, the churn is told to stop, and the tables are
 * tallied.
 */
#include "bench/soak_runner.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "client/session_metadata.h"
#include "kavomesh.grpc.pb.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCallDeadline = std::chrono::seconds(30);
constexpr auto kChurnDeadline = std::chrono::milliseconds(1);
// Churn clients use channels from this number up, apart from the measured channels, which count
// from 1; their frames therefore stay out of the tally while there are fewer channels than this.
constexpr uint32_t kChurnChannelBase = 100000;

// A connection of its own: gRPC shares connections between channels with
// equal arguments, so a distinct argument forces a new one.
std::unique_ptr<KavoForwarder::Stub> connect(const std::string& target,
                                             int connection) {
  grpc::ChannelArguments args;
  args.SetInt("kavo.soak.connection", connection);
  return KavoForwarder::NewStub(grpc::CreateCustomChannel(
      target, grpc::InsecureChannelCredentials(), args));
}

// Every call names the soak's session: a deadline and the routing metadata.
void prepareCall(grpc::ClientContext* context, Clock::duration timeout,
                 uint32_t session_id) {
  // The timeout is relative; gRPC takes the deadline as a point in time, here on the system clock.
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  SessionMetadata::addTo(context, session_id);
}

JoinSessionRequest joinRequest(uint32_t session_id, const std::string& name,
                               const std::vector<uint32_t>& publish,
                               const std::vector<uint32_t>& subscribe) {
  JoinSessionRequest request;
  request.set_session_id(session_id);
  request.set_client_name(name);
  for (uint32_t id : publish) {
    request.add_publish_channels()->set_channel_id(id);
  }
  for (uint32_t id : subscribe) {
    request.add_subscribe_channels()->set_channel_id(id);
  }
  return request;
}

// True only if the call went through and the server also reported success in its response.
bool join(KavoForwarder::Stub& stub, const JoinSessionRequest& request,
          Clock::duration timeout) {
  grpc::ClientContext context;
  prepareCall(&context, timeout, request.session_id());
  JoinSessionResponse response;
  return stub.JoinSession(&context, request, &response).ok() &&
         response.success();
}

PublishFrameRequest publishRequest(uint32_t session_id, uint32_t channel_id,
                                   const std::string& name, uint64_t sequence,
                                   const std::string& payload) {
  PublishFrameRequest request;
  request.set_session_id(session_id);
  request.set_channel_id(channel_id);
  request.set_client_name(name);
  request.mutable_frame()->set_sequence(sequence);
  DataUnit* unit = request.mutable_frame()->add_units();
  unit->set_object_id("soak");
  unit->mutable_custom()->set_data(payload);
  return request;
}

// What every thread of one run shares. Channel c (1-based) is index c - 1.
class SoakState {
 public:
  // The tables have per_channel + 1 entries so that a sequence, which starts at 1, is its own
  // index; entry 0 is not tallied.
  SoakState(const SoakRunner::Options& options)
      : options(options),
        per_channel(options.frames / options.channels),
        published(options.channels),
        received(static_cast<size_t>(options.subscribers) * options.channels),
        confirmed(options.channels, std::vector<uint8_t>(per_channel + 1, 0)),
        seen(static_cast<size_t>(options.subscribers) * options.channels,
             std::vector<uint8_t>(per_channel + 1, 0)) {}

  // Frames the slowest subscriber of `channel` still has to read.
  uint64_t backlog(int channel) const {
    // The subscriber that has read least decides: with 12 published and 12 and 9 received, the
    // backlog is 3. Called by the channel's own publisher between its sends, when published
    // already covers what it sent; seen from another thread, received could be ahead of it.
    uint64_t slowest = UINT64_MAX;
    for (int s = 0; s < options.subscribers; ++s) {
      slowest =
          std::min(slowest, received[s * options.channels + channel].load());
    }
    return published[channel].load() - slowest;
  }

  // A reference, so the runner's options must outlive the state.
  const SoakRunner::Options& options;
  // Frames per channel, rounded down: 10 frames on 3 channels make 3 each, 9 in all. It must stay
  // declared before the tables sized by it, since members are initialised in declaration order.
  const uint64_t per_channel;
  // Sequences handed out per channel (confirmed or not).
  std::vector<std::atomic<uint64_t>> published;
  // Frames read per (subscriber, channel), for the backlog.
  std::vector<std::atomic<uint64_t>> received;
  // Written by the channel's publisher only; read after the run.
  std::vector<std::vector<uint8_t>> confirmed;
  // Times each sequence arrived, per (subscriber, channel); written by that
  // subscriber only.
  std::vector<std::vector<uint8_t>> seen;

  std::atomic<uint64_t> confirmed_total{0};
  std::atomic<uint64_t> failed{0};
  // Subscribers take 0 here as the sign that no further frame will be sent.
  std::atomic<int> publishers_left{0};
  std::atomic<bool> halfway_reported{false};
  std::atomic<bool> stop_churn{false};
  std::atomic<uint64_t> churn_joins{0};
  std::atomic<uint64_t> churn_cancelled{0};
};

// Sends one frame per pass on each of its channels until all have reached per_channel. The
// channels are dealt out by stride: with 5 channels and 2 publishers, publisher 0 takes indexes 0,
// 2 and 4, publisher 1 takes 1 and 3. So each channel has a single publisher, which is why reading
// published and storing it later needs no atomic increment.
void publisher(SoakState& state, int index,
               const std::function<void(double)>& progress) {
  const SoakRunner::Options& o = state.options;
  const std::string name = "publisher-" + std::to_string(index);
  const std::string payload(static_cast<size_t>(o.payload_bytes), 'p');
  std::vector<int> mine;
  for (int c = index; c < o.channels; c += o.publishers) mine.push_back(c);
  // Connection numbers come from separate ranges, 1000 up for publishers and 2000 up for
  // subscribers, so that the threads do not share a connection.
  auto stub = connect(o.target, 1000 + index);
  bool more = true;
  while (more) {
    more = false;
    for (int c : mine) {
      const uint64_t sequence = state.published[c].load() + 1;
      if (sequence > state.per_channel) continue;
      more = true;
      // Holds back until the slowest subscriber has caught up below the limit. The wait also stops
      // this publisher's other channels.
      while (state.backlog(c) >= o.max_backlog) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      grpc::ClientContext context;
      prepareCall(&context, kCallDeadline, o.session_id);
      PublishFrameResponse response;
      const bool ok =
          stub->PublishFrame(
                  &context,
                  publishRequest(o.session_id, c + 1, name, sequence, payload),
                  &response)
              .ok() &&
          response.success();
      // Stored even when the call failed: the frame may have reached the server all the same, and
      // sending its number again could look like a duplicate.
      state.published[c].store(sequence);
      if (!ok) {
        ++state.failed;
        continue;
      }
      // Only confirmed sequences can count as lost in the tally.
      state.confirmed[c][sequence] = 1;
      const uint64_t total = ++state.confirmed_total;
      // With 100 frames this holds from the 50th confirmed one on. The exchange lets a single
      // publisher report, and the callback runs on that publisher's thread.
      if (total * 2 >= o.frames && !state.halfway_reported.exchange(true)) {
        progress(0.5);
      }
    }
  }
  --state.publishers_left;
}

// Polls every channel in turn and ends after two empty passes in a row that both began after the
// last publisher had finished.
void subscriber(SoakState& state, int index) {
  const SoakRunner::Options& o = state.options;
  const std::string name = "subscriber-" + std::to_string(index);
  auto stub = connect(o.target, 2000 + index);
  int empty_passes_after_end = 0;
  while (empty_passes_after_end < 2) {
    // Read before the pass, not after it: a frame could arrive on a channel already polled just
    // before the last publisher ends, and a late reading would take that pass for a final empty
    // one.
    const bool publishing = state.publishers_left.load() > 0;
    uint64_t got = 0;
    for (int c = 0; c < o.channels; ++c) {
      SubscribeFrameRequest request;
      request.set_session_id(o.session_id);
      request.set_channel_id(c + 1);
      request.set_client_name(name);
      grpc::ClientContext context;
      prepareCall(&context, kCallDeadline, o.session_id);
      SubscribeFrameResponse response;
      if (!stub->SubscribeFrame(&context, request, &response).ok() ||
          !response.success()) {
        ++state.failed;
        continue;
      }
      // One row per subscriber and channel: with 4 channels, subscriber 2 and c = 1 use row 9.
      std::vector<uint8_t>& seen = state.seen[index * o.channels + c];
      for (const DataFrame& frame : response.frames()) {
        const uint64_t sequence = frame.sequence();
        // A sequence outside the table is ignored, and the count stops at 255, because wrapping
        // round to 0 would make a received frame look lost.
        if (sequence < seen.size() && seen[sequence] < 255) ++seen[sequence];
      }
      got += response.frames_size();
      state.received[index * o.channels + c] += response.frames_size();
    }
    if (!publishing && got == 0) {
      ++empty_passes_after_end;
    } else {
      empty_passes_after_end = 0;
    }
    // Pauses only while frames may still come; after the end the remaining passes follow at once.
    if (got == 0 && publishing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Joins over a new connection, publishes and polls with deadlines so short
// that most calls are cancelled, then drops the connection; again and again.
void churn(SoakState& state, int index) {
  const SoakRunner::Options& o = state.options;
  const std::string name = "churn-" + std::to_string(index);
  const uint32_t own = kChurnChannelBase + index;
  // Each client polls its neighbour's channel, in a ring: of 3 clients, client 2 polls that of
  // client 0. A lone client polls its own.
  const uint32_t other =
      kChurnChannelBase + (index + 1) % std::max(o.churn_clients, 1);
  // Raised before every connect, so that each round gets a connection not used before. The wide
  // spacing keeps the clients' numbers apart.
  int connection = 3000 + index * 1000000;
  while (!state.stop_churn.load()) {
    auto stub = connect(o.target, ++connection);
    if (!join(*stub, joinRequest(o.session_id, name, {own}, {other}),
              kCallDeadline)) {
      continue;
    }
    ++state.churn_joins;
    for (int i = 0; i < 4; ++i) {
      grpc::ClientContext publish_context;
      prepareCall(&publish_context, kChurnDeadline, o.session_id);
      PublishFrameResponse published;
      const grpc::Status status = stub->PublishFrame(
          &publish_context, publishRequest(o.session_id, own, name, i, "c"),
          &published);
      // Only expired deadlines are counted. Other outcomes are ignored and do not enter the run's
      // failed calls.
      if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        ++state.churn_cancelled;
      }
      SubscribeFrameRequest request;
      request.set_session_id(o.session_id);
      request.set_channel_id(other);
      request.set_client_name(name);
      grpc::ClientContext poll_context;
      prepareCall(&poll_context, kChurnDeadline, o.session_id);
      SubscribeFrameResponse polled;
      if (stub->SubscribeFrame(&poll_context, request, &polled).error_code() ==
          grpc::StatusCode::DEADLINE_EXCEEDED) {
        ++state.churn_cancelled;
      }
    }
    // The stub lives to the end of the loop body, so the connection stays open during this pause
    // and is dropped after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads tables that have no lock, so it may run only after the publisher and subscriber threads
// are joined. A sequence seen 3 times adds 3 to delivered and 2 to duplicated. One that was not
// confirmed but did arrive still counts as delivered, so delivered can exceed expected even
// without duplicates.
SoakRunner::Result tally(const SoakState& state) {
  const SoakRunner::Options& o = state.options;
  SoakRunner::Result result;
  result.published = state.confirmed_total.load();
  result.expected = result.published * o.subscribers;
  result.failed_calls = state.failed.load();
  result.churn_joins = state.churn_joins.load();
  result.churn_cancelled = state.churn_cancelled.load();
  for (int s = 0; s < o.subscribers; ++s) {
    for (int c = 0; c < o.channels; ++c) {
      const std::vector<uint8_t>& seen = state.seen[s * o.channels + c];
      for (uint64_t seq = 1; seq < seen.size(); ++seq) {
        result.delivered += seen[seq];
        if (seen[seq] > 1) result.duplicated += seen[seq] - 1;
        if (seen[seq] == 0 && state.confirmed[c][seq] != 0) ++result.lost;
      }
    }
  }
  return result;
}

}  // namespace

// Raises the counts to values the loops can work with: the publisher count is a stride and must
// not be 0, and the channel count is a divisor. With 4 publishers and 2 channels, channels becomes
// 4, so that every publisher has one.
SoakRunner::SoakRunner(Options options) : options_(std::move(options)) {
  options_.publishers = std::max(options_.publishers, 1);
  options_.subscribers = std::max(options_.subscribers, 1);
  options_.channels = std::max(options_.channels, options_.publishers);
}

SoakRunner::Result SoakRunner::run(
    const std::function<void(double)>& progress) {
  SoakState state(options_);
  std::vector<uint32_t> all;
  for (int c = 1; c <= options_.channels; ++c) all.push_back(c);
  // Everyone joins before the first frame, so that no subscriber misses one.
  auto stub = connect(options_.target, 1);
  // The names and the channel split must match those in publisher(), which sends under this name
  // without joining itself.
  for (int p = 0; p < options_.publishers; ++p) {
    std::vector<uint32_t> mine;
    for (int c = p; c < options_.channels; c += options_.publishers) {
      mine.push_back(c + 1);
    }
    join(*stub,
         joinRequest(options_.session_id, "publisher-" + std::to_string(p),
                     mine, {}),
         kCallDeadline);
  }
  for (int s = 0; s < options_.subscribers; ++s) {
    join(*stub,
         joinRequest(options_.session_id, "subscriber-" + std::to_string(s), {},
                     all),
         kCallDeadline);
  }
  progress(0);

  const auto started = Clock::now();
  // Set before any thread starts; a subscriber that read 0 here could finish before the first
  // frame.
  state.publishers_left = options_.publishers;
  std::vector<std::thread> threads;
  for (int k = 0; k < options_.churn_clients; ++k) {
    threads.emplace_back(churn, std::ref(state), k);
  }
  // Churn threads fill the front of the vector, so this count separates them from the threads that
  // end by themselves.
  const size_t churners = threads.size();
  for (int s = 0; s < options_.subscribers; ++s) {
    threads.emplace_back(subscriber, std::ref(state), s);
  }
  for (int p = 0; p < options_.publishers; ++p) {
    threads.emplace_back(publisher, std::ref(state), p, std::cref(progress));
  }
  // Churn goes on until the last subscriber has drained. Its threads end only through the flag, so
  // waiting for them before setting it would never return.
  for (size_t i = churners; i < threads.size(); ++i) threads[i].join();
  state.stop_churn = true;
  for (size_t i = 0; i < churners; ++i) threads[i].join();

  Result result = tally(state);
  // Measured after all joins, so the time includes draining and stopping the churn.
  result.seconds =
      std::chrono::duration<double>(Clock::now() - started).count();
  progress(1);
  return result;
}

}  // namespace kavo
