/*
 * Builds the command line of kavomesh-cli with CLI11, parses it into one CliSettings and runs the
 * chosen subcommand. The define functions bind options straight to fields of that struct, so
 * parsing fills it and several subcommands share fields. After the parse, checkAddress settles
 * session, channel and client name for publish and subscribe; its errors and the parser's reach
 * the same handlers and end as usage errors. Only then is the command run, and its result becomes
 * the exit status.
 */
#include "cli/cli_app.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include "cli/admin_commands.h"
#include "cli/cli_commands.h"
#include "cli/cli_settings.h"
#include "cli/record_command.h"
#include "cli/recording_command.h"
#include "cli/replay_command.h"
#include "cli/session_channel.h"
#include "cli/stats_command.h"
#include "cli/stop_signal.h"
#include "cli/stream_commands.h"
#include "cli/subscribe_command.h"
#include "cli/top_command.h"
#include "common/console.h"
#include "common/version.h"
#include "security/access_token.h"
#include "security/token_entry.h"
#include "shared/security_options.h"

namespace kavo {
namespace {

// The option stores a pointer to the field, so the settings must live until parsing is done. CLI11
// enforces the requirement only when this subcommand is used.
void addSession(CLI::App* command, CliSettings* s) {
  command->add_option("-s,--session", s->session_id, "Session id")->required();
}

void addName(CLI::App* command, CliSettings* s) {
  command->add_option("-n,--name", s->client_name, "Client name")->required();
}

// publish and subscribe: the session and channel as one word or as -s and
// -c; the name is the command's own unless -n gives one.
void addAddress(CLI::App* command, CliSettings* s, const char* channels) {
  // A name without dashes makes this a positional argument. It is not marked required, because the
  // flags may replace it; resolveAddress checks that one of the two forms was given. The type name
  // is also what usageLine prints for it.
  command
      ->add_option("SESSION/CHANNEL", s->address,
                   std::string("Session and ") + channels +
                       ", e.g. 5/1 (or --session and --channel)")
      ->type_name("SESSION/CHANNEL");
  // Not required here, unlike in addSession, since the positional form may carry the session. A
  // name left empty is filled in by checkAddress.
  command->add_option("-s,--session", s->session_id, "Session id");
  command->add_option(
      "-n,--name", s->client_name,
      "Client name (default: one of its own, COMMAND-HOST-PID)");
}

void addChannel(CLI::App* command, CliSettings* s, bool required) {
  auto* option =
      command->add_option("-c,--channel", s->channel_id,
                          required ? "Channel id" : "Channel id (0: all)");
  if (required) option->required();
}

void defineJoin(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "join", "Join or create a session and show the negotiated parameters");
  addSession(c, s);
  addName(c, s);
  // The delimiter splits a single word such as 1,2 into two entries of the list.
  c->add_option("--publish", s->publish_channels,
                "Channels to publish on, e.g. 1,2")
      ->delimiter(',');
  c->add_option("--subscribe", s->subscribe_channels,
                "Channels to subscribe to, e.g. 3")
      ->delimiter(',');
  c->add_option("--update-rate", s->update_rate_hz,
                "Proposed update rate (Hz)");
  c->add_option("--threshold", s->speed_ratio_threshold,
                "Proposed speed ratio threshold");
  c->add_option("--expected-clients", s->expected_clients,
                "Proposed number of clients that make the session ready");
  c->add_option("--window", s->flow_control_window_size,
                "Proposed flow-control window (frames)");
  c->add_option("--coupling-mode", s->coupling_mode, "Proposed coupling mode");
  c->add_option("--control-mode", s->control_mode,
                "Proposed control mode (async or sync)");
  c->add_option("--sync-window", s->sync_window_size,
                "Proposed synchronisation window (1 to 3)");
  c->add_flag("--json", s->json, "Print the server's answer as JSON");
}

void defineFrameOptions(CLI::App* c, FrameOptions* f) {
  // Each transformer replaces the word by its enum value before it is stored, ignoring case, and
  // any word outside the map fails the parse. The maps are copied into the transformers, so they
  // may end with this function.
  const std::map<std::string, FrameType> frame_types{
      {"iframe", FRAME_TYPE_IFRAME},
      {"pframe", FRAME_TYPE_PFRAME},
      {"unspecified", FRAME_TYPE_UNSPECIFIED}};
  const std::map<std::string, UpdateMode> update_modes{
      {"full", UPDATE_MODE_FULL},
      {"delta", UPDATE_MODE_DELTA},
      {"replace", UPDATE_MODE_REPLACE}};
  // Both spellings write the same field, so one frame and a counted run take their first sequence
  // from the same place.
  c->add_option("--sequence,--start-sequence", f->sequence,
                "Sequence of the (first) frame; default 1");
  c->add_option("--timestamp", f->timestamp,
                "Frame timestamp; default now in microseconds");
  c->add_option("--reference-sequence", f->reference_sequence,
                "Sequence a P-frame refers to");
  c->add_option("--frame-type", f->frame_type, "iframe (default) or pframe")
      ->transform(CLI::CheckedTransformer(frame_types, CLI::ignore_case));
  c->add_option("--update-mode", f->update_mode, "full, delta or replace")
      ->transform(CLI::CheckedTransformer(update_modes, CLI::ignore_case));
  c->add_option("--object", f->object_id, "Object id of the unit");
  c->add_option("--position", f->position, "x,y,z[,qw,qx,qy,qz]")
      ->delimiter(',');
  c->add_option("--force", f->force, "fx,fy,fz[,tx,ty,tz]")->delimiter(',');
  c->add_option("--velocity", f->velocity, "vx,vy,vz[,wx,wy,wz]")
      ->delimiter(',');
  c->add_option("--scalar", f->scalar, "A scalar reading");
  c->add_option("--unit", f->unit, "Unit of the scalar reading");
  // The pointer is kept for the dependency below: --custom-data without --custom-type fails the
  // parse, while the type alone is accepted.
  auto* custom_type = c->add_option("--custom-type", f->custom_type,
                                    "Type name of a custom payload");
  c->add_option("--custom-data", f->custom_data,
                "Custom payload (text); needs --custom-type")
      ->needs(custom_type);
}

// publish --continue, and reconnecting after the server went away.
void defineSequenceStart(CLI::App* c, CliSettings* s) {
  c->add_flag("--continue", s->continue_sequence,
              "Start after the channel's last acknowledged sequence, when "
              "the session knows one (else at --start-sequence)");
  c->add_flag("--no-reconnect", s->no_reconnect,
              "End when the server goes away instead of reconnecting");
}

// publish --stream: standard input over one publish stream.
void defineStreamedPublish(CLI::App* c, CliSettings* s, CLI::Option* frame,
                           CLI::Option* count) {
  // Takes the options it conflicts with as pointers, so --frame and --count must have been added
  // before. An exclusion in CLI11 works in both directions, whichever option is given first.
  c->add_flag("--stream", s->stream,
              "Send every JSON line of standard input over one publish "
              "stream; refused frames do not stop it")
      ->excludes(frame)
      ->excludes(count);
}

void definePublish(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "publish",
      "Publish frames given by options, by --frame or as JSON lines on "
      "standard input; prints the server's answer to each as JSON");
  addAddress(c, s, "channel");
  // Publish binds -c to a single number, whereas subscribe binds it to a list; that is why
  // addAddress leaves this option to its callers. resolveAddress later copies the number into the
  // list.
  c->add_option("-c,--channel", s->channel_id, "Channel id");
  defineFrameOptions(c, &s->frame);
  // Has to run before the lookups of --continue below, because get_option throws when the option
  // does not exist yet.
  defineSequenceStart(c, s);
  auto* frame = c->add_option("--frame", s->frame_json, "A frame as JSON");
  auto* stdin_flag = c->add_flag("--stdin", s->from_stdin,
                                 "Publish every JSON line of standard input");
  // One frame from the command line and many from standard input are alternatives; giving both is
  // a usage error.
  frame->excludes(stdin_flag);
  c->get_option("--continue")->excludes(stdin_flag);
  auto* count = c->add_option("--count", s->count,
                              "Frames to publish; sequences count up");
  // Placed after --frame and --count, whose pointers it needs, and before the line that looks up
  // --stream by name.
  defineStreamedPublish(c, s, frame, count);
  // Frames of standard input carry their own sequences.
  c->get_option("--continue")->excludes("--stream");
  c->add_option("--rate", s->rate_hz, "Frames per second; default: no pacing");
  c->add_flag("--honor-pauses", s->honor_pauses,
              "With --rate, skip the cycles the server advises");
  c->add_flag("--no-join", s->no_join,
              "Do not join; the name joined as publisher before");
  c->add_flag("-q,--quiet", s->quiet, "Print nothing on success");
}

