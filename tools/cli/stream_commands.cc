#include "cli/stream_commands.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "cli/stop_signal.h"
#include "client/frame_json.h"
#include "common/console.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration secondsOf(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds));
}

// A hint for the one failure a user can mend by choosing the other path.
std::string hintFor(const ClientStatus& status) {
  return status.code() == grpc::StatusCode::UNIMPLEMENTED
             ? "; use --poll with a server that does not stream"
             : "";
}

// What a streamed subscription's handler shares with the command. `done`
// asks the command to close the subscription; the rest is written by the
// subscription's thread only and read after it has ended.
struct Delivery {
  std::atomic<bool> done{false};
  uint64_t printed = 0;
  ClientStatus ack_failure;
  uint64_t failed_ack = 0;
};

// What a publish stream's answers tell the command. The line numbers of
// the frames written and not answered yet are shared between the writing
// thread and the answer thread; the rest is the answer thread's until the
// stream has closed.
struct Answers {
  std::mutex mutex;  // guards pending_lines
  std::deque<uint64_t> pending_lines;
  std::atomic<uint32_t> pause_cycles{0};
  uint64_t refused = 0;
  uint64_t first_refused_line = 0;
  std::string first_refusal;
};

}  // namespace

StreamCommands::StreamCommands(const CliSettings& settings, std::istream& input,
                               CliCommands& commands)
    : settings_(settings), input_(input), commands_(commands) {}

uint32_t StreamCommands::streamMaxCount() const {
  uint32_t max_count = settings_.max_count;
  if (settings_.frame_limit > 0 &&
      (max_count == 0 || max_count > settings_.frame_limit)) {
    max_count = static_cast<uint32_t>(
        std::min<uint64_t>(settings_.frame_limit, UINT32_MAX));
  }
  return max_count;
}

int StreamCommands::subscribe() {
  if (!commands_.enter(/*as_publisher=*/false)) return 1;
  KavoClient& client = commands_.client();
  const uint64_t limit = settings_.frame_limit;
  Delivery delivery;
  auto handler = [&](const SubscribeFrameResponse& message) {
    if (delivery.done.load()) return;
    uint64_t last_sequence = 0;
    uint32_t taken = 0;
    for (const DataFrame& frame : message.frames()) {
      if (limit > 0 && delivery.printed >= limit) break;
      Console::out(FrameJson::toJson(frame));
      last_sequence = frame.sequence();
      ++delivery.printed;
      ++taken;
    }
    if (settings_.ack && taken > 0) {
      ClientStatus status =
          client.ack(settings_.channel_id, last_sequence, taken);
      if (!status.ok()) {
        delivery.ack_failure = status;
        delivery.failed_ack = last_sequence;
        delivery.done.store(true);
      }
    }
    if (limit > 0 && delivery.printed >= limit) delivery.done.store(true);
  };
  std::unique_ptr<FrameSubscription> subscription =
      client.subscribe(settings_.channel_id, streamMaxCount(), handler);
  const bool bounded_time = settings_.duration_seconds > 0;
  const Clock::time_point end =
      Clock::now() + secondsOf(settings_.duration_seconds);
  while (!subscription->waitForEnd(std::chrono::milliseconds(20))) {
    if (delivery.done.load() || StopSignal::requested()) break;
    if (bounded_time && Clock::now() >= end) break;
  }
  ClientStatus status = subscription->close();
  if (!delivery.ack_failure.ok()) {
    return commands_.fail(
        "cannot acknowledge sequence " + std::to_string(delivery.failed_ack),
        delivery.ack_failure);
  }
  if (!status.ok()) {
    return commands_.fail(
        "stream of channel " + std::to_string(settings_.channel_id) + " of " +
        commands_.where() + " ended: " + status.toString() + hintFor(status));
  }
  return 0;
}

int StreamCommands::publish() {
  if (!commands_.enter(/*as_publisher=*/true)) return 1;
  Answers answers;
  auto handler = [&](const PublishFrameResponse& answer) {
    uint64_t line = 0;
    {
      std::lock_guard<std::mutex> lock(answers.mutex);
      if (!answers.pending_lines.empty()) {
        line = answers.pending_lines.front();
        answers.pending_lines.pop_front();
      }
    }
    if (!settings_.quiet) {
      Console::out(FrameJson::toJson(answer, /*every_field=*/true));
    }
    if (!answer.success() && answers.refused++ == 0) {
      answers.first_refused_line = line;
      answers.first_refusal = PublishStream::answerStatus(answer).toString();
    }
    const FlowControlAction& advice = answer.flow_control();
    if (settings_.honor_pauses &&
        advice.action() == FlowControlAction::PAUSE_CYCLES) {
      answers.pause_cycles.store(advice.pause_cycles());
    }
  };
  std::unique_ptr<PublishStream> stream =
      commands_.client().publishStream(settings_.channel_id, handler);

  const Clock::duration period = settings_.rate_hz > 0
                                     ? secondsOf(1.0 / settings_.rate_hz)
                                     : Clock::duration::zero();
  Clock::time_point next_cycle = Clock::now();
  std::string bad_line;
  std::string line;
  DataFrame frame;
  for (uint64_t line_number = 1; std::getline(input_, line); ++line_number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string error;
    if (!FrameJson::parseFrame(line, &frame, &error)) {
      bad_line = "standard input line " + std::to_string(line_number) +
                 ": not a valid frame: " + error;
      break;
    }
    if (period > Clock::duration::zero()) {
      if (!StopSignal::sleepUntil(next_cycle)) break;
      next_cycle += period * (1 + answers.pause_cycles.exchange(0));
      if (next_cycle < Clock::now()) next_cycle = Clock::now();
    }
    if (StopSignal::requested()) break;
    {
      std::lock_guard<std::mutex> lock(answers.mutex);
      answers.pending_lines.push_back(line_number);
    }
    if (!stream->write(frame)) break;  // broken: close says why
  }
  ClientStatus status = stream->close();
  const std::string where = "channel " + std::to_string(settings_.channel_id) +
                            " of " + commands_.where();
  if (!status.ok()) {
    return commands_.fail("publish stream on " + where + " broke after " +
                              std::to_string(stream->answersReceived()) +
                              " answer(s)",
                          status);
  }
  if (!bad_line.empty()) return commands_.fail(bad_line);
  if (answers.refused > 0) {
    return commands_.fail(std::to_string(answers.refused) + " of " +
                          std::to_string(stream->framesWritten()) +
                          " frame(s) refused on " + where +
                          "; the first, standard input line " +
                          std::to_string(answers.first_refused_line) + ": " +
                          answers.first_refusal);
  }
  return 0;
}

}  // namespace kavo
