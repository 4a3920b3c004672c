/*
 * Runs one load against a server: subscribers and then publishers join, one thread per client
 * drives the traffic, and the counts are folded into a LoadResult. Each publisher puts its name
 * into its frames and numbers them from 1; subscribers map that name back to a publisher index and
 * mark the sequence in a DeliveryTracker. Once the publisher threads are joined, the accepted
 * frames per session tell the subscribers when they may stop. Comparing the accepted logs with the
 * trackers then gives the loss. Most client counters are plain fields, so they may be summed only
 * after the joins.
 */
#include "bench/load_runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/delivery_tracker.h"
#include "bench/latency_stats.h"
#include "client/kavo_client.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

// Real time, for the latency time stamps only; everything that paces the
// run reads the run's LoadClock.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The run's clock in nanoseconds, for the drain limits.
int64_t clockNanos(LoadClock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock.now().time_since_epoch())
      .count();
}

// One publishing client. Counters read by the progress thread are atomic;
// everything else belongs to the publisher's thread until it is joined.
struct Publisher {
  std::unique_ptr<KavoClient> client;
  std::string name;
  uint32_t session_id = 0;
  uint32_t channel = 0;
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> pauses{0};
  uint64_t accepted_count = 0;
  uint64_t errors = 0;
  uint64_t pause_cycles = 0;
  std::vector<uint8_t> accepted;  // [sequence] = 1 once the server took it
  std::string first_error;
};

// One polling or streaming client, with the same split as Publisher. A
// streaming subscriber's frames arrive on one thread per channel: they
// record them under `mutex`.
struct Subscriber {
  std::unique_ptr<KavoClient> client;
  std::string name;
  uint32_t session_id = 0;
  std::atomic<uint64_t> delivered{0};
  std::mutex mutex;  // with streams: guards the members below
  uint64_t polls = 0;
  // Failed polls or, for a streaming subscriber, streams whose close reported an error.
  uint64_t poll_errors = 0;
  uint64_t stream_messages = 0;
  DeliveryTracker tracker;
  LatencyStats latency;
  // Read from the run's clock, and left at the epoch until something new arrives; summarise takes
  // the maximum with the run's start, so a subscriber without frames does not distort the delivery
  // time.
  Clock::time_point last_delivery{};
  std::string first_error;
};

// State shared by all threads of one run. Set before the threads start,
// except for the atomics.
struct RunState {
  const LoadSpec* spec = nullptr;
  LoadClock* clock = nullptr;
  Clock::time_point start;
  Clock::time_point publish_end;  // publishers start no call after it
  // Maps a publisher's name to its position in the run's publisher vector, the same index that the
  // trackers use and that summarise passes to missing().
  std::unordered_map<std::string, std::size_t> publisher_index;
  // Set once every publisher has been joined.
  std::atomic<bool> publishing_done{false};
  // Frames due to each subscriber of a session: written before
  // publishing_done is set, read after it was seen set.
  std::unordered_map<uint32_t, uint64_t> due_by_session;
  // On the run's clock. It is stored before publishing_done, because drained reads it once it has
  // seen that flag; a leftover 0 could make the drain timeout look long expired.
  std::atomic<int64_t> drain_start_ns{0};
  // Set when the run is over, to stop the progress thread.
  std::atomic<bool> finished{false};
};

// Builds the frame a publisher reuses for its whole run; the loops change just the sequence and
// the timestamp. The object id carries the publisher's name, which takeFrames looks up to learn
// who sent the frame.
DataFrame makeFrame(const std::string& object_id, int units) {
  DataFrame frame;
  frame.set_frame_type(FRAME_TYPE_PFRAME);
  frame.set_update_mode(UPDATE_MODE_FULL);
  for (int i = 0; i < units; ++i) {
    DataUnit* unit = frame.add_units();
    unit->set_object_id(object_id);
    unit->set_data_type(DATA_TYPE_POSITION);
    PositionValue* position = unit->mutable_position();
    position->set_x(0.1 * i);
    position->set_y(0.2);
    position->set_z(0.3);
    position->set_qw(1.0);
  }
  return frame;
}