// subscribe --poll and its rate.
void definePolling(CLI::App* c, CliSettings* s) {
  auto* poll = c->add_flag("--poll", s->poll,
                           "Poll at --rate instead of having frames pushed");
  // Tied to --poll, so a rate given for pushed delivery is refused instead of being ignored. It
  // has its own field, separate from the one behind publish --rate.
  c->add_option("--rate", s->poll_rate_hz,
                "With --poll: polls per second (default 20)")
      ->check(CLI::PositiveNumber)
      ->needs(poll);
}

void defineSubscribe(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "subscribe",
      "Receive a channel's frames as the server pushes them (or, with "
      "--poll, by polling) and print every frame as one JSON line, until "
      "interrupted, --count frames or --duration seconds");
  addAddress(c, s, "channels");
  // Several channels are accepted at this point; checkAddress later refuses more than one when
  // --poll is set.
  c->add_option("-c,--channel", s->channel_ids,
                "Channels to subscribe to, e.g. 1 or 1,2")
      ->delimiter(',');
  definePolling(c, s);
  c->add_flag("-v,--verbose", s->verbose,
              "Print each frame as "
              "{\"channel_id\":N,\"publisher\":\"NAME\",\"frame\":{...}}");
  c->add_flag("--no-reconnect", s->no_reconnect,
              "End when the server goes away instead of reconnecting");
  // Fills frame_limit, which watch uses as well. The --count of publish is a different field.
  c->add_option("--count", s->frame_limit, "Stop after this many frames");
  c->add_option("--duration", s->duration_seconds,
                "Stop after this many seconds");
  c->add_option("--max-count", s->max_count,
                "Frames per poll or per pushed message (0: all)");
  c->add_flag("--ack", s->ack,
              "Acknowledge the last frame of every poll or pushed message");
  c->add_flag("--no-join", s->no_join,
              "Do not join; the name joined as subscriber before");
}

