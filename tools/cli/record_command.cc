/*
 * Records the frames of a watched session into an MCAP file. define() binds the options to members
 * that CLI11 fills while parsing, so run() is meaningful only after a parse. run() opens the file,
 * then lets the admin watch drive two callbacks, one adding frames to the writer and one deciding
 * when to stop. The writer is closed and the totals are printed before the watch's own status
 * decides the exit status, so what was recorded before a failure is kept.
 */
#include "cli/record_command.h"

#include <chrono>
#include <cstdio>

#include "cli/stop_signal.h"
#include "client/admin_client.h"
#include "common/clock.h"
#include "common/console.h"
#include "common/version.h"
#include "mcap/recording_writer.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;

// Used for both the file's metadata and the messages: an empty list means no filter and reads
// "all", while 1 and 2 give "1,2".
std::string channelList(const std::vector<uint32_t>& channels) {
  if (channels.empty()) return "all";
  std::string text;
  for (uint32_t id : channels) {
    text += (text.empty() ? "" : ",") + std::to_string(id);
  }
  return text;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

}  // namespace

// CLI11 keeps references to the bound members, so this object must still exist when the command
// line is parsed. The comma delimiter splits "1,2" into two channel ids, and an unknown
// compression name is refused during parsing.
void RecordCommand::define(CLI::App* app) {
  CLI::App* c = app->add_subcommand(
      "record",
      "Record the frames of a session into an MCAP file through the admin "
      "watch, until interrupted, --duration seconds or the session's end");
  c->add_option("-s,--session", session_id_, "Session id")->required();
  c->add_option("-c,--channel", channels_,
                "Channels to record, e.g. 1,2 (default: all)")
      ->delimiter(',');
  c->add_option("-o,--output", output_, "The MCAP file to write")->required();
  c->add_option("--duration", duration_seconds_,
                "Stop after this many seconds");
  c->add_option("--compression", compression_,
                "Chunk compression: zstd (default), lz4 or none")
      ->check(CLI::IsMember({"zstd", "lz4", "none"}));
}

int RecordCommand::run(const CliSettings& global) {
  RecordingOptions options;
  options.session_id = session_id_;
  options.compression = compression_ == "none" ? "" : compression_;
  options.metadata["server"] = global.server;
  options.metadata["channels"] = channelList(channels_);
  options.metadata["recorder"] =
      std::string("kavomesh-cli ") + kKavoMeshVersion;
  options.metadata["started_at_us"] = std::to_string(wallClockMicros());
  RecordingWriter writer;
  std::string error;
  // Opened before the client is made, so an output that cannot be written fails before any watch
  // begins.
  if (!writer.open(output_, options, &error)) {
    Console::err("kavomesh-cli: error: " + error);
    return 1;
  }
  const std::string what = "session " + std::to_string(session_id_) +
                           " (channels " + channelList(channels_) + ")";
  Console::out("⏺ recording " + what + " at " + global.server + " to " +
               output_ + "; Ctrl-C stops");

  AdminClient client(global.server,
                     std::chrono::milliseconds(
                         static_cast<int64_t>(global.timeout_seconds * 1000)),
                     global.security);
  const Clock::time_point started = Clock::now();
  Clock::time_point last_progress = started;
  uint64_t refused = 0;
  // The callbacks work on this function's locals by reference: the writer, the refused count and
  // the progress time. The frame callback always returns true, leaving the decision to end to the
  // second one.
  const ClientStatus status = client.watch(
      session_id_, channels_,
      [&](const WatchedFrame& frame) {
        // The server's receive time; a server without it gives none.
        const int64_t received = frame.received_at_us() != 0
                                     ? frame.received_at_us()
                                     : wallClockMicros();
        // A refused frame is counted and the recording goes on; the total is reported as a warning
        // at the end.
        if (!writer.add(frame, received)) ++refused;
        const Clock::time_point now = Clock::now();
        // Shows progress at the first recorded frame, then when at least a second has passed since
        // the last line. It runs only when a frame arrives, so a silent session prints nothing.
        if (writer.framesRecorded() == 1 ||
            now - last_progress >= std::chrono::seconds(1)) {
          last_progress = now;
          Console::out("⏺ recorded " +
                       std::to_string(writer.framesRecorded()) + " frames, " +
                       std::to_string(writer.framesLost()) + " lost, " +
                       fixed(secondsSince(started), 1) + " s");
        }
        return true;
      },
      [&] {
        // A duration of zero or less sets no limit, leaving a stop request or the end of the
        // watch.
        return StopSignal::requested() ||
               (duration_seconds_ > 0 &&
                secondsSince(started) >= duration_seconds_);
      });
  // Taken before closing, so the time spent finishing the file does not count as recording time.
  const double elapsed = secondsSince(started);
  if (!writer.close(&error)) {
    Console::err("kavomesh-cli: error: " + output_ + ": " + error);
    return 1;
  }
  const uint64_t frames = writer.framesRecorded();
  // The average is printed as "-" when there are no frames, which avoids dividing by zero; 2500
  // bytes over 20 frames give 125.0.
  Console::out("⏹ recorded " + std::to_string(frames) + " frames on " +
               std::to_string(writer.framesPerChannel().size()) +
               " channels in " + fixed(elapsed, 1) + " s to " + output_ + " (" +
               std::to_string(writer.bytesWritten()) + " bytes, " +
               (frames == 0 ? std::string("-")
                            : fixed(static_cast<double>(writer.bytesWritten()) /
                                        static_cast<double>(frames),
                                    1)) +
               " bytes per frame); " + std::to_string(writer.framesLost()) +
               " frames lost by the tap");
  // Lost and refused frames only produce warnings; they do not change the exit status.
  if (writer.framesLost() > 0) {
    Console::warn("⚠️ the tap lost " + std::to_string(writer.framesLost()) +
                  " frames: the recording is not complete");
  }
  if (refused > 0) {
    Console::warn("⚠️ " + std::to_string(refused) +
                  " frames not recorded: too many channel and publisher pairs");
  }
  // Checked last: a failed watch gives status 1 even though the file has been closed and its
  // totals printed.
  if (!status.ok()) {
    Console::err("kavomesh-cli: error: cannot watch " + what + " at " +
                 global.server + ": " + status.toString());
    return 1;
  }
  return 0;
}

}  // namespace kavo
