#include "server/forwarder_server.h"

#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/console.h"
#include "kavomesh.grpc.pb.h"
#include "metrics/metrics_interceptor.h"
#include "server/server_credentials.h"

namespace kavo {
namespace {

constexpr std::chrono::seconds kShutdownGrace(5);

// HTTP/2 keepalive: a ping every 20 s, answered within 10 s, also on
// connections without calls, so that the stream of a client that vanished
// without closing its connection ends and its session can go idle. Pings
// are sent however long no data has flowed, and clients may ping as often
// as every 10 s without being told to go away.
void addKeepalive(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 20000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.AddChannelArgument(
      GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
}

}  // namespace

ForwarderServer::ForwarderServer(std::string address,
                                 std::unique_ptr<Config> config)
    : address_(std::move(address)), config_(std::move(config)) {}

ForwarderServer::~ForwarderServer() {
  if (grpc_server_) stop();
  websocket_server_.reset();  // stops its loops
  metrics_endpoint_.reset();  // stops serving before what it reads goes
  server_metrics_.reset();
  // The completion queue is drained only once no server uses it.
  if (stream_service_) stream_service_->stop();
  stream_service_.reset();
  health_service_.reset();
  admin_service_.reset();
  service_.reset();
  // The relay stops its own threads before the objects they use go away.
  relay_.reset();
}

bool ForwarderServer::run() {
  try {
    startTokens();
    relay_ = std::make_unique<Relay>(*config_);
    service_ = std::make_unique<KavoForwarderImpl>(*relay_, authorizer_);
    admin_service_ = std::make_unique<KavoAdminImpl>(*relay_, authorizer_);
    stream_service_ = std::make_unique<KavoStreamService>(*relay_, authorizer_);
    health_service_ = std::make_unique<HealthService>();
    stream_service_->serveWatches(*admin_service_);
    stream_service_->serveHealth(*health_service_);
    if (!startMetrics()) return false;
    if (config_->websocket.enabled()) {
      websocket_server_ = std::make_unique<WebSocketServer>(
          config_->websocket, config_->security,
          config_->limits.max_message_bytes, relay_->core(), relay_->sessions(),
          relay_->streams(), authorizer_);
      if (!websocket_server_->start()) return false;
    }
    return buildAndServe();
  } catch (const std::exception& e) {
    Console::err(std::string("❌ Error starting server: ") + e.what());
    return false;
  }
}

bool ForwarderServer::buildAndServe() {
  const LimitsSettings& limits = config_->limits;
  // Must be switched on before the builder exists: reflection lets
  // schema-less tools list and call every method. grpc.health.v1.Health is
  // served by health_service_ rather than gRPC's own health service, whose
  // callback threads would take part in polling and cost every call a
  // thread switch.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address_, makeServerCredentials(config_->security));
  builder.RegisterService(service_.get());
  builder.RegisterService(admin_service_.get());
  builder.RegisterService(health_service_.get());
  stream_service_->addTo(builder);
  // Checked by gRPC after decompression, before the request is held.
  builder.SetMaxReceiveMessageSize(static_cast<int>(limits.max_message_bytes));
  // Answers are kept within the response budget by the channels.
  builder.SetMaxSendMessageSize(-1);
  // Without this a second server could bind the same port and take half of
  // the new connections; with it a taken port fails the start.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (limits.connection_idle_timeout_seconds > 0) {
    // A connection without calls for this long gets a GOAWAY and is
    // closed; clients reconnect on their next call.
    builder.AddChannelArgument(
        GRPC_ARG_MAX_CONNECTION_IDLE_MS,
        static_cast<int>(limits.connection_idle_timeout_seconds * 1000));
  }
  addKeepalive(builder);
  if (metrics_endpoint_) {
    // Observes every call for the metrics; installed only when they are
    // served, so the calls cost nothing extra otherwise.
    std::vector<
        std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
        interceptors;
    interceptors.push_back(
        std::make_unique<MetricsInterceptorFactory>(call_metrics_));
    builder.experimental().SetInterceptorCreators(std::move(interceptors));
  }
  markServing();
  grpc_server_ = builder.BuildAndStart();
  if (!grpc_server_) {
    Console::err("Failed to start gRPC server");
    return false;
  }
  stream_service_->start();
  startAcceptWatch();
  Console::out("✅ KavoMesh gRPC server started successfully on " + address_);
  Console::out(std::string("   Mode: ") + (config_->database.enable_persistence
                                               ? "PERSISTENT"
                                               : "MEMORY CACHE"));
  Console::out("   Worker threads: " +
               std::to_string(config_->server.num_threads));
  grpc_server_->Wait();
  return !stopped_accepting_.load();
}

void ForwarderServer::startAcceptWatch() {
  accept_watchdog_ = std::make_shared<AcceptWatchdog>();
  AcceptWatchdog::watchGrpcLog(accept_watchdog_);
  accept_watch_thread_ = std::thread([this] {
    const std::optional<std::string> failure = accept_watchdog_->wait();
    if (!failure) return;
    stopped_accepting_ = true;
    try {
      Console::err("❌ The server no longer accepts connections (" + *failure +
                   "): shutting down so that it can be restarted");
      shutDownServing();
    } catch (const std::exception& e) {
      // The process must still end: without the shutdown it would live on
      // serving nobody, so it ends here with a failure status.
      Console::err(std::string("❌ The shutdown after the accept failure "
                               "failed: ") +
                   e.what());
      Console::stopWriter();
      std::_Exit(1);
    }
  });
}

void ForwarderServer::stopAcceptWatch() {
  if (!accept_watchdog_) return;
  AcceptWatchdog::watchGrpcLog(nullptr);
  accept_watchdog_->close();
  if (accept_watch_thread_.joinable()) accept_watch_thread_.join();
}

void ForwarderServer::startTokens() {
  const SecuritySettings& security = config_->security;
  if (security.tlsEnabled()) {
    Console::out(security.client_ca_file.empty()
                     ? "🔒 TLS on; plain-text connections are refused"
                     : "🔒 Mutual TLS on; clients need a certificate signed "
                       "by the client CA");
  }
  if (!security.tokensEnabled()) return;
  token_store_ = std::make_unique<TokenStore>(security.tokens_file);
  token_store_->start();
  authorizer_ = Authorizer(*token_store_);
  Console::out("🔑 Access tokens required (tokens file " + security.tokens_file +
               ", re-read when it changes)");
}

bool ForwarderServer::startMetrics() {
  const MetricsSettings& settings = config_->metrics;
  if (!settings.enabled()) return true;
  server_metrics_ = std::make_unique<ServerMetrics>(
      relay_->sessions(), relay_->traffic(), call_metrics_);
  metrics_endpoint_ =
      std::make_unique<MetricsEndpoint>(*server_metrics_, settings.token);
  const std::string where = settings.host + ":" + std::to_string(settings.port);
  if (!metrics_endpoint_->start(settings.host, settings.port)) {
    Console::err("❌ Failed to start the metrics endpoint on " + where);
    return false;
  }
  Console::out("📈 Metrics on http://" + where +
               "/metrics, status page on http://" + where + "/");
  return true;
}

void ForwarderServer::markServing() {
  health_service_->setServing("", true);  // the whole server
  for (const std::string& name : servedServiceNames()) {
    health_service_->setServing(name, true);
  }
}

std::vector<std::string> ForwarderServer::servedServiceNames() const {
  return {KavoForwarder::service_full_name(), KavoStream::service_full_name(),
          KavoAdmin::service_full_name()};
}

void ForwarderServer::stop() {
  shutDownServing();
  stopAcceptWatch();
  stream_service_->stop();
  grpc_server_.reset();
}

void ForwarderServer::shutDownServing() {
  std::call_once(shutdown_once_, [this] {
    Console::out("\n🛑 Shutting down KavoMesh server...");
    // Streams never end by themselves: end them first, so that the shutdown
    // waits only for unary calls. A stream stuck behind a client that does
    // not read is cancelled when the grace runs out.
    health_service_->shutDown();
    stream_service_->endStreams();
    if (websocket_server_) websocket_server_->stop();
    grpc_server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  });
}

}  // namespace kavo