void notePublishError(Publisher* publisher, const ClientStatus& status) {
  ++publisher->errors;
  if (publisher->first_error.empty()) {
    publisher->first_error = publisher->name + ": " + status.toString();
  }
}

void publishLoop(const RunState& state, Publisher* publisher) {
  const LoadSpec& spec = *state.spec;
  DataFrame frame = makeFrame(publisher->name, spec.units_per_frame);
  PublishFrameResponse response;
  const bool paced = spec.rate_hz > 0;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(paced ? 1.0 / spec.rate_hz : 0.0));
  Clock::time_point next = state.start;
  // Numbering starts at 1, so accepted[0] stays 0. A refused frame uses up its number without
  // being marked in the log, and missing() therefore does not count it as lost.
  for (uint64_t sequence = 1;; ++sequence) {
    if (paced) {
      state.clock->sleepUntil(next);
      next += period;
      // After a stall, keep the rate instead of catching up in a burst.
      const Clock::time_point now = state.clock->now();
      // With a 10 ms period, a call due at 100 ms has already moved next to 110. Waking at 115
      // keeps that schedule and the following frame goes out at once; waking at 125 is past 120,
      // so the schedule restarts at 125.
      if (now > next + period) next = now;
    }
    // Read again after the sleep, since a pause may have carried this publisher beyond the end of
    // the window. An unpaced publisher has no other way out of the loop.
    if (state.clock->now() >= state.publish_end) break;
    frame.set_sequence(sequence);
    frame.set_timestamp(nowNanos());
    ClientStatus status =
        publisher->client->publish(publisher->channel, frame, &response);
    publisher->calls.fetch_add(1, std::memory_order_relaxed);
    if (!status.ok()) {
      notePublishError(publisher, status);
      continue;
    }
    if (publisher->accepted.size() <= sequence) {
      publisher->accepted.resize(
          std::max<std::size_t>(sequence + 1, publisher->accepted.size() * 2));
    }
    publisher->accepted[sequence] = 1;
    ++publisher->accepted_count;
    const FlowControlAction& advice = response.flow_control();
    if (advice.action() == FlowControlAction::PAUSE_CYCLES) {
      publisher->pauses.fetch_add(1, std::memory_order_relaxed);
      publisher->pause_cycles += advice.pause_cycles();
      // Moves the next send back by the advised number of periods: 3 cycles at 10 ms add 30 ms.
      // Unpaced runs and runs that do not honour pauses still count the advice.
      if (paced && spec.honor_pauses) next += period * advice.pause_cycles();
    }
  }
}

// Records the frames of one poll; returns how many were new.
uint64_t takeFrames(const RunState& state, Subscriber* subscriber,
                    const SubscribeFrameResponse& response) {
  const int64_t now = nowNanos();
  uint64_t fresh = 0;
  for (const DataFrame& frame : response.frames()) {
    // SIZE_MAX stands for no known sender: a frame without units or with a name outside this run
    // ends up as foreign and gives no latency sample.
    std::size_t publisher = SIZE_MAX;
    if (frame.units_size() > 0) {
      auto found = state.publisher_index.find(frame.units(0).object_id());
      if (found != state.publisher_index.end()) publisher = found->second;
    }
    if (publisher == SIZE_MAX) {
      subscriber->tracker.recordForeign();
      continue;
    }
    // Sender and receiver live in one process and read the same steady clock, so the difference
    // needs no synchronisation. The sample is taken before the duplicate check, so repeated frames
    // add samples too and latency_samples can exceed delivered.
    subscriber->latency.add(now - frame.timestamp());
    if (subscriber->tracker.record(publisher, frame.sequence())) ++fresh;
  }
  // The atomic mirrors the tracker's distinct count for the progress thread, which must not read
  // the tracker itself.
  if (fresh > 0) {
    subscriber->delivered.fetch_add(fresh, std::memory_order_relaxed);
    subscriber->last_delivery = state.clock->now();
  }
  return fresh;
}

