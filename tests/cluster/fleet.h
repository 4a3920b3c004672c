#ifndef KAVO_TESTS_CLUSTER_FLEET_H_
#define KAVO_TESTS_CLUSTER_FLEET_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/test_process.h"

namespace kavo::test {

// A fleet started by scripts/cluster.sh in a temporary state directory:
// servers on loopback ports behind nginx. `down` runs at destruction, so a
// failing test leaves nothing running.
class Fleet {
 public:
  Fleet() = default;
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Why the fleet cannot run here (no nginx), or empty.
  static std::string unavailableReason();

  // Runs `cluster.sh up count PORT WS_PORT` on free ports (the servers serve
  // WebSocket too); false with the script's output in `error` when it
  // failed.
  bool up(int count, std::string* error);
  // Stops one server, as `cluster.sh stop` does.
  bool stop(const std::string& backend);
  // Stops everything, as `cluster.sh down` does.
  bool down();
  // The pids `up` recorded (servers and nginx).
  std::vector<int> recordedPids() const;

  // The proxy's address, "127.0.0.1:PORT".
  const std::string& proxy() const { return proxy_; }
  // The proxy's WebSocket address, "ws://127.0.0.1:PORT".
  const std::string& wsProxy() const { return ws_proxy_; }
  const std::vector<std::string>& backends() const { return backends_; }

  // Asks every listed backend directly which sessions it holds: backend
  // address -> its session ids. A backend that cannot be asked is missing.
  std::map<std::string, std::vector<uint32_t>> sessionsByBackend(
      const std::vector<std::string>& backends) const;

 private:
  ProcessResult script(const std::vector<std::string>& args) const;

  TempDir state_;
  bool started_ = false;
  std::string proxy_;
  std::string ws_proxy_;
  std::vector<std::string> backends_;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_CLUSTER_FLEET_H_
