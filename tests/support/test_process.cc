/*
 * Runs child programs for tests with fork and execve, sending their output to two files in a
 * temporary directory, so that a test can read it while the child runs or after it ends. The
 * TestProcess constructor starts the child; the waiting methods then look at the files and the
 * process every 10 ms. reap() alone collects the exit status and stores it in status_, and once
 * that is set the pid is signalled no more, because the system may give it to another process.
 * runProcess() chains these steps for a child that should simply finish.
 */
#include "support/test_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kavo::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp() replaces the six X characters in place, so it needs a writable buffer; afterwards
  // `pattern` holds the name of the real directory.
  std::string pattern =
      (fs::temp_directory_path() / "kavo-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal through `ignored` instead of throwing, and an
  // exception leaving a destructor would end the test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

std::string TempDir::write(const std::string& name,
                           const std::string& content) const {
  const std::string target = file(name);
  // `name` may contain slashes: for "a/b.txt" the directory "a" must exist first, because ofstream
  // creates no directories.
  fs::create_directories(fs::path(target).parent_path());
  std::ofstream(target, std::ios::binary) << content;
  return target;
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  // getsockname() writes the port the kernel chose back into addr, in network byte order, hence
  // the ntohs() below. A failed socket() leaves fd at -1, which makes bind() fail and so ends in
  // the same exception.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("could not find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // A final newline starts no further line: "a\nb\n" gives "a" and "b", while "a\n\nb" keeps the
  // empty line in the middle. Empty text gives no lines.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

std::vector<std::string> buildEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string item(*entry);
    // Split at the first '=' only, so that a value may contain more of them: "A=b=c" is the name
    // "A" with the value "b=c".
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    merged[item.substr(0, eq)] = item.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// The result points into the strings of `items`, which must therefore outlive it and stay
// unchanged. The closing null is how execve() finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> result;
  for (auto& item : items) result.push_back(item.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

TestProcess::TestProcess(ProcessOptions options) {
  if (options.program.empty()) options.program = KAVO_SERVER_BINARY;
  std::vector<std::string> argv_items{options.program};
  argv_items.insert(argv_items.end(), options.args.begin(), options.args.end());
  // Everything that allocates memory is prepared before fork(). The child of a threaded program
  // may hang on a heap lock that another thread held at that moment, so it makes only system calls
  // until execve().
  std::vector<std::string> env_items = buildEnvironment(options.env);
  std::vector<char*> argv = pointers(argv_items);
  std::vector<char*> envp = pointers(env_items);
  const std::string out_path = io_dir_.file("stdout");
  const std::string err_path = io_dir_.file("stderr");
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in_fd = ::open("/dev/null", O_RDONLY);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The directory changes before execve(), so a relative program path is looked up from the new
    // one. Setup failures show up as exit statuses 126 (directory), 125 (limit) and 127 (program
    // not started). _exit() skips destructors, which would otherwise remove the parent's io_dir_.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.descriptor_limit) {
      const rlimit limit{options.descriptor_limit->soft,
                         options.descriptor_limit->hard};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(in_fd);
  // Checked only after the parent's descriptors are closed, so that a failed fork leaves none of
  // them open.
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

TestProcess::~TestProcess() {
  // The pid_ test matters because kill(-1) would signal every process the user may signal. The
  // blocking reap() leaves no zombie behind and makes sure the child is gone before io_dir_ is
  // removed.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

std::string TestProcess::out() const {
  return readFile(io_dir_.file("stdout"));
}
std::string TestProcess::err() const {
  return readFile(io_dir_.file("stderr"));
}

bool TestProcess::reap(bool block) {
  // waitpid() yields a child's status only once, so later calls answer from status_. An exit with
  // 3 is stored as 3, a death by SIGKILL (9) as 137.
  if (status_) return true;
  int raw = 0;
  pid_t done = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  if (done != pid_) return false;
  if (WIFEXITED(raw)) {
    status_ = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status_ = 128 + WTERMSIG(raw);
  } else {
    status_ = -1;
  }
  return true;
}

bool TestProcess::waitFor(const std::string& file, const std::string& text,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (readFile(io_dir_.file(file)).find(text) != std::string::npos)
      return true;
    if (reap(false)) {
      // The child may have printed the text between the read above and its end, so the file is
      // read once more before giving up.
      return readFile(io_dir_.file(file)).find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool TestProcess::waitForOut(const std::string& text,
                             std::chrono::milliseconds timeout) {
  return waitFor("stdout", text, timeout);
}

bool TestProcess::waitForErr(const std::string& text,
                             std::chrono::milliseconds timeout) {
  return waitFor("stderr", text, timeout);
}

int TestProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // After a timeout this call returns -1, but status_ then holds how the child really ended,
  // normally 137, and a later call returns that.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      reap(true);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *status_;
}

int TestProcess::terminate() {
  // A child already reaped gets no signal, and its stored status is returned at once.
  if (!status_) ::kill(pid_, SIGTERM);
  return waitExit(std::chrono::seconds(30));
}

ProcessResult runProcess(ProcessOptions options,
                         std::chrono::milliseconds timeout) {
  TestProcess process(std::move(options));
  ProcessResult result;
  result.exit_status = process.waitExit(timeout);
  // The output is read after the child has ended, so it is complete, and before `process` goes out
  // of scope, which deletes the files.
  result.out = process.out();
  result.err = process.err();
  return result;
}

}  // namespace kavo::test