// One polling round over all channels; returns the number of new frames.
uint64_t pollRound(const RunState& state, Subscriber* subscriber,
                   SubscribeFrameResponse* response) {
  const LoadSpec& spec = *state.spec;
  uint64_t fresh = 0;
  for (int c = 1; c <= spec.channels; ++c) {
    const uint32_t channel = static_cast<uint32_t>(c);
    ClientStatus status =
        subscriber->client->poll(channel, spec.max_count, response);
    ++subscriber->polls;
    // A failed channel does not end the round; the remaining channels are still polled.
    if (!status.ok()) {
      ++subscriber->poll_errors;
      if (subscriber->first_error.empty()) {
        subscriber->first_error = subscriber->name + ": " + status.toString();
      }
      continue;
    }
    fresh += takeFrames(state, subscriber, *response);
    if (spec.ack && response->frames_size() > 0) {
      // One acknowledgement covers the whole response: it names the last frame's sequence and the
      // number of frames, duplicates and foreign ones included.
      const DataFrame& last = *response->frames().rbegin();
      subscriber->client->ack(channel, last.sequence(),
                              static_cast<uint32_t>(response->frames_size()));
    }
  }
  return fresh;
}

// Whether a subscriber may stop: only after publishing ended, once it has
// every frame due, or when the drain timeout or the idle limit has passed.
bool drained(const RunState& state, uint32_t session_id,
             uint64_t distinct_received, int64_t last_fresh_ns) {
  if (!state.publishing_done.load()) return false;
  // at() relies on run having made an entry for each session before it set publishing_done. A
  // session in which nothing was accepted has 0 frames due, so its subscribers stop here at once.
  if (distinct_received >= state.due_by_session.at(session_id)) return true;
  const int64_t now = clockNanos(*state.clock);
  const int64_t drain_start = state.drain_start_ns.load();
  const LoadSpec& spec = *state.spec;
  if (now - drain_start >=
      std::chrono::nanoseconds(spec.drain_timeout).count()) {
    return true;
  }
  // Idle time does not start before publishing has ended. With an idle limit of 2 s and the drain
  // starting at 10 s, a last new frame at 8 s allows the stop at 12 s, and one at 11 s moves it to
  // 13 s, unless the drain timeout comes first.
  const int64_t idle_since = std::max(last_fresh_ns, drain_start);
  return now - idle_since >= std::chrono::nanoseconds(spec.drain_idle).count();
}

void subscribeLoop(const RunState& state, Subscriber* subscriber) {
  const LoadSpec& spec = *state.spec;
  SubscribeFrameResponse response;
  Clock::time_point next = state.clock->now();
  // Stays 0 until a new frame arrives, so that drained measures idleness from the drain start.
  int64_t last_fresh_ns = 0;
  while (!drained(state, subscriber->session_id, subscriber->tracker.distinct(),
                  last_fresh_ns)) {
    if (pollRound(state, subscriber, &response) > 0) {
      last_fresh_ns = clockNanos(*state.clock);
    }
    if (spec.poll_interval.count() > 0) {
      next += spec.poll_interval;
      const Clock::time_point now = state.clock->now();
      if (next < now) next = now;  // a slow round: start the next at once
      state.clock->sleepUntil(next);
    }
  }
}

void noteStreamError(Subscriber* subscriber, const ClientStatus& status) {
  ++subscriber->poll_errors;
  if (subscriber->first_error.empty()) {
    subscriber->first_error = subscriber->name + ": " + status.toString();
  }
}