void defineInfo(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "info", "Show the channels of a session: clients and queued frames");
  addSession(c, s);
  // The channel is optional here, and 0 asks for all channels of the session.
  addChannel(c, s, false);
  c->add_flag("--json", s->json, "Print the server's answer as JSON");
}

void defineAck(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "ack", "Report the last sequence processed on a channel");
  addSession(c, s);
  addName(c, s);
  addChannel(c, s, true);
  // Stored apart from the --sequence of publish, which belongs to the frame options. It is
  // required because the acknowledgement consists of this number.
  c->add_option("--sequence", s->acked_sequence, "Last sequence processed")
      ->required();
  c->add_option("--received", s->received_count, "Frames received");
}

void defineIFrame(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "iframe", "Request an I-frame on a channel (checks that it exists)");
  addSession(c, s);
  addChannel(c, s, true);
}

void defineSessions(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "sessions",
      "List live sessions: clients, channels, queues, backlogs and drops");
  // Optional, so addSession cannot be used. AdminCommands::sessions treats id 0 as no filter.
  c->add_option("-s,--session", s->session_id, "Only this session");
  c->add_flag("--json", s->json, "Print the server's answer as JSON");
}

void defineTop(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "top",
      "A live view of the server, refreshed every second: channels with "
      "frames/s in and out, drops, backlog and wait p50/p99, and clients; "
      "keys s i o d b l sort, q quits");
  c->add_option("-s,--session", s->session_id, "Only this session");
  c->add_flag("--once", s->once,
              "Print one screen (rates over one interval) and exit");
  // Words outside these six fail the parse, so the command starts with a known sort order.
  c->add_option("--sort", s->sort,
                "Initial sort: session, in, out, drops, backlog or latency")
      ->check(CLI::IsMember(
          {"session", "in", "out", "drops", "backlog", "latency"}));
  c->add_option("--interval", s->interval_seconds,
                "Seconds between refreshes (default 1)")
      ->check(CLI::PositiveNumber);
  // Both ends are allowed: 20 and 1000 pass, 19 and 1001 are usage errors.
  c->add_option("--width", s->width,
                "Columns to fit (default: the terminal's, else 120)")
      ->check(CLI::Range(20, 1000));
}

