/*
 * Turns load results, round summaries and poll costs into console text and JSON. The helpers in
 * the unnamed namespaces each build one fragment, and the BenchReport methods join these into a
 * whole report. Ratios come from RoundSummary in both forms, so text and JSON divide alike.
 * Measured values are rounded to three decimals in JSON, while the text follows its printf
 * patterns.
 */
#include "bench/bench_report.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace kavo {
namespace {

using nlohmann::json;

// Serves patterns with one to three values, since snprintf ignores surplus arguments. Each
// conversion in the pattern must be one for a double, such as %.1f, and there may be at most
// three. Output beyond 159 characters is cut off.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char buffer[160];
  std::snprintf(buffer, sizeof(buffer), pattern, a, b, c);
  return buffer;
}

// Only appends an s: 1 gives "1 channel", 0 and 2 give "0 channels" and "2 channels". A noun with
// an irregular plural does not fit.
std::string plural(long count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Keeps three decimals: 12.34567 is scaled to 12345.67, rounded to 12346 and divided back to
// 12.346. A value below 0.0005 therefore shows as 0 in the JSON.
double rounded(double value) { return std::round(value * 1000.0) / 1000.0; }

// Counts go in as they are and only the measured rates, times and latencies are rounded. A braced
// list of pairs that each start with a string becomes a JSON object, which is how latency_us gets
// its nested fields.
json resultJson(const LoadResult& r) {
  return json{{"target", r.target},
              {"publish_calls_per_s", rounded(r.publish_calls_per_s)},
              {"delivered_per_s", rounded(r.delivered_per_s)},
              {"latency_us",
               {{"p50", rounded(r.latency_p50_us)},
                {"p99", rounded(r.latency_p99_us)},
                {"max", rounded(r.latency_max_us)},
                {"samples", r.latency_samples}}},
              {"publish_calls", r.publish_calls},
              {"published", r.published},
              {"publish_errors", r.publish_errors},
              {"poll_calls", r.poll_calls},
              {"poll_errors", r.poll_errors},
              {"stream_messages", r.stream_messages},
              {"server_cpu_seconds", rounded(r.server_cpu_seconds)},
              {"server_cpu_us_per_frame", rounded(r.server_cpu_us_per_frame)},
              {"expected", r.expected},
              {"delivered", r.delivered},
              {"lost", r.lost},
              {"duplicated", r.duplicated},
              {"foreign", r.foreign},
              {"pauses_advised", r.pauses_advised},
              {"pause_cycles", r.pause_cycles},
              {"publish_seconds", rounded(r.publish_seconds)},
              {"delivery_seconds", rounded(r.delivery_seconds)},
              {"first_error", r.first_error}};
}

// The CPU ratio is written even when it is 0, whereas ratioText leaves it out.
json ratiosJson(const RoundSummary::Ratios& r) {
  return json{{"publish_calls_per_s", rounded(r.publish_calls_per_s)},
              {"delivered_per_s", rounded(r.delivered_per_s)},
              {"latency_p50", rounded(r.latency_p50)},
              {"latency_p99", rounded(r.latency_p99)},
              {"server_cpu_per_frame", rounded(r.server_cpu_per_frame)}};
}

// The number of rounds is a separate parameter because it comes from the summary, not from the
// spec. Dividing the duration by 1000.0 keeps fractions: a count of 2500 is written as 2.5.
json loadJson(const LoadSpec& spec, int rounds) {
  return json{
      {"publishers", spec.publishers},
      {"subscribers", spec.subscribers},
      {"channels", spec.channels},
      {"rate_hz", spec.rate_hz},
      {"duration_s", spec.duration.count() / 1000.0},
      {"delivery", spec.delivery == DeliveryPath::kStream ? "stream" : "poll"},
      {"publish", spec.publish == PublishPath::kStream ? "stream" : "unary"},
      {"publish_window", spec.publish_window},
      {"poll_interval_us", spec.poll_interval.count()},
      {"max_count", spec.max_count},
      {"units_per_frame", spec.units_per_frame},
      {"session_id", spec.session_id},
      {"rounds", rounds}};
}

// The short form for one round of several; the full figures appear only once per target, through
// resultJson.
json ratesJson(const LoadResult& r) {
  return json{{"publish_calls_per_s", rounded(r.publish_calls_per_s)},
              {"delivered_per_s", rounded(r.delivered_per_s)},
              {"latency_p99_us", rounded(r.latency_p99_us)}};
}

json pollCostsJson(const std::vector<PollCost>& costs) {
  // Starts as an explicit array, so that an empty list of costs is written as [] and not as null.
  json list = json::array();
  for (const PollCost& cost : costs) {
    list.push_back({{"backlog", cost.backlog},
                    {"mean_us", rounded(cost.mean_us)},
                    {"p50_us", rounded(cost.p50_us)},
                    {"p99_us", rounded(cost.p99_us)}});
  }
  return list;
}

// The largest backlog's mean cost over the smallest's.
double growth(const std::vector<PollCost>& costs) {
  // Takes the first and last entries, so the costs must be ordered from the smallest backlog to
  // the largest. Means of 20 us and 50 us give 2.5; with fewer than two entries there is nothing
  // to compare and the result is 0.
  if (costs.size() < 2) return 0;
  return RoundSummary::ratio(costs.back().mean_us, costs.front().mean_us);
}

}  // namespace

