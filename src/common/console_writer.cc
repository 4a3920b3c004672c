#include "common/console_writer.h"

#include <algorithm>
#include <utility>

namespace kavo {
namespace {

// How long the writer gathers lines after writing a batch.
constexpr std::chrono::milliseconds kGatherInterval(1);

}  // namespace

struct ConsoleWriter::State {
  State(size_t max_bytes, DropLine line)
      : max_buffered_bytes(max_bytes), drop_line(std::move(line)) {}

  // Constant after construction.
  const size_t max_buffered_bytes;
  const DropLine drop_line;

  // Guards everything below. The thread waits on `wake` for items or
  // stop; flush and stop wait on `idle`. Never held while writing.
  mutable Mutex mutex;
  CondVar wake;
  CondVar idle;
  std::deque<Item> items ABSL_GUARDED_BY(mutex);
  // Bytes of text in `items`.
  size_t buffered_bytes ABSL_GUARDED_BY(mutex) = 0;
  // A text was dropped since the thread last took the buffer.
  bool full ABSL_GUARDED_BY(mutex) = false;
  // Items taken by the thread and not written yet.
  bool writing ABSL_GUARDED_BY(mutex) = false;
  bool running ABSL_GUARDED_BY(mutex) = false;
  bool stopping ABSL_GUARDED_BY(mutex) = false;
  // The thread waits for items: a write must wake it. While it writes or
  // gathers, the next batch waits for it without a wake-up per line.
  bool waiting ABSL_GUARDED_BY(mutex) = false;
  uint64_t dropped ABSL_GUARDED_BY(mutex) = 0;
};

std::string ConsoleWriter::plainDropLine(uint64_t count) {
  return "⚠️ " + std::to_string(count) + " console lines dropped";
}

ConsoleWriter::ConsoleWriter(size_t max_buffered_bytes, DropLine drop_line)
    : state_(
          std::make_shared<State>(max_buffered_bytes, std::move(drop_line))) {}

ConsoleWriter::~ConsoleWriter() { stop(std::chrono::seconds(1)); }

void ConsoleWriter::start() {
  MutexLock lock(state_->mutex);
  if (state_->running) return;
  state_->running = true;
  state_->stopping = false;
  thread_ = std::thread(&ConsoleWriter::run, state_);
}

bool ConsoleWriter::stop(std::chrono::milliseconds drain_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + drain_timeout;
  bool drained = true;
  {
    MutexLock lock(state_->mutex);
    if (!state_->running) return true;
    state_->stopping = true;
    state_->wake.notifyAll();
    while (state_->running && state_->idle.waitUntil(state_->mutex, deadline)) {
    }
    drained = !state_->running;
  }
  if (!thread_.joinable()) return drained;
  if (drained) {
    thread_.join();
  } else {
    // Blocked in a write that may never return: the thread keeps its own
    // share of the state and ends with the process.
    thread_.detach();
  }
  return drained;
}

ConsoleWriter::Handed ConsoleWriter::write(std::FILE* stream,
                                           std::string&& text) {
  const uint64_t lines =
      std::max<uint64_t>(1, std::count(text.begin(), text.end(), '\n'));
  MutexLock lock(state_->mutex);
  if (!state_->running) return Handed::kNotRunning;
  if (state_->full ||
      state_->buffered_bytes + text.size() > state_->max_buffered_bytes) {
    state_->full = true;
    state_->dropped += lines;
    if (state_->items.empty() || state_->items.back().dropped_lines == 0) {
      state_->items.push_back(Item{stream, std::string(), 0});
    }
    state_->items.back().dropped_lines += lines;
    if (state_->waiting) state_->wake.notifyOne();
    return Handed::kDropped;
  }
  state_->buffered_bytes += text.size();
  state_->items.push_back(Item{stream, std::move(text), 0});
  if (state_->waiting) state_->wake.notifyOne();
  return Handed::kQueued;
}

void ConsoleWriter::flush() {
  MutexLock lock(state_->mutex);
  while (state_->running && (state_->writing || !state_->items.empty())) {
    state_->idle.wait(state_->mutex);
  }
}

uint64_t ConsoleWriter::dropped() const {
  MutexLock lock(state_->mutex);
  return state_->dropped;
}

void ConsoleWriter::run(std::shared_ptr<State> state) {
  for (;;) {
    std::deque<Item> batch;
    {
      MutexLock lock(state->mutex);
      state->writing = false;
      state->idle.notifyAll();
      state->waiting = true;
      while (state->items.empty() && !state->stopping) {
        state->wake.wait(state->mutex);
      }
      state->waiting = false;
      if (state->items.empty()) {
        state->running = false;
        state->idle.notifyAll();
        return;
      }
      batch.swap(state->items);
      state->buffered_bytes = 0;
      state->full = false;
      state->writing = true;
    }
    // One flush per run of lines to the same stream, in order.
    for (size_t i = 0; i < batch.size(); ++i) {
      const bool last_of_run =
          i + 1 == batch.size() || batch[i + 1].stream != batch[i].stream;
      writeItem(*state, batch[i], last_of_run);
    }
    // Lines handed over meanwhile are gathered into the next batch, so that
    // a busy data path costs the writer one wake-up per gather interval
    // rather than one per line. Only stop() cuts the interval short.
    const auto until = std::chrono::steady_clock::now() + kGatherInterval;
    MutexLock lock(state->mutex);
    while (!state->stopping && state->wake.waitUntil(state->mutex, until)) {
    }
  }
}

void ConsoleWriter::writeItem(const State& state, const Item& item,
                              bool flush) {
  std::string dropped_line;
  const std::string* text = &item.text;
  if (item.dropped_lines > 0) {
    // Building the line may fail for lack of memory; the writer goes on.
    try {
      dropped_line = state.drop_line(item.dropped_lines) + "\n";
    } catch (...) {
      return;
    }
    text = &dropped_line;
  }
  // The stream lock keeps the whole text and its flush together.
  flockfile(item.stream);
  fwrite_unlocked(text->data(), 1, text->size(), item.stream);
  if (flush) fflush_unlocked(item.stream);
  funlockfile(item.stream);
}

}  // namespace kavo