void defineWatch(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "watch",
      "Print the frames of a session as they are queued, one JSON line "
      "each, without taking them from subscribers");
  addSession(c, s);
  // Uses a list of its own, which AdminCommands::watch passes on to the client; resolveAddress
  // does not touch it.
  c->add_option("-c,--channel", s->watch_channels,
                "Channels to watch, e.g. 1,2 (default: all)")
      ->delimiter(',');
  c->add_option("--count", s->frame_limit, "Stop after this many frames");
  c->add_option("--duration", s->duration_seconds,
                "Stop after this many seconds");
}

void defineStats(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "stats",
      "Show the statistics history a server recorded: tables per session "
      "and channel, or with --html a report with charts");
  // Required because the history is read from this file, not asked from a server.
  c->add_option("--db", s->stats_db, "The statistics database file")
      ->required();
  c->add_option("--html", s->html_out,
                "Write a self-contained HTML report with charts to this file");
}

void defineUnsubscribe(CLI::App* app, CliSettings* s) {
  CLI::App* c = app->add_subcommand(
      "unsubscribe",
      "Remove a client's subscription to a channel and release the frames "
      "only it held");
  // All three are required, since AdminCommands::unsubscribe names the subscription by session,
  // client and channel.
  addSession(c, s);
  addName(c, s);
  addChannel(c, s, true);
}

void defineToken(CLI::App* app, CliSettings* s) {
  CLI::App* token = app->add_subcommand("token", "Access tokens");
  // The nested subcommand is mandatory, so "token" alone is a usage error. As "new" is the only
  // one, run can go by the outer name "token"; a second nested command would need its own branch
  // there.
  token->require_subcommand(1);
  CLI::App* c = token->add_subcommand(
      "new",
      "Print a new random access token, then its entry for the server's "
      "tokens file (which holds only the token's SHA-256)");
  c->add_option("--sessions", s->token_sessions,
                "Session ids it may use, e.g. 7,8 (default: all)")
      ->delimiter(',');
  c->add_option("--clients", s->token_clients,
                "Client names it may act as, e.g. arm,viewer (default: all)")
      ->delimiter(',');
  c->add_flag("--admin", s->token_admin, "It may use the operators' calls");
}

// token new: the token on the first line, the tokens-file entry on the
// second, in one write.
int newToken(const CliSettings& s) {
  const std::string token = newAccessToken();
  TokenEntry entry;
  // The entry receives only the digest. The first output line is the one place where this function
  // shows the token itself, so it has to be kept from there.
  entry.digest = TokenDigest::of(token);
  // With no ids given, the field stays unset, which stands for all sessions; emplacing an empty
  // set would be a different value. The client names below follow the same rule.
  if (!s.token_sessions.empty()) {
    entry.sessions.emplace(s.token_sessions.begin(), s.token_sessions.end());
  }
  if (!s.token_clients.empty()) {
    entry.clients.emplace(s.token_clients.begin(), s.token_clients.end());
  }
  entry.admin = s.token_admin;
  Console::outLines({token, entry.toJsonLine()});
  return 0;
}