// Gives one line such as "2 publishers, 1 subscriber, 1 channel, 30 Hz per publisher, 5.0 s, polls
// every 500 us, session 7". Unary publishing is not mentioned; only publish streams are.
std::string BenchReport::describe(const LoadSpec& spec) {
  std::string text = plural(spec.publishers, "publisher") + ", " +
                     plural(spec.subscribers, "subscriber") + ", " +
                     plural(spec.channels, "channel") + ", ";
  // A rate of 0 or less stands for publishing without a pace.
  text += spec.rate_hz > 0 ? format("%.0f Hz per publisher", spec.rate_hz)
                           : std::string("as fast as possible");
  text += format(", %.1f s", spec.duration.count() / 1000.0);
  if (spec.publish == PublishPath::kStream) {
    text += ", publish streams";
    if (spec.publish_window > 0) {
      text += " (window " + std::to_string(spec.publish_window) + ")";
    }
  }
  if (spec.delivery == DeliveryPath::kStream) {
    text += ", pushed to streams";
  } else {
    // The poll interval matters only for polling, so a spec that uses streams does not show it.
    text += spec.poll_interval.count() > 0
                ? ", polls every " +
                      std::to_string(spec.poll_interval.count()) + " us"
                : std::string(", polls back to back");
  }
  return text + ", session " + std::to_string(spec.session_id);
}

// Builds a block of several lines without a final newline, which is left to the caller. The
// optional parts at the end therefore each begin with their own line break.
std::string BenchReport::text(const std::string& title, const LoadResult& r) {
  std::string out = title + " (" + r.target + ")\n";
  out += format("  publish calls/s     %10.1f", r.publish_calls_per_s) +
         "   (" + std::to_string(r.publish_calls) + " calls, " +
         std::to_string(r.publish_errors) + " failed)\n";
  out += format("  delivered frames/s  %10.1f", r.delivered_per_s) + "   (" +
         std::to_string(r.delivered) + " of " + std::to_string(r.expected) +
         " due)\n";
  out += format("  latency us          p50 %.1f  p99 %.1f  max %.1f\n",
                r.latency_p50_us, r.latency_p99_us, r.latency_max_us);
  out += "  lost " + std::to_string(r.lost) + "  duplicated " +
         std::to_string(r.duplicated) + "  pauses advised " +
         std::to_string(r.pauses_advised) + " (" +
         std::to_string(r.pause_cycles) + " cycles)";
  // Shown only when there are such frames, so the usual report stays short; the JSON always has
  // the field.
  if (r.foreign > 0) out += "  foreign " + std::to_string(r.foreign);
  // Without a CPU time above 0 the whole line is dropped, so that no cost of 0.00 us per frame is
  // shown.
  if (r.server_cpu_seconds > 0) {
    out += format("\n  server CPU          %.2f us per delivered frame",
                  r.server_cpu_us_per_frame) +
           format("   (%.3f s)", r.server_cpu_seconds);
  }
  if (!r.first_error.empty()) out += "\n  first error: " + r.first_error;
  return out;
}

std::string BenchReport::ratioText(const RoundSummary::Ratios& r,
                                   const std::string& label) {
  std::string text =
      "ratio " + label +
      format(": publish calls/s %.3f, delivered frames/s %.3f",
             r.publish_calls_per_s, r.delivered_per_s) +
      format(", latency p50 %.3f, p99 %.3f", r.latency_p50, r.latency_p99);
  // A ratio of 0 is left out instead of being printed as if it were a result.
  if (r.server_cpu_per_frame > 0) {
    text += format(", server CPU per frame %.3f", r.server_cpu_per_frame);
  }
  return text;
}

std::string BenchReport::roundLine(int round, const LoadResult& server,
                                   const LoadResult* baseline) {
  std::string line = "round " + std::to_string(round) +
                     format(": server %.0f calls/s %.0f frames/s p99 %.0f us",
                            server.publish_calls_per_s, server.delivered_per_s,
                            server.latency_p99_us);
  // Without a baseline the line ends after the server's figures. Otherwise the baseline and the
  // ratios follow in the same order: calls, frames, p99.
  if (baseline == nullptr) return line;
  const RoundSummary::Ratios r = RoundSummary::ratiosOf(server, *baseline);
  return line +
         format(" | baseline %.0f calls/s %.0f frames/s p99 %.0f us",
                baseline->publish_calls_per_s, baseline->delivered_per_s,
                baseline->latency_p99_us) +
         format(" | ratio %.3f %.3f %.3f", r.publish_calls_per_s,
                r.delivered_per_s, r.latency_p99);
}