// Records one pushed message (and acknowledges it when asked). Runs on the
// channel's subscription thread.
void takeMessage(const RunState& state, Subscriber* subscriber,
                 uint32_t channel, const SubscribeFrameResponse& message,
                 std::atomic<int64_t>* last_fresh_ns) {
  uint64_t fresh = 0;
  {
    // The channels' threads share one tracker and one set of statistics. The lock is released
    // before the acknowledgement, so a slow ack call does not hold up the other channels or the
    // drain check.
    std::lock_guard<std::mutex> lock(subscriber->mutex);
    ++subscriber->stream_messages;
    fresh = takeFrames(state, subscriber, message);
  }
  if (fresh > 0) last_fresh_ns->store(clockNanos(*state.clock));
  if (state.spec->ack && message.frames_size() > 0) {
    const DataFrame& last = *message.frames().rbegin();
    subscriber->client->ack(channel, last.sequence(),
                            static_cast<uint32_t>(message.frames_size()));
  }
}

// A streaming subscriber: one stream per channel, open until drained.
void streamLoop(const RunState& state, Subscriber* subscriber) {
  const LoadSpec& spec = *state.spec;
  // The callbacks hold a reference to this local, so it is declared before the streams and is
  // destroyed after them.
  std::atomic<int64_t> last_fresh_ns{0};
  std::vector<std::unique_ptr<FrameSubscription>> streams;
  for (int c = 1; c <= spec.channels; ++c) {
    const uint32_t channel = static_cast<uint32_t>(c);
    streams.push_back(subscriber->client->subscribe(
        channel, spec.max_count,
        [&state, subscriber, channel,
         &last_fresh_ns](const SubscribeFrameResponse& message) {
          takeMessage(state, subscriber, channel, message, &last_fresh_ns);
        }));
  }
  for (;;) {
    uint64_t distinct = 0;
    {
      std::lock_guard<std::mutex> lock(subscriber->mutex);
      distinct = subscriber->tracker.distinct();
    }
    if (drained(state, subscriber->session_id, distinct, last_fresh_ns.load()))
      break;
    // A real sleep, not one on the run's clock, so that the check is repeated even while a
    // hand-moved clock stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& stream : streams) {
    ClientStatus status = stream->close();
    if (!status.ok()) noteStreamError(subscriber, status);
  }
}

// Counts a publish stream's answers so that its writer can keep at most a
// window of frames unanswered. Shared by the writer and the answer thread.
class AnswerWindow {
 public:
  // Called once per answer, accepted or refused. The lock is dropped before the notify so that the
  // woken writer does not run straight into it, and notify_one is enough because a single writer
  // waits.
  void answered() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++answered_;
    }
    changed_.notify_one();
  }
  // Waits until fewer than `window` of `written` frames are unanswered;
  // false if that did not happen before `until`.
  bool waitBelow(uint64_t written, uint32_t window, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate copes with spurious wake-ups, and its final value is returned, so an answer
    // that arrives right at the deadline still counts. The unsigned subtraction needs answered_
    // not to exceed written, which holds while each written frame gets at most one answer.
    return changed_.wait_until(lock, until,
                               [&] { return written - answered_ < window; });
  }

 private:
  std::mutex mutex_;  // guards answered_
  std::condition_variable changed_;
  uint64_t answered_ = 0;
};