// The subcommand named on the command line, or null.
const CLI::App* chosenSubcommand(const CLI::App& app) {
  // Without arguments, get_subcommands lists the subcommands found by the parse, not those
  // defined. For "token new" the first entry is "token".
  const auto chosen = app.get_subcommands();
  return chosen.empty() ? nullptr : chosen.front();
}

// "Usage: kavomesh-cli publish --session UINT ... [OPTIONS]" for a
// subcommand, the general form otherwise.
std::string usageLine(const CLI::App* command) {
  // No subcommand was recognised, so there are no options to list.
  if (command == nullptr) {
    return "Usage: kavomesh-cli [-S HOST:PORT] [--timeout SECONDS] COMMAND "
           "[OPTIONS]";
  }
  std::string line = "Usage: kavomesh-cli " + command->get_name();
  // Positionals appear by type name and required options with their long name, in the order they
  // were added. For unsubscribe this gives "Usage: kavomesh-cli unsubscribe --session UINT --name
  // TEXT --channel UINT [OPTIONS]".
  for (const CLI::Option* option : command->get_options()) {
    if (option->get_positional()) line += " " + option->get_type_name();
    // The check for long names protects the call to front, which is undefined on an empty list.
    if (option->get_required() && !option->get_lnames().empty()) {
      line +=
          " --" + option->get_lnames().front() + " " + option->get_type_name();
    }
  }
  return line + " [OPTIONS]";
}

// What was wrong, naming an unknown subcommand or option. Arguments nobody
// took are left with the subcommand or, as options may follow it, with the
// main command; a missing subcommand with one left over was misspelt.
std::string usageProblem(const CLI::App& app, const CLI::App* command,
                         const CLI::ParseError& e) {
  std::vector<std::string> extras = app.remaining();
  if (command != nullptr) {
    const std::vector<std::string> more = command->remaining();
    // The subcommand's leftovers go in front of those of the main command, and the message names
    // them in that order.
    extras.insert(extras.begin(), more.begin(), more.end());
  }
  // Without a subcommand, CLI11 reports that one is missing rather than what was left over. The
  // second condition catches that case: "kavomesh-cli publsh" then yields "unknown subcommand
  // 'publsh'".
  const bool unclaimed = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr ||
                         (command == nullptr && !extras.empty());
  if (!unclaimed) return e.what();
  std::string text;
  for (const std::string& extra : extras) {
    if (!text.empty()) text += "; ";
    // A leading dash decides the wording, so a stray -5 is called an option. The emptiness test
    // comes first because an argument may be an empty string.
    if (!extra.empty() && extra[0] == '-') {
      text += "unknown option '" + extra + "'";
    } else if (command == nullptr) {
      text += "unknown subcommand '" + extra + "'";
    } else {
      text += "unexpected argument '" + extra + "'";
    }
  }
  // Falls back to the parser's own message when there was nothing left over to name.
  return text.empty() ? e.what() : text;
}

int showHelp(const CLI::App& app, const CLI::ParseError& e) {
  // CLI11 writes help and version text to the streams it is given. Collecting it in strings lets
  // all output go through Console, with the status chosen by CLI11.
  std::ostringstream out;
  std::ostringstream err;
  const int status = app.exit(e, out, err);
  Console::outText(out.str());
  Console::errText(err.str());
  return status;
}

// A command line that cannot run: the problem and the usage line on
// standard error, exit status 2.
int usageError(const CLI::App& app, const CLI::ParseError& e) {
  // The parse may have failed before a subcommand was recognised; the hint then points to the
  // general help instead.
  const CLI::App* command = chosenSubcommand(app);
  const std::string help =
      command != nullptr ? "kavomesh-cli " + command->get_name() + " --help"
                         : "kavomesh-cli --help";
  Console::errText("kavomesh-cli: error: " + usageProblem(app, command, e) +
                   "\n" + usageLine(command) + "\nRun '" + help +
                   "' for more information.\n");
  return 2;
}

