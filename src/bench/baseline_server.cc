/*
 * Runs both bench services on one in-process gRPC server. A successful start fills in server_,
 * host_ and port_, and stop releases waiting streams before it shuts the server down and waits for
 * its handlers.
 */
#include "bench/baseline_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>

namespace kavo {

BaselineServer::~BaselineServer() { stop(); }

bool BaselineServer::start(const std::string& host, int port,
                           std::string* error) {
  if (server_) {
    *error = "baseline server already running";
    return false;
  }
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(host + ":" + std::to_string(port),
                           grpc::InsecureServerCredentials(), &bound);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(&service_);
  builder.RegisterService(&stream_service_);
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    server_.reset();
    *error = "could not listen on " + host + ":" + std::to_string(port);
    return false;
  }
  host_ = host;
  // With port 0, bound is the port the system chose, which target() must report.
  port_ = bound;
  return true;
}

void BaselineServer::stop() {
  if (!server_) return;
  // Wakes waiting streams at once; Wait returns only when their handlers have ended.
  service_.shutdown();
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

}  // namespace kavo