// A publisher on one publish stream: frames are written without waiting
// for their answers, which arrive on the stream's own thread; with a
// publish window, no more than that many frames are unanswered at a time.
void publishStreamLoop(const RunState& state, Publisher* publisher) {
  const LoadSpec& spec = *state.spec;
  DataFrame frame = makeFrame(publisher->name, spec.units_per_frame);
  const bool paced = spec.rate_hz > 0;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(paced ? 1.0 / spec.rate_hz : 0.0));
  // Hands the pause advice from the answer thread to the writer. Advice not yet collected is
  // replaced by a newer one, not added to it.
  std::atomic<uint32_t> advised_pause{0};
  AnswerWindow window;
  auto stream = publisher->client->publishStream(
      publisher->channel, [&](const PublishFrameResponse& answer) {
        // Comes first so that a refused frame frees its place in the window as well.
        window.answered();
        if (!answer.success()) {
          notePublishError(publisher, PublishStream::answerStatus(answer));
          return;
        }
        const uint64_t sequence = answer.sequence();
        if (publisher->accepted.size() <= sequence) {
          publisher->accepted.resize(std::max<std::size_t>(
              sequence + 1, publisher->accepted.size() * 2));
        }
        publisher->accepted[sequence] = 1;
        ++publisher->accepted_count;
        const FlowControlAction& advice = answer.flow_control();
        if (advice.action() == FlowControlAction::PAUSE_CYCLES) {
          publisher->pauses.fetch_add(1, std::memory_order_relaxed);
          publisher->pause_cycles += advice.pause_cycles();
          advised_pause.store(advice.pause_cycles());
        }
      });
  Clock::time_point next = state.start;
  for (uint64_t sequence = 1;; ++sequence) {
    if (paced) {
      state.clock->sleepUntil(next);
      next += period;
      // exchange takes each piece of advice once. It is applied after the sleep, so this frame
      // still goes out on time and the delay falls on the one after it.
      if (spec.honor_pauses) next += period * advised_pause.exchange(0);
      const Clock::time_point now = state.clock->now();
      if (now > next + period) next = now;
    }
    if (state.clock->now() >= state.publish_end) break;
    // A window of 0 means no limit. Before frame 5, 4 frames have been written, so a window of 4
    // waits for at least one answer.
    if (spec.publish_window > 0 &&
        !window.waitBelow(sequence - 1, spec.publish_window,
                          state.publish_end)) {
      break;
    }
    frame.set_sequence(sequence);
    frame.set_timestamp(nowNanos());
    publisher->calls.fetch_add(1, std::memory_order_relaxed);
    if (!stream->write(frame)) break;  // broken: close says why
  }
  // Until it returns, the answer callback may still change the publisher's counters and use the
  // locals above.
  ClientStatus status = stream->close();  // waits for every answer
  if (!status.ok()) notePublishError(publisher, status);
}

void progressLoop(const RunState& state,
                  const std::vector<std::unique_ptr<Publisher>>& publishers,
                  const std::vector<std::unique_ptr<Subscriber>>& subscribers,
                  const LoadRunner::ProgressCallback& callback) {
  Clock::time_point next = state.start + std::chrono::seconds(1);
  while (!state.finished.load()) {
    // Polls the clock in real time, so that it also sees the end of a run
    // whose clock stands still.
    const Clock::time_point now = state.clock->now();
    if (now < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Totals are summed anew for each report rather than kept as differences. The relaxed loads
    // are not one common snapshot, so the figures may be slightly apart from each other.
    LoadProgress progress;
    progress.elapsed_seconds = secondsBetween(state.start, now);
    for (const auto& p : publishers) {
      progress.publish_calls += p->calls.load(std::memory_order_relaxed);
      progress.pauses_advised += p->pauses.load(std::memory_order_relaxed);
    }
    for (const auto& s : subscribers) {
      progress.delivered += s->delivered.load(std::memory_order_relaxed);
    }
    callback(progress);
    next += std::chrono::seconds(1);
  }
}

// Zero subscribers and a rate of 0 pass: the former measures publishing alone, the latter sends
// without pacing.
bool validate(const LoadSpec& spec, std::string* error) {
  if (spec.publishers < 1 || spec.subscribers < 0 || spec.channels < 1 ||
      spec.sessions < 1) {
    *error = "need at least one publisher, one channel and one session";
  } else if (spec.rate_hz < 0 || spec.units_per_frame < 0) {
    *error = "rate and units per frame must not be negative";
  } else if (spec.duration.count() <= 0) {
    *error = "the duration must be positive";
  } else {
    return true;
  }
  return false;
}

}  // namespace