// publish, subscribe: SESSION/CHANNEL or -s and -c, one of the two.
void resolveAddress(const CLI::App& command, CliSettings* s) {
  // Counts occurrences instead of looking at the values, so that an explicit "--session 0" is
  // still seen as given.
  const bool flags =
      command.count("--session") + command.count("--channel") > 0;
  if (!s->address.empty()) {
    if (flags) {
      throw CLI::ValidationError(
          "SESSION/CHANNEL",
          "give SESSION/CHANNEL or --session and --channel, not both");
    }
    // Parsed into a local first, so the settings change only on success. The parser's error text
    // becomes a ValidationError, which is a ParseError and so ends in usageError.
    SessionChannel parsed;
    std::string error;
    if (!SessionChannel::parse(s->address, &parsed, &error)) {
      throw CLI::ValidationError("SESSION/CHANNEL", error);
    }
    s->session_id = parsed.session_id;
    s->channel_ids = parsed.channel_ids;
    return;
  }
  // publish takes its one channel as a number.
  if (s->channel_ids.empty() && command.count("--channel") > 0) {
    // Brings both commands to one form: publish -s 5 -c 1 fills only channel_id, and this makes
    // channel_ids {1}. For subscribe the list is already filled and the branch is skipped.
    s->channel_ids = {s->channel_id};
  }
  // The session is tested first, so when both are missing the message asks for the session.
  if (command.count("--session") == 0) {
    throw CLI::ValidationError("SESSION/CHANNEL",
                               "the session is missing: give SESSION/CHANNEL "
                               "(e.g. 5/1) or --session");
  } else if (s->channel_ids.empty()) {
    throw CLI::ValidationError("SESSION/CHANNEL",
                               "the channel is missing: give SESSION/CHANNEL "
                               "(e.g. 5/1) or --channel");
  }
}

// A client name no other running command uses: the command, the host and
// the process id.
std::string ownClientName(const std::string& command) {
  // The buffer starts zeroed and gethostname is told of one byte less, so the text stays
  // terminated even if a long host name is cut.
  char host[256] = {};
  // A failed call and an empty name both fall back to a fixed word, giving names such as
  // publish-localhost-4242.
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof(host), "localhost");
  }
  // The process id separates commands running on one host, and the host name separates machines.
  return command + "-" + host + "-" + std::to_string(getpid());
}

// publish and subscribe: where to, and as whom. The first channel is the
// one single-channel paths use; publish and subscribe --poll take one.
void checkAddress(const CLI::App& app, CliSettings* s) {
  const CLI::App* command = chosenSubcommand(app);
  if (command == nullptr) return;
  const std::string name = command->get_name();
  // The other subcommands keep the session, channel and name exactly as the parser stored them.
  if (name != "publish" && name != "subscribe") return;
  resolveAddress(*command, s);
  // Runs after resolveAddress, so it covers both ways of giving channels. "-c 1,2" passes for a
  // pushed subscription but is refused with --poll.
  if ((name == "publish" || s->poll) && s->channel_ids.size() > 1) {
    throw CLI::ValidationError("--channel",
                               name == "publish"
                                   ? "publish takes one channel"
                                   : "--poll takes one channel; several are "
                                     "subscribed to without --poll");
  }
  // The list is the common form by now; for "-c 3,4" the single-channel field becomes 3.
  s->channel_id = s->channel_ids.front();
  // Only an empty name is replaced, so one given with -n is kept.
  if (s->client_name.empty()) s->client_name = ownClientName(name);
}

}  // namespace

