/*
 * Polls a server for its sessions and redraws a text screen, taking rates from the difference
 * between two successive answers. run() fetches a first answer as the base and gives up only if
 * that fails; its loop then measures the terminal, fetches, renders, prints and waits for a key or
 * the interval. The sort order lives in the options that run() owns and waitForKeys() changes, so
 * a key press carries over to later screens. A later failed fetch shows an error in place of the
 * tables and leaves the base as it was.
 */
#include "cli/top_command.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/stop_signal.h"
#include "common/clock.h"
#include "common/console.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultWidth = 120;
constexpr double kWaitWindowSeconds = 10;
constexpr char kClearScreen[] = "\x1b[H\x1b[2J";
constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";

// Standard input in non-canonical mode without echo while it lives, so
// that single keys arrive at once; restores the settings it found.
class RawKeys {
 public:
  RawKeys() {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved_) != 0) {
      return;
    }
    termios raw = saved_;
    // ISIG is left alone, so Ctrl-C can still raise SIGINT and end the view through StopSignal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With both at 0 read() returns at once, even with nothing typed; the waiting is left to
    // poll().
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawKeys() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TopCommand::TopCommand(const CliSettings& settings)
    : settings_(settings),
      client_(settings.server,
              std::chrono::milliseconds(
                  static_cast<int64_t>(settings.timeout_seconds * 1000)),
              settings.security) {}

// A configured width wins over the terminal, then comes COLUMNS, then 120. Height is known only
// from the terminal, and 0 means no limit to render(). It runs before each screen, so a resized
// terminal is followed at the next redraw.
void TopCommand::measure(TopView::Options* options) const {
  options->width = settings_.width > 0 ? settings_.width : kDefaultWidth;
  options->height = 0;
  winsize size{};
  if (settings_.width == 0 && isatty(STDOUT_FILENO) != 0 &&
      ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    options->width = size.ws_col;
    options->height = size.ws_row;
  } else if (const char* columns = std::getenv("COLUMNS");
             settings_.width == 0 && columns != nullptr) {
    options->width = std::max(20, std::atoi(columns));
  }
}

bool TopCommand::fetch(ListSessionsResponse* response, std::string* error) {
  response->Clear();
  const ClientStatus status =
      client_.listSessions(settings_.session_id, response);
  if (!status.ok()) *error = status.toString();
  return status.ok();
}

// True asks for a redraw (time is up or a sort key came). Other keys are swallowed, and since the
// deadline is fixed at the start they do not prolong the wait.
bool TopCommand::waitForKeys(double seconds, TopView::Options* options) {
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  while (!StopSignal::requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - Clock::now());
    if (left.count() <= 0) return true;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // Both a timeout and a signal that interrupts poll() go back to the loop's checks for a stop
    // and for the time left.
    if (poll(&input, 1, static_cast<int>(left.count())) <= 0) continue;
    char key = 0;
    if (read(STDIN_FILENO, &key, 1) != 1) {
      // End of input (not a terminal): refresh on the clock alone.
      return StopSignal::sleepUntil(until);
    }
    if (key == 'q' || key == 'Q') return false;
    if (const auto sort = TopView::sortForKey(key)) {
      options->sort = *sort;
      return true;  // redraw at once in the new order
    }
  }
  return false;
}

int TopCommand::run() {
  TopView::Options options;
  options.server = settings_.server;
  options.sort =
      TopView::sortNamed(settings_.sort).value_or(TopView::SortKey::kSession);
  ListSessionsResponse previous;
  ListSessionsResponse current;
  std::string error;
  if (!fetch(&previous, &error)) {
    Console::err("kavomesh-cli: error: cannot list the sessions at " +
                 settings_.server + ": " + error);
    return 1;
  }
  // Taken once the answer is in, so the elapsed time runs from answer to answer and includes the
  // next request: 2 s of waiting and 0.1 s of fetching divide by 2.1.
  Clock::time_point previous_at = Clock::now();
  const double interval = settings_.interval_seconds;
  if (settings_.once) {
    if (!StopSignal::sleepUntil(previous_at +
                                std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(interval)))) {
      return 0;
    }
    if (!fetch(&current, &error)) {
      Console::err("kavomesh-cli: error: cannot list the sessions at " +
                   settings_.server + ": " + error);
      return 1;
    }
    measure(&options);
    options.now_us = wallClockMicros();
    Console::outText(joinLines(TopView::render(
        &previous, current, secondsSince(previous_at), options)));
    return 0;
  }
  // Created after the --once branch, which reads no keys; the destructor restores the terminal
  // when run() returns.
  RawKeys keys;
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  if (terminal) Console::outText(kHideCursor);
  // Earlier answers, oldest first, back to kWaitWindowSeconds: the waits
  // shown are those of the frames delivered since the oldest.
  std::deque<std::pair<Clock::time_point, ListSessionsResponse>> window;
  // The first screen shows totals at once; rates follow on the next.
  bool first = true;
  for (;;) {
    measure(&options);
    options.now_us = wallClockMicros();
    std::vector<std::string> lines;
    if (first) {
      lines = TopView::render(nullptr, previous, 0, options);
    } else if (fetch(&current, &error)) {
      const double elapsed = secondsSince(previous_at);
      // Store the old answer with its own time before previous_at moves on below.
      window.emplace_back(previous_at, previous);
      // One entry always stays, so front() is valid even when the interval is longer than the
      // window.
      while (window.size() > 1 &&
             secondsSince(window.front().first) > kWaitWindowSeconds) {
        window.pop_front();
      }
      previous_at = Clock::now();
      lines = TopView::render(&previous, current, elapsed, options,
                              &window.front().second);
      // Only after render(), which reads both answers. The swap makes the new answer the next
      // base; fetch() clears the old one before reuse.
      previous.Swap(&current);
    } else {
      // previous and previous_at stay untouched here, so the next good answer's rates are averaged
      // over the whole gap.
      lines = {"KavoMesh top | " + settings_.server +
               " | cannot list the "
               "sessions: " +
               error};
    }
    first = false;
    Console::outText((terminal ? std::string(kClearScreen) : "") +
                     joinLines(lines));
    if (!waitForKeys(interval, &options)) break;
  }
  if (terminal) Console::outText(kShowCursor);
  return 0;
}

}  // namespace kavo
