/*
 * Drives scripts/cluster.sh as a child process to run several servers behind nginx. up, stop and
 * down all go through script(), which passes the state directory and the binaries in the
 * environment; that shared directory is what ties a later stop or down to the earlier up.
 * sessionsByBackend goes past the proxy and asks the servers themselves.
 */
#include "cluster/fleet.h"

#include <unistd.h>

#include <chrono>

#include "client/admin_client.h"

namespace kavo::test {
namespace {

const char* nginxPath() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

}  // namespace

Fleet::~Fleet() {
  if (started_) down();
}

bool Fleet::down() {
  // Cleared before the script runs, so the destructor does not repeat an explicit down, even one
  // that failed.
  started_ = false;
  return script({"down"}).exit_status == 0;
}

std::vector<int> Fleet::recordedPids() const {
  // Lines "kind pid address".
  std::vector<int> pids;
  for (const std::string& line : splitLines(readFile(state_.file("pids")))) {
    const size_t first = line.find(' ');
    if (first != std::string::npos)
      pids.push_back(std::stoi(line.substr(first)));
  }
  return pids;
}

std::string Fleet::unavailableReason() {
  if (nginxPath() == nullptr) {
    return "nginx is not installed (scripts/install-deps.sh installs it)";
  }
  return "";
}

ProcessResult Fleet::script(const std::vector<std::string>& args) const {
  ProcessOptions options;
  options.program = "/bin/bash";
  options.args = {KAVO_SOURCE_DIR "/scripts/cluster.sh"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env["KAVO_CLUSTER_DIR"] = state_.path();
  options.env["KAVO_SERVER_BINARY"] = KAVO_SERVER_BINARY;
  options.env["KAVO_NGINX"] = nginxPath();
  return runProcess(options, std::chrono::seconds(60));
}

bool Fleet::up(int count, std::string* error) {
  const int port = freeLoopbackPort();
  int ws_port = freeLoopbackPort();
  while (ws_port == port) ws_port = freeLoopbackPort();
  // Set before the script runs, so that a start that fails halfway is still taken down by the
  // destructor.
  started_ = true;
  ProcessResult result =
      script({"up", std::to_string(count), std::to_string(port),
              std::to_string(ws_port)});
  if (result.exit_status != 0) {
    *error = result.out + result.err;
    return false;
  }
  proxy_ = "127.0.0.1:" + std::to_string(port);
  ws_proxy_ = "ws://127.0.0.1:" + std::to_string(ws_port);
  backends_ = splitLines(result.out);
  if (static_cast<int>(backends_.size()) != count) {
    *error =
        "expected " + std::to_string(count) + " backends, got:\n" + result.out;
    return false;
  }
  return true;
}

bool Fleet::stop(const std::string& backend) {
  return script({"stop", backend}).exit_status == 0;
}

std::map<std::string, std::vector<uint32_t>> Fleet::sessionsByBackend(
    const std::vector<std::string>& backends) const {
  std::map<std::string, std::vector<uint32_t>> result;
  for (const std::string& backend : backends) {
    AdminClient admin(backend, std::chrono::seconds(5));
    ListSessionsResponse response;
    if (!admin.listSessions(0, &response).ok()) continue;
    // The entry is created only after a successful answer, so a reachable backend without sessions
    // maps to an empty list.
    std::vector<uint32_t>& ids = result[backend];
    for (const SessionState& session : response.sessions()) {
      ids.push_back(session.session_id());
    }
  }
  return result;
}

}  // namespace kavo::test
