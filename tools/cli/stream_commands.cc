/*
 * Turns lines of JSON into frames on one publish stream, optionally paced to a fixed rate. The
 * reading loop and the answer handler run at the same time: the loop queues each line number
 * before writing the frame, and the handler takes numbers from the front to match answers to
 * lines. Flow control advice travels the other way, through pause_cycles. Once the stream is
 * closed, publish picks its exit status from the stream's status, a bad input line and the
 * refusals, in that order.
 */
#include "cli/stream_commands.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "cli/stop_signal.h"
#include "client/frame_json.h"
#include "common/console.h"
#include "common/text_escape.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration secondsOf(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds));
}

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

int StreamCommands::publish() {
  if (!commands_.enter(/*as_publisher=*/true)) return 1;
  Answers answers;
  auto handler = [&](const PublishFrameResponse& answer) {
    uint64_t line = 0;
    {
      std::lock_guard<std::mutex> lock(answers.mutex);
      if (!answers.pending_lines.empty()) {
        // Matches by position: the oldest unanswered line belongs to this answer, which relies on
        // one answer per frame, in the order written.
        line = answers.pending_lines.front();
        answers.pending_lines.pop_front();
      }
    }
    if (!settings_.quiet) {
      Console::out(FrameJson::toJson(answer, /*every_field=*/true));
    }
    // Counts each refusal but keeps the line and text of the first only.
    if (!answer.success() && answers.refused++ == 0) {
      answers.first_refused_line = line;
      answers.first_refusal =
          escapeControl(PublishStream::answerStatus(answer).toString());
    }
    const FlowControlAction& advice = answer.flow_control();
    if (settings_.honor_pauses &&
        advice.action() == FlowControlAction::PAUSE_CYCLES) {
      // Replaces advice the loop has not used yet; pauses do not add up.
      answers.pause_cycles.store(advice.pause_cycles());
    }
  };
  std::unique_ptr<PublishStream> stream =
      commands_.client().publishStream(settings_.channel_id, handler);

  // A rate of zero or less gives a zero period, which turns off pacing and with it the pauses.
  const Clock::duration period = settings_.rate_hz > 0
                                     ? secondsOf(1.0 / settings_.rate_hz)
                                     : Clock::duration::zero();
  Clock::time_point next_cycle = Clock::now();
  std::string bad_line;
  std::string line;
  DataFrame frame;
  // Blank lines are skipped but still counted, so reported numbers match the input.
  for (uint64_t line_number = 1; std::getline(input_, line); ++line_number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string error;
    if (!FrameJson::parseFrame(line, &frame, &error)) {
      bad_line = "standard input line " + std::to_string(line_number) +
                 ": not a valid frame: " + error;
      // Stops reading, but the frames already written still get their orderly close before the
      // error is reported.
      break;
    }
    if (period > Clock::duration::zero()) {
      if (!StopSignal::sleepUntil(next_cycle)) break;
      // At 10 Hz the period is 100 ms, so advice to pause 2 cycles puts the next frame 300 ms on.
      // The exchange uses the advice up, so it applies once.
      next_cycle += period * (1 + answers.pause_cycles.exchange(0));
      // After slow input or a slow write the schedule restarts from now; otherwise the missed
      // cycles would go out in a burst.
      if (next_cycle < Clock::now()) next_cycle = Clock::now();
    }
    if (StopSignal::requested()) break;
    {
      // Queued before the write, because the answer can arrive before write returns and would then
      // find no line number.
      std::lock_guard<std::mutex> lock(answers.mutex);
      answers.pending_lines.push_back(line_number);
    }
    if (!stream->write(frame)) break;  // broken: close says why
  }
  // Must come before refused and the first refusal are read, since the handler changes them
  // without a lock.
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