namespace {

ClientOptions clientOptions(const LoadSpec& spec) {
  ClientOptions options;
  options.call_timeout = spec.call_timeout;
  options.own_connection = true;
  options.security = spec.security;
  return options;
}

std::string joinError(const std::string& name, uint32_t session_id,
                      const LoadSpec& spec, const ClientStatus& status) {
  return name + " could not join session " + std::to_string(session_id) +
         " at " + spec.target + ": " + status.toString();
}

uint32_t sessionOf(const LoadSpec& spec, int k) {
  return spec.session_id + static_cast<uint32_t>(k) * LoadSpec::kSessionStride;
}

// Client names are unique across the sessions of a run: the subscribers
// tell the publishers apart by name.
std::string clientName(const LoadSpec& spec, int k, const char* role, int i) {
  // With prefix bench and two sessions, publisher 0 of session 1 is named bench-s1-pub-0; a single
  // session leaves out the -s part.
  std::string name = spec.name_prefix;
  if (spec.sessions > 1) name += "-s" + std::to_string(k);
  return name + role + std::to_string(i);
}

// Subscribers join first, so that every frame is queued for all of them.
bool joinSubscribers(const LoadSpec& spec,
                     std::vector<std::unique_ptr<Subscriber>>* subscribers,
                     std::string* error) {
  JoinParams params;
  for (int c = 1; c <= spec.channels; ++c) {
    params.subscribe_channels.emplace_back(static_cast<uint32_t>(c));
  }
  for (int k = 0; k < spec.sessions; ++k) {
    params.session_id = sessionOf(spec, k);
    for (int j = 0; j < spec.subscribers; ++j) {
      auto subscriber = std::make_unique<Subscriber>();
      subscriber->name = clientName(spec, k, "-sub-", j);
      subscriber->session_id = params.session_id;
      subscriber->client =
          std::make_unique<KavoClient>(spec.target, clientOptions(spec));
      params.client_name = subscriber->name;
      ClientStatus status = subscriber->client->join(params);
      if (!status.ok()) {
        *error = joinError(subscriber->name, params.session_id, spec, status);
        return false;
      }
      // Handed over only after a successful join; on failure the client is destroyed as the
      // function returns.
      subscribers->push_back(std::move(subscriber));
    }
  }
  return true;
}

bool joinPublishers(const LoadSpec& spec,
                    std::vector<std::unique_ptr<Publisher>>* publishers,
                    std::string* error) {
  JoinParams params;
  for (int k = 0; k < spec.sessions; ++k) {
    params.session_id = sessionOf(spec, k);
    for (int i = 0; i < spec.publishers; ++i) {
      auto publisher = std::make_unique<Publisher>();
      publisher->name = clientName(spec, k, "-pub-", i);
      publisher->session_id = params.session_id;
      // Spreads publishers round-robin over channels counted from 1: with 2 channels, publishers
      // 0, 1 and 2 get 1, 2 and 1.
      publisher->channel = static_cast<uint32_t>(i % spec.channels + 1);
      publisher->client =
          std::make_unique<KavoClient>(spec.target, clientOptions(spec));
      params.client_name = publisher->name;
      params.publish_channels = {ChannelDecl(publisher->channel)};
      ClientStatus status = publisher->client->join(params);
      if (!status.ok()) {
        *error = joinError(publisher->name, params.session_id, spec, status);
        return false;
      }
      publishers->push_back(std::move(publisher));
    }
  }
  return true;
}

// `publishing_ended`: when the last publisher's last call returned.
void summarise(const RunState& state, Clock::time_point publishing_ended,
               const std::vector<std::unique_ptr<Publisher>>& publishers,
               const std::vector<std::unique_ptr<Subscriber>>& subscribers,
               LoadResult* result) {
  result->publish_seconds = secondsBetween(state.start, publishing_ended);
  Clock::time_point last_delivery = state.start;
  LatencyStats latency;
  for (const auto& p : publishers) {
    result->publish_calls += p->calls.load();
    result->published += p->accepted_count;
    result->publish_errors += p->errors;
    result->pauses_advised += p->pauses.load();
    result->pause_cycles += p->pause_cycles;
    if (result->first_error.empty()) result->first_error = p->first_error;
  }
  for (const auto& s : subscribers) {
    result->poll_calls += s->polls;
    result->poll_errors += s->poll_errors;
    result->stream_messages += s->stream_messages;
    result->delivered += s->tracker.distinct();
    result->duplicated += s->tracker.duplicates();
    result->foreign += s->tracker.foreign();
    // The index i is the one takeFrames recorded, as run builds publisher_index from this same
    // vector in this order. Publishers of other sessions are skipped, because their frames are not
    // due here.
    for (std::size_t i = 0; i < publishers.size(); ++i) {
      if (publishers[i]->session_id != s->session_id) continue;
      result->lost += s->tracker.missing(i, publishers[i]->accepted);
    }
    last_delivery = std::max(last_delivery, s->last_delivery);
    latency.merge(s->latency);
    if (result->first_error.empty()) result->first_error = s->first_error;
  }
  // The subscriber count is per session, and a frame is due to its own session only: 2 sessions
  // with 300 accepted frames and 4 subscribers each give 600 * 4 = 2400.
  result->expected =
      result->published * static_cast<uint64_t>(state.spec->subscribers);
  result->delivery_seconds = secondsBetween(state.start, last_delivery);
  result->latency_samples = latency.count();
  result->latency_p50_us = latency.percentile(50) / 1000.0;
  result->latency_p99_us = latency.percentile(99) / 1000.0;
  result->latency_max_us = latency.max() / 1000.0;
  if (result->publish_seconds > 0) {
    result->publish_calls_per_s =
        result->publish_calls / result->publish_seconds;
  }
  if (result->delivery_seconds > 0) {
    result->delivered_per_s = result->delivered / result->delivery_seconds;
  }
}

}  // namespace