// The rates cover only the time between the two snapshots: 1000 calls at 2.0 s and 1500 at 2.5 s
// give 500 / 0.5, or 1000.0 calls/s. The advised pauses are the running total instead.
std::string BenchReport::progressLine(const LoadProgress& now,
                                      const LoadProgress& previous) {
  const double span = now.elapsed_seconds - previous.elapsed_seconds;
  const double calls_rate = RoundSummary::ratio(
      static_cast<double>(now.publish_calls - previous.publish_calls), span);
  const double delivered_rate = RoundSummary::ratio(
      static_cast<double>(now.delivered - previous.delivered), span);
  return format("[%5.1f s] publish calls/s %9.1f  delivered/s %9.1f",
                now.elapsed_seconds, calls_rate, delivered_rate) +
         "  pauses advised " + std::to_string(now.pauses_advised);
}

namespace {

// A summary as `BenchReport::json` has it, without the load.
json summaryJson(const RoundSummary& summary) {
  json out{{"server", resultJson(summary.server())}};
  if (summary.hasBaseline()) {
    out["baseline"] = resultJson(summary.baseline());
    out["ratio"] = ratiosJson(summary.ratios());
  }
  // A single round gets no list, so readers of the JSON must treat this key as optional. It is an
  // array here, while the field of the same name inside the load is a count.
  if (summary.rounds() > 1) {
    json rounds = json::array();
    for (int i = 0; i < summary.rounds(); ++i) {
      // Runs are paired by index, so both lists need an entry for each round, and entry i of each
      // must belong to the same round.
      const LoadResult& server = summary.serverRuns()[i];
      json round{{"server", ratesJson(server)}};
      if (summary.hasBaseline()) {
        const LoadResult& baseline = summary.baselineRuns()[i];
        round["baseline"] = ratesJson(baseline);
        // Computed from this round's own pair of runs, while the ratio at the top level is the
        // summary's.
        round["ratio"] = ratiosJson(RoundSummary::ratiosOf(server, baseline));
      }
      rounds.push_back(round);
    }
    out["rounds"] = rounds;
  }
  return out;
}

}  // namespace

std::string BenchReport::json(const LoadSpec& spec,
                              const RoundSummary& summary) {
  // Inside this method the plain name json means the method itself and hides the alias, so the
  // type has to be written in full.
  nlohmann::json out = summaryJson(summary);
  out["load"] = loadJson(spec, summary.rounds());
  return out.dump();
}

// Gives each delivery path its own complete summary with its load, and puts the comparison of the
// two beside them. The two summaries named stream_vs_poll contribute only their ratios, and a null
// baseline one leaves its key out.
std::string BenchReport::compareJson(
    const LoadSpec& poll_spec, const RoundSummary& poll,
    const LoadSpec& stream_spec, const RoundSummary& stream,
    const RoundSummary& server_stream_vs_poll,
    const RoundSummary* baseline_stream_vs_poll) {
  nlohmann::json poll_json = summaryJson(poll);
  poll_json["load"] = loadJson(poll_spec, poll.rounds());
  nlohmann::json stream_json = summaryJson(stream);
  stream_json["load"] = loadJson(stream_spec, stream.rounds());
  nlohmann::json ratios{{"server", ratiosJson(server_stream_vs_poll.ratios())}};
  if (baseline_stream_vs_poll != nullptr) {
    ratios["baseline"] = ratiosJson(baseline_stream_vs_poll->ratios());
  }
  return nlohmann::json{
      {"poll", poll_json}, {"stream", stream_json}, {"stream_vs_poll", ratios}}
      .dump();
}

std::string BenchReport::pollCostText(const std::string& title,
                                      const std::vector<PollCost>& costs) {
  std::string out = title;
  for (const PollCost& cost : costs) {
    out += "\n  backlog " + std::to_string(cost.backlog) +
           format(": mean %.1f us  p50 %.1f us  p99 %.1f us", cost.mean_us,
                  cost.p50_us, cost.p99_us);
  }
  // The growth line needs two backlogs to compare. The JSON form writes a growth of 0 in that
  // case.
  if (costs.size() >= 2) {
    out +=
        "\n  largest/smallest backlog, mean: " + format("%.3f", growth(costs));
  }
  return out;
}

std::string BenchReport::pollCostJson(const PollCostSpec& spec,
                                      const std::vector<PollCost>& server,
                                      const std::vector<PollCost>* baseline) {
  nlohmann::json out{{"poll_cost",
                      {{"iterations", spec.iterations},
                       {"server", pollCostsJson(server)},
                       {"server_growth", rounded(growth(server))}}}};
  // The baseline's costs and growth are added to the poll_cost object built above; with a null
  // baseline both keys are absent.
  if (baseline != nullptr) {
    out["poll_cost"]["baseline"] = pollCostsJson(*baseline);
    out["poll_cost"]["baseline_growth"] = rounded(growth(*baseline));
  }
  return out.dump();
}

}  // namespace kavo
