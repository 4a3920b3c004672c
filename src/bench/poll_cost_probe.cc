/*
 * Measures poll latency against sessions that differ only in how many frames a second subscriber
 * has left unread. All sessions are joined and filled before the first measurement, so setup work
 * never overlaps a timed call. Each measuring step then publishes a frame, times the fast client's
 * poll and drains one frame for the slow client, which restores the session's starting state for
 * the next step. The first failed call ends the run, and the caller's cost list is replaced only
 * after the last iteration succeeded.
 */
#include "bench/poll_cost_probe.h"

#include <memory>

#include "bench/latency_stats.h"
#include "client/kavo_client.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kChannel = 1;

// The three clients of one backlog's session.
struct ProbeSession {
  uint32_t backlog = 0;
  std::unique_ptr<KavoClient> publisher;
  std::unique_ptr<KavoClient> fast;
  std::unique_ptr<KavoClient> slow;
  // Last sequence sent. It is incremented before use, so frames start at 1, and the count runs on
  // from filling into measuring.
  uint64_t sequence = 0;
  LatencyStats poll_time;
};

// Always returns false, so callers can report and leave in one expression, as in `status.ok() ||
// fail(...)`.
bool fail(const std::string& what, const ClientStatus& status,
          std::string* error) {
  *error = what + ": " + status.toString();
  return false;
}

bool joinSession(const PollCostSpec& spec, uint32_t session_id,
                 ProbeSession* session, std::string* error) {
  ClientOptions options;
  options.call_timeout = spec.call_timeout;
  options.security = spec.security;
  session->publisher = std::make_unique<KavoClient>(spec.target, options);
  session->fast = std::make_unique<KavoClient>(spec.target, options);
  session->slow = std::make_unique<KavoClient>(spec.target, options);
  JoinParams params;
  params.session_id = session_id;
  params.subscribe_channels = {kChannel};
  params.client_name = spec.name_prefix + "-fast";
  ClientStatus status = session->fast->join(params);
  if (!status.ok()) return fail("joining as subscriber", status, error);
  params.client_name = spec.name_prefix + "-slow";
  status = session->slow->join(params);
  if (!status.ok()) return fail("joining as subscriber", status, error);
  // The params are reused, so the subscription has to go: otherwise the publisher would join as a
  // third subscriber that never polls.
  params.subscribe_channels.clear();
  params.publish_channels = {kChannel};
  params.client_name = spec.name_prefix + "-pub";
  status = session->publisher->join(params);
  if (!status.ok()) return fail("joining as publisher", status, error);
  return true;
}

bool publishOne(ProbeSession* session, std::string* error) {
  DataFrame frame;
  frame.set_sequence(++session->sequence);
  DataUnit* unit = frame.add_units();
  unit->set_object_id("probe");
  unit->mutable_position()->set_x(static_cast<double>(session->sequence));
  ClientStatus status = session->publisher->publish(kChannel, frame);
  return status.ok() || fail("publishing", status, error);
}

// Publishes the backlog and lets the fast subscriber take all of it.
bool fill(ProbeSession* session, std::string* error) {
  for (uint32_t i = 0; i < session->backlog; ++i) {
    if (!publishOne(session, error)) return false;
  }
  SubscribeFrameResponse response;
  // Polls until a response is empty, since one response need not hold the whole backlog. A frame
  // left behind here would make the first measured poll return more than one frame and fail the
  // run.
  do {
    ClientStatus status = session->fast->poll(kChannel, 0, &response);
    if (!status.ok()) return fail("polling", status, error);
  } while (response.frames_size() > 0);
  return true;
}

bool measureOnce(ProbeSession* session, SubscribeFrameResponse* response,
                 std::string* error) {
  if (!publishOne(session, error)) return false;
  // The clock starts after the publish has returned, so only the poll is timed.
  const Clock::time_point begin = Clock::now();
  ClientStatus status = session->fast->poll(kChannel, 0, response);
  const Clock::time_point end = Clock::now();
  if (!status.ok()) return fail("polling", status, error);
  // Checked before the sample is stored: a poll that returned nothing, or several frames, would
  // not be comparable with the others.
  if (response->frames_size() != 1) {
    *error = "the measured poll returned " +
             std::to_string(response->frames_size()) +
             " frames instead of the one just published";
    return false;
  }
  session->poll_time.add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin)
          .count());
  // Offsets the frame published above, outside the timed span: with a backlog of 10, the publish
  // makes 11 frames wait for slow and this poll brings it back to 10.
  status = session->slow->poll(kChannel, 1, response);
  return status.ok() || fail("polling", status, error);
}

}  // namespace

bool PollCostProbe::run(std::vector<PollCost>* costs, std::string* error) {
  std::vector<ProbeSession> sessions(spec_.backlogs.size());
  for (std::size_t k = 0; k < sessions.size(); ++k) {
    sessions[k].backlog = spec_.backlogs[k];
    // With first_session_id 1 and backlogs {10, 9000}, the sessions are 1 and 2.
    const uint32_t session_id =
        spec_.first_session_id + static_cast<uint32_t>(k);
    if (!joinSession(spec_, session_id, &sessions[k], error) ||
        !fill(&sessions[k], error)) {
      return false;
    }
  }
  SubscribeFrameResponse response;
  for (int i = 0; i < spec_.iterations; ++i) {
    for (ProbeSession& session : sessions) {
      if (!measureOnce(&session, &response, error)) return false;
    }
  }
  costs->clear();
  for (ProbeSession& session : sessions) {
    PollCost cost;
    cost.backlog = session.backlog;
    // Samples are in nanoseconds; the division gives microseconds.
    cost.mean_us = session.poll_time.mean() / 1000.0;
    cost.p50_us = session.poll_time.percentile(50) / 1000.0;
    cost.p99_us = session.poll_time.percentile(99) / 1000.0;
    costs->push_back(cost);
  }
  return true;
}

}  // namespace kavo
