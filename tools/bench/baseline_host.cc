/*
 * Starts the baseline server inside this process or as a child running the same executable, and
 * ends it again. For a child, startChild learns the address from the line the child prints into a
 * pipe and keeps it in target_. A child that does not report in time goes through the same stop
 * that the destructor uses.
 */
#include "bench/baseline_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kavo {
namespace {

// serveBaseline prints this same text before the address; if the two differ, startChild rejects
// the child.
constexpr char kListeningPrefix[] = "baseline server listening on ";

// Reads one line from `fd`, waiting at most `timeout` in all.
bool readLine(int fd, std::chrono::milliseconds timeout, std::string* line) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char c = 0;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 ||
        ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

}  // namespace

BaselineHost::~BaselineHost() { stop(); }

bool BaselineHost::start(bool in_process, std::string* error) {
  in_process_ = in_process;
  if (!in_process) return startChild(error);
  if (!server_.start("127.0.0.1", 0, error)) return false;
  target_ = server_.target();
  return true;
}

std::string BaselineHost::title() const {
  return in_process_ ? "baseline, minimal server in the bench's process"
                     : "baseline, minimal server process";
}

bool BaselineHost::startChild(std::string* error) {
  char self[4096];
  // readlink adds no terminating zero, so one byte is held back for the one written at
  // self[length].
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  int pipe_fds[2];
  if (length <= 0 || ::pipe(pipe_fds) != 0) {
    *error = std::string("cannot start the baseline server: ") +
             std::strerror(errno);
    return false;
  }
  self[length] = '\0';
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // End with the bench, even if it dies without stopping us.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no signal would come; a changed
    // parent id reveals that.
    if (::getppid() != parent) _exit(1);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execl(self, self, "--serve-baseline", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(pipe_fds[1]);
  // With the parent's copy of the write end closed, a child that exits early ends the read at once
  // instead of using up the ten seconds.
  std::string line;
  const bool ready = pid_ > 0 &&
                     readLine(pipe_fds[0], std::chrono::seconds(10), &line) &&
                     line.rfind(kListeningPrefix, 0) == 0;
  ::close(pipe_fds[0]);
  if (!ready) {
    stop();
    *error = "the baseline server process did not start" +
             (line.empty() ? std::string() : ": " + line);
    return false;
  }
  target_ = line.substr(sizeof(kListeningPrefix) - 1);
  return true;
}

void BaselineHost::stop() {
  server_.stop();
  // kill with -1 or 0 would signal whole sets of processes, so this guard matters after a failed
  // fork too.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace kavo
