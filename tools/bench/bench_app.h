#ifndef KAVO_TOOLS_BENCH_BENCH_APP_H_
#define KAVO_TOOLS_BENCH_BENCH_APP_H_

namespace kavo {

// kavomesh-bench's command line: parses the load, runs it with LoadRunner
// (or the poll-cost probe) against the server and, with --baseline, against
// the minimal baseline server hosted by BaselineHost (a child process unless
// asked otherwise), and prints the figures as text or one JSON line. Exit
// status 0 when the runs completed, 1 when one could not start.
class BenchApp {
 public:
  int run(int argc, char** argv);
};

}  // namespace kavo

#endif  // KAVO_TOOLS_BENCH_BENCH_APP_H_
