#ifndef KAVO_TESTS_SUPPORT_TEST_PROCESS_H_
#define KAVO_TESTS_SUPPORT_TEST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavo::test {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;
  // Writes `content` to file(name), creating parent directories.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A loopback port that was free a moment ago (bound to port 0, then closed).
int freeLoopbackPort();

// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& path);

// Splits text into lines without their newlines.
std::vector<std::string> splitLines(const std::string& text);

struct ProcessOptions {
  std::string program;  // defaults to the kavomesh-server binary
  std::vector<std::string> args;
  std::string cwd;  // working directory; empty keeps the test's
  // Environment changes over the test's environment: a value sets the
  // variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Limits of open descriptors for the child (RLIMIT_NOFILE); unset keeps
  // the test's own.
  struct DescriptorLimit {
    uint64_t soft = 0;
    uint64_t hard = 0;
  };
  std::optional<DescriptorLimit> descriptor_limit;
};

// A child process whose standard output and error go to files.
// Killed (SIGKILL) by the destructor if it is still running.
class TestProcess {
 public:
  explicit TestProcess(ProcessOptions options);
  ~TestProcess();
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Polls until standard output contains `text`; false on timeout or when
  // the process ended without printing it.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout);
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout);

  // Waits for the process to end; returns its exit status, or -1 on
  // timeout (the process is then killed), or 128+signal when signalled.
  int waitExit(std::chrono::milliseconds timeout);
  // Sends SIGTERM and waits for the end.
  int terminate();

 private:
  bool waitFor(const std::string& file, const std::string& text,
               std::chrono::milliseconds timeout);
  bool reap(bool block);

  TempDir io_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct ProcessResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs a process to completion (killed after `timeout`).
ProcessResult runProcess(
    ProcessOptions options,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kavo::test

#endif  // KAVO_TESTS_SUPPORT_TEST_PROCESS_H_
