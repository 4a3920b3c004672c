/*
 * Reads an MCAP recording from front to back once and prints either one JSON line per frame or a
 * text summary. define binds the argument and the flag to members that run reads, so the command
 * line must be parsed between the two calls. Only a file that cannot be opened gives exit status
 * 1.
 */
#include "cli/recording_command.h"

#include "client/frame_json.h"
#include "common/console.h"
#include "kavomesh_admin.pb.h"
#include "mcap/recording_reader.h"
#include "mcap/recording_summary.h"

namespace kavo {
namespace {

// {"log_time_ns":"…","publish_time_ns":"…","session_id":S,"channel_id":C,
//  "publisher":"…","frame":{…}}: the line `subscribe --verbose` prints,
// with the recording's times and session in front.
std::string frameLine(const RecordedFrame& recorded) {
  WatchedFrame watched;
  watched.set_channel_id(recorded.channel_id);
  watched.set_publisher(recorded.publisher);
  *watched.mutable_frame() = recorded.frame;
  const std::string rest = FrameJson::toJson(watched, /*every_field=*/false);
  // rest is itself a JSON object, so dropping its first brace splices its fields into this one; an
  // empty "{}" adds only the closing brace.
  return "{\"log_time_ns\":\"" + std::to_string(recorded.log_time) +
         "\",\"publish_time_ns\":\"" + std::to_string(recorded.publish_time) +
         "\",\"session_id\":" + std::to_string(recorded.session_id) +
         (rest.size() > 2 ? "," + rest.substr(1) : "}");
}

}  // namespace

void RecordingCommand::define(CLI::App* app) {
  CLI::App* c = app->add_subcommand(
      "recording",
      "Summarise an MCAP recording (duration, channels, frames, rates, gaps, "
      "frames lost), or print its frames as JSON lines");
  c->add_option("file", file_, "The MCAP recording")->required();
  c->add_flag("--json", json_, "Print every frame as one JSON line");
}

int RecordingCommand::run() {
  RecordingReader reader;
  std::string error;
  if (!reader.open(file_, &error)) {
    Console::err("kavomesh-cli: error: " + error);
    return 1;
  }
  RecordedFrame frame;
  if (json_) {
    while (reader.next(&frame)) Console::out(frameLine(frame));
    // next returns false at a proper end and at a cut alike; complete tells them apart. The frames
    // before the cut are already printed, so the status stays 0.
    if (!reader.complete()) {
      Console::warnErr("⚠️ " + file_ + " is cut short: " + reader.error());
    }
    return 0;
  }
  RecordingSummary summary;
  while (reader.next(&frame)) summary.add(frame);
  // Needs the reader after the loop has read it to its end.
  summary.finish(reader);
  Console::out(summary.toText(file_));
  return 0;
}

}  // namespace kavo
