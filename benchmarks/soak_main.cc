// kavomesh-soak: runs SoakRunner against the real kavomesh-server, started
// here as a child process on a free loopback port, once with statistics off
// and once with them on, and prints frames lost and duplicated and the
// server's resident memory at the start, the middle and the end of each run.
//
//   kavomesh-soak [--frames 1000000] [--publishers 4] [--subscribers 4]
//                 [--channels 8] [--churn 2] [--payload 64]
//                 [--stats off|on|both] [--server PATH] [--joins N]
//
// --joins N first times N joins of fresh sessions (the cost of a join with
// statistics on against off); --frames 0 then skips the soak itself.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/soak_runner.h"
#include "common/version.h"
#include "kavomesh.grpc.pb.h"

namespace {

namespace fs = std::filesystem;

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Resident memory of `pid` in MiB, from /proc; 0 when it cannot be read.
double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmRSS:  20480 kB". Dropping the six-character label leaves the number
    // for stod, which skips the leading blanks and stops at the unit; the figure is in kB, so
    // 20480 / 1024 gives 20.0 MiB.
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

// Starts the server with its console output dropped (the data path prints
// lines per frame); it ends with the soak, or when the soak dies.
pid_t startServer(const std::string& binary, const std::string& config) {
  const pid_t pid = ::fork();
  // The parent-death signal is set in the child and survives the exec. _exit is reached only when
  // execl fails, and it leaves without running the exit handlers or flushing the stdio buffers
  // inherited from the parent. The parent still gets a valid pid in that case and learns of the
  // failure when waitListening gives up.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(binary.c_str(), binary.c_str(), "--config", config.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool waitListening(const std::string& target) {
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // Asks the channel to connect and blocks until it is ready, so a server that is still starting
  // has up to 30 seconds; false means the deadline passed first.
  return channel->WaitForConnected(std::chrono::system_clock::now() +
                                   std::chrono::seconds(30));
}

// Seconds taken by `count` joins, each creating a session of its own.
double timeJoins(const std::string& target, int count) {
  auto stub = kavo::KavoForwarder::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    kavo::JoinSessionRequest request;
    // A different id per iteration makes each join name another session: a count of 3 uses 50000,
    // 50001 and 50002.
    request.set_session_id(static_cast<uint32_t>(50000 + i));
    request.set_client_name("joiner");
    request.add_publish_channels()->set_channel_id(1);
    kavo::JoinSessionResponse response;
    // A ClientContext serves a single call, so it has to be created anew inside the loop.
    grpc::ClientContext context;
    stub->JoinSession(&context, request, &response);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       started)
      .count();
}

