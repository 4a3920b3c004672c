#ifndef KAVO_BENCH_BASELINE_SERVER_H_
#define KAVO_BENCH_BASELINE_SERVER_H_

#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "bench/baseline_service.h"
#include "bench/baseline_stream_service.h"

namespace kavo {

// Serves a BaselineService and its BaselineStreamService on a loopback port
// inside the current process, for kavomesh-bench's comparison runs and for
// tests of the client side. Owns the gRPC server and the service; the server's
// threads belong to the gRPC library and end in `stop`. Not thread-safe: start
// and stop from one thread.
class BaselineServer {
 public:
  BaselineServer() = default;
  ~BaselineServer();
  BaselineServer(const BaselineServer&) = delete;
  BaselineServer& operator=(const BaselineServer&) = delete;

  // Listens on `host`:`port` (port 0 lets the system choose). Returns false
  // with `error` set when the server cannot be started.
  bool start(const std::string& host, int port, std::string* error);
  // Shuts the server down, cancelling calls still running. Idempotent.
  void stop();

  // "host:port" for clients; the port is 0 before a successful start.
  std::string target() const { return host_ + ":" + std::to_string(port_); }

 private:
  BaselineService service_;
  BaselineStreamService stream_service_{service_};
  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  int port_ = 0;
};

}  // namespace kavo

#endif  // KAVO_BENCH_BASELINE_SERVER_H_
