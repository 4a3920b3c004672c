#ifndef KAVO_TOOLS_BENCH_BASELINE_HOST_H_
#define KAVO_TOOLS_BENCH_BASELINE_HOST_H_

#include <sys/types.h>

#include <string>

#include "bench/baseline_server.h"

namespace kavo {

// Hosts the minimal baseline server for a comparison run, by default in a
// child process: this same executable started with "--serve-baseline 0".
// A separate process puts the baseline under the same conditions as the
// server it is compared with (its own address space, loopback between
// processes); served from inside the bench's own process it answers
// measurably faster, which flatters the baseline. Owns the child or the
// in-process server: `stop` and the destructor end the child with SIGTERM
// and reap it; the child also ends if the bench dies. Not thread-safe.
class BaselineHost {
 public:
  BaselineHost() = default;
  ~BaselineHost();
  BaselineHost(const BaselineHost&) = delete;
  BaselineHost& operator=(const BaselineHost&) = delete;

  // Starts the baseline and waits until it listens. False with `error` set
  // when it did not start.
  bool start(bool in_process, std::string* error);
  void stop();

  // "127.0.0.1:port" once started.
  const std::string& target() const { return target_; }
  // Which baseline this is, for the report.
  std::string title() const;
  // The child process serving the baseline; -1 when it is served in
  // process (its CPU cannot then be told apart from the bench's).
  pid_t pid() const { return pid_; }

 private:
  bool startChild(std::string* error);

  bool in_process_ = false;
  BaselineServer server_;  // the in-process baseline
  pid_t pid_ = -1;         // the child process
  std::string target_;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_BENCH_BASELINE_HOST_H_