std::string fixed1(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// One complete run: write a config, start the server, time the joins if asked, soak, stop the
// server and report. Returns 0 when no frame was lost or duplicated, 2 when some were, and 1 when
// the server could not be reached. The options are taken by value because the target is filled in
// here for this run's port.
int soak(const std::string& binary, kavo::SoakRunner::Options options,
         bool stats, int joins) {
  // The process id keeps soaks running at the same time apart. Both runs of one process use the
  // same path, so the removal at the end of the first lets the second begin with an empty
  // statistics directory.
  const fs::path dir = fs::temp_directory_path() /
                       ("kavomesh-soak-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int port = freeLoopbackPort();
  const fs::path config = dir / "kavo_config.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server is started to read it.
  std::ofstream(config)
      << "{\"server\": {\"grpc_host\": \"127.0.0.1\", \"grpc_port\": " << port
      << "},\n \"stats\": {\"enable_stats\": " << (stats ? "true" : "false")
      << ", \"db_dir\": \"" << (dir / "stats").string()
      << "\", \"stats_interval_seconds\": 1, \"console_output\": false}}\n";
  const pid_t pid = startServer(binary, config.string());
  options.target = "127.0.0.1:" + std::to_string(port);
  if (!waitListening(options.target)) {
    std::cerr << "the server did not start: " << binary << "\n";
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }

  if (joins > 0) {
    const double seconds = timeJoins(options.target, joins);
    // 1000 joins in 0.25 s print as 250.0 ms in total and 250.0 us each.
    std::cout << "joins, statistics " << (stats ? "on" : "off") << ": " << joins
              << " in " << fixed1(seconds * 1000) << " ms, "
              << fixed1(seconds * 1e6 / joins) << " us each\n"
              << std::flush;
  }
  if (options.frames == 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Removed only after waitpid has returned, since the server keeps its statistics under this
    // directory while it runs.
    fs::remove_all(dir);
    return 0;
  }

  double rss[3] = {0, 0, 0};
  kavo::SoakRunner runner(options);
  const kavo::SoakRunner::Result result = runner.run([&](double fraction) {
    // Fraction 0 fills the first slot, anything between 0 and 1 the middle one, and 1 the last;
    // 0.5 goes to slot 1. The reading is taken inside the callback, while the server is still
    // alive, as its /proc entry cannot be read after it has been reaped.
    rss[fraction == 0 ? 0 : fraction < 1 ? 1 : 2] = residentMiB(pid);
  });
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);

  std::ostringstream report;
  // The floor of 1e-9 seconds under the rate keeps a run of zero length from dividing by zero.
  report << "soak, statistics " << (stats ? "on" : "off") << ": "
         << options.publishers << " publishers, " << options.subscribers
         << " subscribers, " << options.channels << " channels, "
         << options.churn_clients << " churn clients\n"
         << "  frames published " << result.published << ", delivered "
         << result.delivered << " of " << result.expected << ", lost "
         << result.lost << ", duplicated " << result.duplicated
         << ", failed calls " << result.failed_calls << "\n"
         << "  churn: " << result.churn_joins << " reconnections, "
         << result.churn_cancelled << " calls cancelled\n"
         << "  server RSS MiB: start " << fixed1(rss[0]) << ", middle "
         << fixed1(rss[1]) << ", end " << fixed1(rss[2]) << "\n"
         << "  " << fixed1(result.seconds) << " s, "
         << fixed1(result.published / std::max(result.seconds, 1e-9))
         << " frames/s published\n";
  std::cout << report.str() << std::flush;
  // Failed calls are printed but do not affect the status.
  return result.lost == 0 && result.duplicated == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Soak of kavomesh-server: lost and duplicated frames and "
      "resident memory over a long run with churning clients");
  app.set_version_flag("--version",
                       std::string("kavomesh-soak ") + kavo::kKavoMeshVersion);
  kavo::SoakRunner::Options options;
  // The path compiled in by the build is the default, and --server replaces it.
  std::string binary = KAVO_SERVER_BINARY;
  std::string stats = "both";
  app.add_option("--frames", options.frames, "frames to publish in all");
  app.add_option("--publishers", options.publishers, "publishing clients");
  app.add_option("--subscribers", options.subscribers,
                 "subscribers, each reading every channel");
  app.add_option("--channels", options.channels, "channels of the session");
  app.add_option("--churn", options.churn_clients,
                 "clients that reconnect and cancel calls");
  app.add_option("--payload", options.payload_bytes, "bytes per frame");
  app.add_option("--stats", stats, "statistics off, on or both")
      ->check(CLI::IsMember({"off", "on", "both"}));
  app.add_option("--server", binary, "the kavomesh-server binary");
  int joins = 0;
  app.add_option("--joins", joins, "time this many joins first");
  // Returns from main by itself on a bad option, --help or --version, so no server is started
  // then.
  CLI11_PARSE(app, argc, argv);

  // "both" passes both tests and runs with statistics off first. The results are combined as bits,
  // so a failure in the first run is kept when the second succeeds: 1 from one run and 2 from the
  // other exit as 3.
  int status = 0;
  if (stats != "on") status |= soak(binary, options, false, joins);
  if (stats != "off") status |= soak(binary, options, true, joins);
  return status;
}