int CliApp::run(int argc, char** argv) {
  // Declared ahead of the parser because the options point into it, and the commands below hold on
  // to it as well.
  CliSettings settings;
  CLI::App app{
      "kavomesh-cli: publish, subscribe and inspect a KavoMesh server"};
  // Exactly one subcommand must be given, which is what makes the front() call after the parse
  // valid.
  app.require_subcommand(1);
  app.footer(
      "Frames and answers are JSON in protobuf's JSON mapping: field names "
      "as declared (lowerCamelCase also read), 64-bit numbers such as "
      "sequence and timestamp as strings, enums by name, fields at their "
      "default left out of frames.");
  app.set_version_flag("--version",
                       std::string("kavomesh-cli ") + kKavoMeshVersion);
  // Global options may also follow the subcommand.
  app.fallthrough();
  // The environment variable is used only when the option is absent from the command line.
  app.add_option("-S,--server,--target", settings.server,
                 "Server address host:port (default 127.0.0.1:50351), or "
                 "ws://host:port / wss://host:port for WebSocket")
      ->envname("KAVO_SERVER");
  app.add_option("--timeout", settings.timeout_seconds,
                 "Deadline of each call in seconds (default 5)")
      ->check(CLI::PositiveNumber);
  // CLI11 subcommands copy the fallthrough setting and the footer from their parent when they are
  // added, so both must be set before this point.
  defineJoin(&app, &settings);
  definePublish(&app, &settings);
  defineSubscribe(&app, &settings);
  defineInfo(&app, &settings);
  defineAck(&app, &settings);
  defineIFrame(&app, &settings);
  defineSessions(&app, &settings);
  defineWatch(&app, &settings);
  defineTop(&app, &settings);
  defineUnsubscribe(&app, &settings);
  defineToken(&app, &settings);
  // Added to the main command, so with fallthrough these options are accepted before or after any
  // subcommand.
  addSecurityOptions(&app, &settings.security);
  app.add_option("--tls-server-name", settings.security.tls_server_name,
                 "With TLS: the name the server's certificate carries, when "
                 "it is not the host dialled");
  defineStats(&app, &settings);
  // These three objects define their own options and later run the command, so the same instances
  // must live from here to the dispatch below.
  RecordCommand record;
  ReplayCommand replay;
  RecordingCommand recording;
  record.define(&app);
  replay.define(&app);
  recording.define(&app);
  try {
    app.parse(argc, argv);
    // Kept inside the try block so that the ValidationErrors it throws are reported like those of
    // the parser.
    checkAddress(app, &settings);
  } catch (const CLI::CallForHelp& e) {
    // The help and version requests are exceptions derived from ParseError. Their handlers must
    // stay ahead of the general one, or --help would end as a usage error with status 2.
    return showHelp(app, e);
  } catch (const CLI::CallForAllHelp& e) {
    return showHelp(app, e);
  } catch (const CLI::CallForVersion& e) {
    return showHelp(app, e);
  } catch (const CLI::ParseError& e) {
    return usageError(app, e);
  }
  const std::string name = app.get_subcommands().front()->get_name();
  // These three return before StopSignal is installed, so an interrupt keeps its default effect on
  // them.
  if (name == "token") return newToken(settings);
  if (name == "stats") return StatsCommand::run(settings);
  if (name == "recording") return recording.run();
  // Must precede the commands below that ask StopSignal whether to end, such as the stop callback
  // of AdminCommands::watch.
  StopSignal::install();
  if (name == "record") return record.run(settings);
  if (name == "replay") return replay.run(settings);
  if (name == "top") return TopCommand(settings).run();
  if (name == "sessions" || name == "watch" || name == "unsubscribe") {
    // Created only in this branch, so other subcommands do not set up an admin client.
    AdminCommands admin(settings);
    if (name == "sessions") return admin.sessions();
    if (name == "watch") return admin.watch();
    return admin.unsubscribe();
  }
  // Both objects read the same standard input, and streams also receives commands, which therefore
  // has to be declared first and outlive it.
  CliCommands commands(settings, std::cin);
  StreamCommands streams(settings, std::cin, commands);
  if (name == "join") return commands.join();
  if (name == "publish") {
    return settings.stream ? streams.publish() : commands.publish();
  }
  if (name == "subscribe") {
    // Polling is handled by CliCommands, pushed delivery by SubscribeCommand, which is given the
    // commands object too.
    if (settings.poll) return commands.subscribe();
    return SubscribeCommand(settings, commands).run();
  }
  if (name == "info") return commands.info();
  if (name == "ack") return commands.ack();
  // Only "iframe" is left here. A new subcommand needs a branch above, otherwise it would run this
  // request.
  return commands.iframe();
}

}  // namespace kavo
