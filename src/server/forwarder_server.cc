#include "server/forwarder_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <exception>
#include <utility>

#include "common/console.h"

namespace kavo {

ForwarderServer::ForwarderServer(std::string address,
                                 std::unique_ptr<Config> config)
    : address_(std::move(address)), config_(std::move(config)) {}

ForwarderServer::~ForwarderServer() {
  if (grpc_server_) stop();
  // The service stops its own threads before the objects they use go away.
  admin_service_.reset();
  service_.reset();
  grpc_server_.reset();
}

void ForwarderServer::run() {
  try {
    service_ = std::make_unique<KavoForwarderImpl>(*config_);
    admin_service_ = std::make_unique<KavoAdminImpl>(service_->sessionManager(),
                                                     service_->watchHub());
    buildAndServe();
  } catch (const std::exception& e) {
    Console::err(std::string("❌ Error starting server: ") + e.what());
  }
}

void ForwarderServer::buildAndServe() {
  // Both must be switched on before the builder exists: the health service
  // answers grpc.health.v1.Health and reflection lets schema-less tools
  // list and call every method.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
  builder.RegisterService(service_.get());
  builder.RegisterService(admin_service_.get());
  // -1 lifts the library's message size limits in both directions.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  grpc_server_ = builder.BuildAndStart();
  if (!grpc_server_) {
    Console::err("Failed to start gRPC server");
    return;
  }
  markServing();
  Console::out("✅ KavoMesh gRPC server started successfully on " + address_);
  Console::out(std::string("   Mode: ") + (config_->database.enable_persistence
                                               ? "PERSISTENT"
                                               : "MEMORY CACHE"));
  Console::out("   Worker threads: " +
               std::to_string(config_->server.num_threads));
  grpc_server_->Wait();
}

void ForwarderServer::markServing() {
  grpc::HealthCheckServiceInterface* health =
      grpc_server_->GetHealthCheckService();
  if (health == nullptr) return;
  health->SetServingStatus(true);  // the whole server, service ""
  for (const std::string& name : servedServiceNames()) {
    health->SetServingStatus(name, true);
  }
}

std::vector<std::string> ForwarderServer::servedServiceNames() const {
  return {KavoForwarder::service_full_name(), KavoAdmin::service_full_name()};
}

void ForwarderServer::stop() {
  Console::out("\n🛑 Shutting down KavoMesh server...");
  grpc_server_->Shutdown();
  grpc_server_.reset();
}

}  // namespace kavo
