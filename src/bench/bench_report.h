#ifndef KAVO_BENCH_BENCH_REPORT_H_
#define KAVO_BENCH_BENCH_REPORT_H_

#include <string>
#include <vector>

#include "bench/load_runner.h"
#include "bench/poll_cost_probe.h"
#include "bench/round_summary.h"

namespace kavo {

// Formats what kavomesh-bench measured: a readable block of lines, or one
// line of JSON. Ratios are always this server's figure divided by the
// baseline's. Stateless.
class BenchReport {
 public:
  // One line describing the load.
  static std::string describe(const LoadSpec& spec);
  // The figures of one run, one per line, under `title`.
  static std::string text(const std::string& title, const LoadResult& result);
  // The ratios of `label` ("server/baseline", "stream/poll, server").
  static std::string ratioText(const RoundSummary::Ratios& ratios,
                               const std::string& label = "server/baseline");
  // One line with the main figures of one round.
  static std::string roundLine(int round, const LoadResult& server,
                               const LoadResult* baseline);
  // A progress line: totals so far and the rates since `previous`.
  static std::string progressLine(const LoadProgress& progress,
                                  const LoadProgress& previous);
  // One line of JSON: the load, the server's figures and, with a baseline,
  // the baseline's figures and the ratios; over several rounds the medians
  // (see RoundSummary) and each round's figures.
  static std::string json(const LoadSpec& spec, const RoundSummary& summary);
  // One line of JSON for a comparison of the two delivery paths: the load,
  // each path's summary as `json` has it, and the stream/poll ratios of the
  // server and, with a baseline, of the baseline.
  static std::string compareJson(const LoadSpec& poll_spec,
                                 const RoundSummary& poll,
                                 const LoadSpec& stream_spec,
                                 const RoundSummary& stream,
                                 const RoundSummary& server_stream_vs_poll,
                                 const RoundSummary* baseline_stream_vs_poll);

  static std::string pollCostText(const std::string& title,
                                  const std::vector<PollCost>& costs);
  static std::string pollCostJson(const PollCostSpec& spec,
                                  const std::vector<PollCost>& server,
                                  const std::vector<PollCost>* baseline);
};

}  // namespace kavo

#endif  // KAVO_BENCH_BENCH_REPORT_H_