// Returns false only for an invalid spec or a failed join, with error filled in. Failures during
// the load do not fail the run; they appear as error counts and first_error in the result. The
// threads work on locals of this method by reference, so they are joined before it returns.
bool LoadRunner::run(LoadResult* result, std::string* error) {
  *result = LoadResult();
  result->target = spec_.target;
  if (!validate(spec_, error)) return false;
  std::vector<std::unique_ptr<Publisher>> publishers;
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  if (!joinSubscribers(spec_, &subscribers, error) ||
      !joinPublishers(spec_, &publishers, error)) {
    return false;
  }

  RunState state;
  state.spec = &spec_;
  for (std::size_t i = 0; i < publishers.size(); ++i) {
    state.publisher_index[publishers[i]->name] = i;
  }
  state.clock = clock_;
  state.start = clock_->now();
  state.publish_end = state.start + spec_.duration;

  std::vector<std::thread> publisher_threads;
  std::vector<std::thread> subscriber_threads;
  std::thread progress_thread;
  const auto subscriber_loop =
      spec_.delivery == DeliveryPath::kStream ? streamLoop : subscribeLoop;
  const auto publisher_loop =
      spec_.publish == PublishPath::kStream ? publishStreamLoop : publishLoop;
  for (auto& s : subscribers) {
    // std::thread copies its arguments, and RunState holds atomics that cannot be copied, hence
    // std::cref.
    subscriber_threads.emplace_back(subscriber_loop, std::cref(state), s.get());
  }
  for (auto& p : publishers) {
    publisher_threads.emplace_back(publisher_loop, std::cref(state), p.get());
  }
  if (progress_) {
    progress_thread =
        std::thread(progressLoop, std::cref(state), std::cref(publishers),
                    std::cref(subscribers), std::cref(progress_));
  }
  for (std::thread& t : publisher_threads) t.join();
  // Taken after the joins, so publish_seconds also contains the wait for a publish stream's
  // outstanding answers.
  const Clock::time_point publishing_ended = clock_->now();
  for (const auto& s : subscribers) state.due_by_session[s->session_id] = 0;
  for (const auto& p : publishers) {
    state.due_by_session[p->session_id] += p->accepted_count;
  }
  state.drain_start_ns.store(clockNanos(*clock_));
  state.publishing_done.store(true);
  for (std::thread& t : subscriber_threads) t.join();
  state.finished.store(true);
  // Not joinable when no progress callback was set, as no thread was started then.
  if (progress_thread.joinable()) progress_thread.join();

  summarise(state, publishing_ended, publishers, subscribers, result);
  return true;
}

}  // namespace kavo
