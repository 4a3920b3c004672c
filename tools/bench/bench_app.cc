/*
 * Parses the benchmark's command line and runs one of four modes: serving the baseline, measuring
 * poll cost, comparing polling with streaming, or the plain load. Options are written straight
 * into a LoadSpec, a PollCostSpec and a BenchOptions, from which the modes derive changed copies
 * for their runs. The load modes go through runRound, which calls runLoad for the server and, if
 * wanted, for a second target; results gather in RoundSummary objects, and BenchReport turns them
 * into text or JSON. Errors travel up as a string and end in fail, which gives exit status 1.
 */
#include "bench/bench_app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <map>
#include <sstream>
#include <utility>

#include "bench/baseline_host.h"
#include "bench/baseline_server.h"
#include "bench/bench_report.h"
#include "bench/load_runner.h"
#include "bench/poll_cost_probe.h"
#include "bench/process_cpu.h"
#include "bench/round_summary.h"
#include "common/clock.h"
#include "common/console.h"
#include "common/version.h"
#include "shared/security_options.h"

namespace kavo {
namespace {

// Command-line values that do not map one to one onto LoadSpec fields.
struct BenchOptions {
  double duration_seconds = 5;
  int64_t poll_interval_us = 200;
  double drain_seconds = 3;
  double warmup_seconds = 1;
  int rounds = 1;
  bool json = false;
  // Also set by BenchApp::run for --baseline-in-process and --direct, so it means that a second
  // run is wanted, not that a BaselineHost was started.
  bool baseline = false;
  bool baseline_in_process = false;
  bool poll_cost = false;
  int serve_port = -1;  // >= 0: only serve the baseline on this port
  bool compare_delivery = false;
  int server_pid = 0;  // > 0: the server process whose CPU is measured
  // Not empty: every round also runs against this address in place of the
  // baseline (one server of a fleet whose proxy --server names), so that
  // the proxy hop is measured in one run.
  std::string direct;
};

// The processes whose CPU a run measures; -1 or 0 for none.
struct Watched {
  pid_t server = 0;
  pid_t baseline = -1;
};

// Session ids of a --direct run lie this far above the proxied run's.
constexpr uint32_t kDirectSessionOffset = 1000000;

uint32_t defaultSessionId() {
  // The multiplier puts runs a second apart 7919 ids apart, and the process id separates runs
  // started in the same second. The result lies between 100000 and 2000099999, which leaves room
  // in 32 bits for kDirectSessionOffset. At second 100 with process id 10 it is 793210 + 100000 =
  // 893210.
  const int64_t seconds = wallClockSeconds();
  // A fresh id per run, so that earlier runs' sessions do not interfere.
  return static_cast<uint32_t>((seconds * 7919 + getpid() * 131) % 2000000000) +
         100000;
}

// Called by defineOptions. The transformers replace the typed word with its enum value, ignoring
// case, so Stream gives kStream and an unknown word is a parse error.
void defineDeliveryOptions(CLI::App* app, LoadSpec* spec,
                           BenchOptions* options) {
  const std::map<std::string, DeliveryPath> deliveries{
      {"poll", DeliveryPath::kPoll}, {"stream", DeliveryPath::kStream}};
  const std::map<std::string, PublishPath> publishes{
      {"unary", PublishPath::kUnary}, {"stream", PublishPath::kStream}};
  app->add_option("--delivery", spec->delivery,
                  "How subscribers take frames: poll (every "
                  "--poll-interval-us, the default) or stream (pushed by the "
                  "server)")
      ->transform(CLI::CheckedTransformer(deliveries, CLI::ignore_case));
  app->add_option("--publish", spec->publish,
                  "How publishers send frames: unary (one call each, the "
                  "default) or stream (one publish stream each)")
      ->transform(CLI::CheckedTransformer(publishes, CLI::ignore_case));
  app->add_option("--publish-window", spec->publish_window,
                  "With --publish stream: frames a publisher may have "
                  "unanswered at a time (default 0: no limit)");
  app->add_flag("--compare-delivery", options->compare_delivery,
                "Run the polling path (unary publish, polling subscribers) "
                "and the streamed path (streaming subscribers, --publish) "
                "side by side, alternating, and print their ratios");
  app->add_option("--server-pid", options->server_pid,
                  "Process id of the server under load, to report its CPU "
                  "time per delivered frame (read from /proc)")
      ->check(CLI::PositiveNumber);
}

// Binds the options to fields of spec, probe and options, which must outlive app->parse because
// the parser writes through these references. A field whose option is absent keeps its initial
// value, so changing one also calls for changing the help text that quotes it.
void defineOptions(CLI::App* app, LoadSpec* spec, PollCostSpec* probe,
                   BenchOptions* options) {
  app->add_option("-S,--server,--target", spec->target,
                  "Server (or proxy) address host:port (default "
                  "127.0.0.1:50351), or ws://host:port / wss://host:port "
                  "for WebSocket")
      ->envname("KAVO_SERVER");
  addSecurityOptions(app, &spec->security);
  app->add_option("-p,--publishers", spec->publishers, "Publishers (default 1)")
      ->check(CLI::PositiveNumber);
  app->add_option("-s,--subscribers", spec->subscribers,
                  "Subscribers (default 1)")
      ->check(CLI::NonNegativeNumber);
  app->add_option("-c,--channels", spec->channels,
                  "Channels; publisher i uses channel i mod channels + 1, "
                  "subscribers read all (default 1)")
      ->check(CLI::PositiveNumber);
  app->add_option("-r,--rate", spec->rate_hz,
                  "Frames per second per publisher (default 0: as fast as "
                  "possible)")
      ->check(CLI::NonNegativeNumber);
  app->add_option("-d,--duration", options->duration_seconds,
                  "Seconds of publishing (default 5)")
      ->check(CLI::PositiveNumber);
  app->add_option("--poll-interval-us", options->poll_interval_us,
                  "Microseconds between a subscriber's polls (default 200; "
                  "0: back to back)")
      ->check(CLI::NonNegativeNumber);
  app->add_option("--max-count", spec->max_count,
                  "Frames per poll or pushed message (0: all)");
  defineDeliveryOptions(app, spec, options);
  app->add_option("--units", spec->units_per_frame,
                  "Position units per frame (default 1)")
      ->check(CLI::NonNegativeNumber);
  app->add_flag("--ack", spec->ack, "Subscribers acknowledge every poll");
  app->add_flag("--honor-pauses", spec->honor_pauses,
                "With --rate, publishers skip the cycles the server advises");
  app->add_option("--warmup", options->warmup_seconds,
                  "Seconds of the same load, in a session of its own and not "
                  "measured, before the first run against each target "
                  "(default 1)")
      ->check(CLI::NonNegativeNumber);
  app->add_option("--rounds", options->rounds,
                  "Rounds of the load against the server and the baseline, "
                  "alternating which runs first; figures and ratios are the "
                  "medians (default 1)")
      ->check(CLI::PositiveNumber);
  app->add_option("--drain", options->drain_seconds,
                  "Seconds subscribers keep polling after publishing stops "
                  "(default 3)");
  app->add_option("--session", spec->session_id,
                  "Session id (default: a fresh one per run)");
  app->add_option("--sessions", spec->sessions,
                  "Sessions under the same load at once, each with its own "
                  "publishers and subscribers (default 1)")
      ->check(CLI::PositiveNumber);
  app->add_flag("--json", options->json, "Print one line of JSON");
  app->add_flag("--baseline", options->baseline,
                "Also run the load against a minimal server of the bench's "
                "own (trivial handlers, a plain queue) in a child process and "
                "print the ratio");
  app->add_flag("--baseline-in-process", options->baseline_in_process,
                "Like --baseline, but serve the baseline from the bench's own "
                "process (answers faster than a separate server process)");
  app->add_option("--direct", options->direct,
                  "Also run each round against this server address directly, "
                  "in sessions of its own, and print the ratio: with a proxy "
                  "as --target, the cost of the proxy hop (load mode only)");
  app->add_flag("--poll-cost", options->poll_cost,
                "Measure a poll's cost at several backlogs left by a slower "
                "subscriber instead of running the load");
  // BaselineHost::startChild runs this executable with this option and 0, so renaming it here
  // breaks the child process baseline.
  app->add_option("--serve-baseline", options->serve_port,
                  "Only serve the minimal baseline server on 127.0.0.1 at this "
                  "port (0: any), until interrupted");
  app->add_option("--backlogs", probe->backlogs,
                  "With --poll-cost: backlogs to compare (default 10,9000)")
      ->delimiter(',');
  app->add_option("--iterations", probe->iterations,
                  "With --poll-cost: polls measured per backlog (default 2000)")
      ->check(CLI::PositiveNumber);
}

// Runs the load once unmeasured for `warmup`, so that the measured run does
// not pay for what a process does once (threads, connections, memory the
// allocator has yet to map); a first run is otherwise visibly slower.
bool warmUp(const LoadSpec& spec, std::chrono::milliseconds warmup,
            std::string* error) {
  // Rounds after the first pass zero, as does --warmup 0, and go straight to the measured run.
  if (warmup.count() <= 0) return true;
  LoadSpec warm = spec;
  // Measured runs of one path use ids two apart, which leaves the id in between for the warm-up.
  // With one session per run and base id 500, round 1 warms up in 501 and measures in 500, and
  // round 2 measures in 502.
  warm.session_id = spec.session_id + 1;
  warm.name_prefix = spec.name_prefix + "-warmup";
  warm.duration = warmup;
  warm.drain_timeout = std::chrono::milliseconds(500);
  LoadResult ignored;
  return LoadRunner(warm).run(&ignored, error);
}

// Reads the CPU time of `pid`; false (and nothing to report) for no pid.
bool cpuOf(pid_t pid, double* seconds, std::string* error) {
  // For no pid, error is left untouched, so a caller must check the pid itself to tell this from a
  // failed read.
  return pid > 0 && ProcessCpu::read(pid, seconds, error);
}

// Runs the load (after the warm-up) and, when `watched` names the server
// process, the server's CPU time over the measured run.
bool runLoad(const LoadSpec& spec, std::chrono::milliseconds warmup,
             bool progress, pid_t watched, LoadResult* result,
             std::string* error) {
  // Warming up comes before the first CPU reading, so its cost stays out of the reported figures.
  if (!warmUp(spec, warmup, error)) return false;
  LoadRunner runner(spec);
  if (progress) {
    // The lambda's call operator is const, so the last progress lives behind a shared pointer,
    // where it can be replaced once a line has been built from the pair.
    auto previous = std::make_shared<LoadProgress>();
    runner.setProgressCallback([previous](const LoadProgress& now) {
      Console::out(BenchReport::progressLine(now, *previous));
      *previous = now;
    });
  }
  double cpu_before = 0;
  const bool watching = cpuOf(watched, &cpu_before, error);
  // A watched process that cannot be read fails the run before the measured load starts; with no
  // pid to watch, the run goes on without CPU figures.
  if (watched > 0 && !watching) return false;
  if (!runner.run(result, error)) return false;
  double cpu_after = 0;
  // If this second reading fails, the load result still counts and the run succeeds without CPU
  // figures.
  if (watching && cpuOf(watched, &cpu_after, error)) {
    result->server_cpu_seconds = cpu_after - cpu_before;
    // Guards the division when nothing was delivered. Two CPU seconds over 1000000 delivered
    // frames give 2 microseconds per frame.
    if (result->delivered > 0) {
      result->server_cpu_us_per_frame =
          result->server_cpu_seconds * 1e6 / result->delivered;
    }
  }
  return true;
}

int fail(const std::string& error) {
  Console::err("kavomesh-bench: error: " + error);
  return 1;
}

// One round: a run against the server and, with a baseline, one against
// the baseline, in fresh sessions. Even rounds run the baseline first, so
// that whatever favours the first or the second run of a pair cancels out
// over the rounds. Only the first round warms up.
bool runRound(int round, const LoadSpec& spec, const BenchOptions& options,
              const BaselineHost& host, bool progress, LoadResult* server,
              LoadResult* baseline, std::string* error) {
  // The host's pid is -1 for an in-process baseline or a host that was not started, so such runs
  // carry no CPU figure.
  const Watched watched{static_cast<pid_t>(options.server_pid), host.pid()};
  LoadSpec server_spec = spec;
  server_spec.session_id = spec.session_id + 2 * (round - 1);
  LoadSpec baseline_spec = server_spec;
  baseline_spec.target = host.target();
  baseline_spec.security = {};  // the baseline serves plain TCP
  if (!options.direct.empty()) {
    // The direct server may also be the one behind the proxy that holds
    // server_spec's session: keep away from its ids and names.
    baseline_spec.target = options.direct;
    // With base id 500, round 2 uses 502 for the server and 1000502 for the direct run.
    baseline_spec.session_id = server_spec.session_id + kDirectSessionOffset;
    baseline_spec.name_prefix = spec.name_prefix + "-direct";
  }
  // After round 1 runLoad receives zero, which makes warmUp return at once. In compare mode round
  // 1 comes once per path, so both paths are warmed up.
  const auto warmup = std::chrono::milliseconds(
      round == 1 ? static_cast<int64_t>(options.warmup_seconds * 1000) : 0);
  const bool baseline_first = options.baseline && round % 2 == 0;
  if (baseline_first && !runLoad(baseline_spec, warmup, progress,
                                 watched.baseline, baseline, error)) {
    return false;
  }
  if (!runLoad(server_spec, warmup, progress, watched.server, server, error)) {
    return false;
  }
  // True at this point if no baseline was asked for or if it already ran before the server;
  // otherwise the short-circuit falls through to the baseline run, whose success decides the
  // result.
  return !options.baseline || baseline_first ||
         runLoad(baseline_spec, warmup, progress, watched.baseline, baseline,
                 error);
}

// Runs the rounds one by one and prints the summary after the last. A failed round ends the mode
// through fail, so rounds already measured are then not summarised.
int runLoadMode(const LoadSpec& spec, const BenchOptions& options) {
  // Progress lines go out only to a terminal and not with --json, so that piped output and the
  // JSON line stay free of them.
  const bool progress = !options.json && isatty(STDOUT_FILENO);
  if (!options.json) {
    Console::out("kavomesh-bench: " + BenchReport::describe(spec));
  }
  std::string error;
  // Lives until the function returns, so its destructor ends a child on the error paths too, and
  // title can still be asked for the report.
  BaselineHost host;
  // With --direct the second run goes to options.direct, so no baseline is started.
  if (options.baseline && options.direct.empty() &&
      !host.start(options.baseline_in_process, &error)) {
    return fail(error);
  }
  RoundSummary summary;
  for (int round = 1; round <= options.rounds; ++round) {
    LoadResult server;
    LoadResult baseline;
    if (!runRound(round, spec, options, host, progress, &server, &baseline,
                  &error)) {
      return fail(error);
    }
    // A null pointer tells the summary and the report that there was no second run; the untouched
    // default result must not be counted as one.
    const LoadResult* baseline_result = options.baseline ? &baseline : nullptr;
    summary.add(server, baseline_result);
    if (!options.json && options.rounds > 1) {
      Console::out(BenchReport::roundLine(round, server, baseline_result));
    }
  }
  if (options.json) {
    Console::out(BenchReport::json(spec, summary));
    return 0;
  }
  const std::string medians =
      options.rounds > 1
          ? ", medians of " + std::to_string(options.rounds) + " rounds"
          : "";
  Console::out(BenchReport::text("server" + medians, summary.server()));
  if (options.baseline && !options.direct.empty()) {
    Console::out(BenchReport::text("direct to " + options.direct + medians,
                                   summary.baseline()));
    Console::out(BenchReport::ratioText(summary.ratios(), "proxy/direct"));
  } else if (options.baseline) {
    Console::out(BenchReport::text(host.title() + medians, summary.baseline()));
    Console::out(BenchReport::ratioText(summary.ratios()));
  }
  return 0;
}

// The two paths of --compare-delivery: polling with unary publishes, and
// streams with the publishing path the command line chose. Each path keeps
// to session ids of its own.
std::pair<LoadSpec, LoadSpec> comparedPaths(const LoadSpec& spec,
                                            const BenchOptions& options) {
  LoadSpec poll = spec;
  poll.delivery = DeliveryPath::kPoll;
  // Forced to unary even with --publish stream, so that this side stays the plain polling path;
  // the other copy keeps spec.publish.
  poll.publish = PublishPath::kUnary;
  LoadSpec stream = spec;
  stream.delivery = DeliveryPath::kStream;
  // Skips the ids of the polling rounds and their warm-up. With one session per run, base id 500
  // and 3 rounds, polling measures in 500, 502 and 504 and warms up in 501, while streaming starts
  // at 508.
  stream.session_id = spec.session_id + 2 * options.rounds + 2;
  stream.name_prefix = spec.name_prefix + "-stream";
  return {poll, stream};
}

// Runs the polling and the streamed path round by round (even rounds
// streams first) and prints both summaries and the stream/poll ratios.
int runCompareMode(const LoadSpec& spec, const BenchOptions& options) {
  const auto [poll_spec, stream_spec] = comparedPaths(spec, options);
  const bool progress = !options.json && isatty(STDOUT_FILENO);
  if (!options.json) {
    Console::outLines(
        {"kavomesh-bench: polling path: " + BenchReport::describe(poll_spec),
         "kavomesh-bench: streamed path: " +
             BenchReport::describe(stream_spec)});
  }
  std::string error;
  BaselineHost host;
  if (options.baseline && !host.start(options.baseline_in_process, &error)) {
    return fail(error);
  }
  RoundSummary poll;
  RoundSummary stream;
  RoundSummary server_ratios;    // stream runs as "server", poll as "baseline"
  RoundSummary baseline_ratios;  // the same for the baseline's runs
  for (int round = 1; round <= options.rounds; ++round) {
    LoadResult results[2][2];  // [poll, stream][server, baseline]
    const LoadSpec* specs[2] = {&poll_spec, &stream_spec};
    for (int k = 0; k < 2; ++k) {
      // Round 1 runs polling, then streaming; round 2 the reverse. As runRound also swaps its pair
      // in even rounds, round 2 with a baseline goes stream baseline, stream server, poll
      // baseline, poll server.
      const int path = round % 2 == 0 ? 1 - k : k;
      if (!runRound(round, *specs[path], options, host, progress,
                    &results[path][0], &results[path][1], &error)) {
        return fail(error);
      }
    }
    const LoadResult* poll_baseline =
        options.baseline ? &results[0][1] : nullptr;
    const LoadResult* stream_baseline =
        options.baseline ? &results[1][1] : nullptr;
    poll.add(results[0][0], poll_baseline);
    stream.add(results[1][0], stream_baseline);
    // The roles are borrowed: passing streaming as server and polling as baseline makes the ratios
    // come out as stream over poll.
    server_ratios.add(results[1][0], &results[0][0]);
    if (options.baseline) baseline_ratios.add(results[1][1], &results[0][1]);
    if (!options.json && options.rounds > 1) {
      Console::outLines(
          {"poll   " +
               BenchReport::roundLine(round, results[0][0], poll_baseline),
           "stream " +
               BenchReport::roundLine(round, results[1][0], stream_baseline)});
    }
  }
  if (options.json) {
    Console::out(BenchReport::compareJson(
        poll_spec, poll, stream_spec, stream, server_ratios,
        options.baseline ? &baseline_ratios : nullptr));
    return 0;
  }
  const std::string medians =
      options.rounds > 1
          ? ", medians of " + std::to_string(options.rounds) + " rounds"
          : "";
  for (const auto& [name, summary] :
       {std::pair<std::string, const RoundSummary*>{"polling", &poll},
        {"streamed", &stream}}) {
    Console::out(BenchReport::text("server, " + name + " path" + medians,
                                   summary->server()));
    if (options.baseline) {
      Console::out(BenchReport::text(
          host.title() + ", " + name + " path" + medians, summary->baseline()));
      Console::out(BenchReport::ratioText(summary->ratios(),
                                          "server/baseline, " + name));
    }
  }
  Console::out(
      BenchReport::ratioText(server_ratios.ratios(), "stream/poll, server"));
  if (options.baseline) {
    Console::out(BenchReport::ratioText(baseline_ratios.ratios(),
                                        "stream/poll, baseline"));
  }
  return 0;
}

// Takes probe_spec by value because its target and security are replaced for the baseline probe
// after the server has been measured.
int runPollCostMode(PollCostSpec probe_spec, const BenchOptions& options) {
  std::vector<PollCost> server;
  std::string error;
  if (!PollCostProbe(probe_spec).run(&server, &error)) return fail(error);
  std::vector<PollCost> baseline;
  if (options.baseline) {
    // Scoped to this block, so the baseline is stopped before the results are printed.
    BaselineHost host;
    if (!host.start(options.baseline_in_process, &error)) return fail(error);
    probe_spec.target = host.target();
    probe_spec.security = {};
    if (!PollCostProbe(probe_spec).run(&baseline, &error)) return fail(error);
  }
  const std::vector<PollCost>* baseline_costs =
      options.baseline ? &baseline : nullptr;
  if (options.json) {
    Console::out(BenchReport::pollCostJson(probe_spec, server, baseline_costs));
    return 0;
  }
  Console::out(BenchReport::pollCostText("poll cost, server", server));
  if (baseline_costs) {
    Console::out(BenchReport::pollCostText("poll cost, baseline", baseline));
  }
  return 0;
}

// Serves until SIGINT or SIGTERM arrives. The child started by BaselineHost runs this, and SIGTERM
// is how BaselineHost::stop ends it.
int serveBaseline(int port) {
  // Blocked before the server's threads start, so that they inherit the
  // mask and the signal reaches sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  BaselineServer server;
  std::string error;
  if (!server.start("127.0.0.1", port, &error)) return fail(error);
  // BaselineHost reads this line from the child's stdout and takes the address after the prefix,
  // so the wording must match kListeningPrefix and the line must come after a successful start.
  // With port 0 it is how the parent learns the real port.
  Console::out("baseline server listening on " + server.target());
  int received = 0;
  // Takes the blocked signal as a normal return, so that server.stop() runs in ordinary code and
  // not in a signal handler.
  sigwait(&signals, &received);
  server.stop();
  return 0;
}

}  // namespace

int BenchApp::run(int argc, char** argv) {
  LoadSpec spec;
  // Set before parsing, so that --session overwrites it when given.
  spec.session_id = defaultSessionId();
  PollCostSpec probe;
  BenchOptions options;
  CLI::App app{
      "kavomesh-bench: load and latency benchmark for a KavoMesh "
      "server"};
  app.set_version_flag("--version",
                       std::string("kavomesh-bench ") + kKavoMeshVersion);
  defineOptions(&app, &spec, &probe, &options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here as well, with status 0; app.exit writes to these streams so
    // that the text passes through Console.
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(e, out, err);
    Console::outText(out.str());
    Console::errText(err.str());
    return status;
  }
  options.baseline = options.baseline || options.baseline_in_process ||
                     !options.direct.empty();
  spec.duration = std::chrono::milliseconds(
      static_cast<int64_t>(options.duration_seconds * 1000));
  spec.poll_interval = std::chrono::microseconds(options.poll_interval_us);
  spec.drain_timeout = std::chrono::milliseconds(
      static_cast<int64_t>(options.drain_seconds * 1000));
  // The first mode that matches wins, so --serve-baseline overrides --poll-cost, which overrides
  // --compare-delivery.
  if (options.serve_port >= 0) return serveBaseline(options.serve_port);
  if (options.poll_cost) {
    // The target, security and session options were parsed into spec, so the probe gets them by
    // copy here.
    probe.target = spec.target;
    probe.security = spec.security;
    probe.first_session_id = spec.session_id;
    return runPollCostMode(probe, options);
  }
  if (options.compare_delivery) return runCompareMode(spec, options);
  return runLoadMode(spec, options);
}

}  // namespace kavo
