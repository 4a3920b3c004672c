#include "service/kavo_forwarder_impl.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/console.h"
#include "service/rpc_guard.h"
#include "service/session_routing.h"

namespace kavo {
namespace {

constexpr int32_t kMinIdleTimeoutSeconds = 10;
constexpr int64_t kMicrosPerSecond = 1000000;
// A shorter check interval would only keep a core busy.
constexpr int64_t kMinCleanupIntervalUs = kMicrosPerSecond;

SessionLimits sessionLimits(const Config& config) {
  const LimitsSettings& limits = config.limits;
  SessionLimits result;
  result.max_sessions = static_cast<size_t>(limits.max_sessions);
  result.max_channels_per_session =
      static_cast<size_t>(config.channel.max_channels_per_session);
  result.max_client_name_bytes =
      static_cast<size_t>(limits.max_client_name_bytes);
  result.max_total_queue_bytes =
      static_cast<uint64_t>(limits.max_total_queue_bytes);
  result.channel.max_queue_bytes =
      static_cast<uint64_t>(limits.max_queue_bytes_per_channel);
  result.channel.max_response_bytes =
      static_cast<uint64_t>(limits.responseBytes());
  return result;
}

}  // namespace

KavoForwarderImpl::KavoForwarderImpl(const Config& config,
                                     const Authorizer& authorizer)
    : config_(config),
      authorizer_(authorizer),
      session_manager_(sessionLimits(config), wallClockMicros) {
  try {
    setUpStats();
    core_.emplace(session_manager_, stats_collector_.get(), &watch_hub_);
    setUpCleanup();
  } catch (...) {
    // The destructor will not run: stop what was started, in teardown order.
    tearDown();
    throw;
  }
}

KavoForwarderImpl::~KavoForwarderImpl() { tearDown(); }

void KavoForwarderImpl::setUpStats() {
  if (!config_.stats.enable_stats) {
    Console::out("⚡ Pure forward mode (no stats recording)");
    return;
  }
  Console::out("📊 Stats recording enabled");
  stats_storage_ = std::make_unique<StatsStorage>(config_);
  if (!stats_storage_->initialize()) {
    Console::warnErr("⚠️  Failed to initialize stats storage");
    stats_storage_.reset();
    return;
  }
  stats_writer_ = std::make_unique<StatsWriter>(*stats_storage_);
  stats_writer_->start();
  stats_collector_ = std::make_unique<StatsCollector>(
      session_manager_, stats_writer_.get(), config_.stats);
  stats_collector_->start();
  if (config_.session.enable_session_cleanup) {
    // Installed before the cleanup thread starts.
    session_manager_.setCleanupCallback(
        [this](const SessionLifecycleStats& stats) { recordCleanup(stats); });
  }
}

void KavoForwarderImpl::setUpCleanup() {
  const SessionSettings& session = config_.session;
  if (!session.enable_session_cleanup) {
    Console::out("⏸️  Session cleanup disabled");
    return;
  }
  const int32_t idle_seconds =
      std::max(session.idle_timeout_seconds, kMinIdleTimeoutSeconds);
  // The interval is printed as configured but never waits less than 1 s.
  session_manager_.startCleanupThread(
      int64_t{idle_seconds} * kMicrosPerSecond,
      std::max(
          int64_t{session.cleanup_check_interval_seconds} * kMicrosPerSecond,
          kMinCleanupIntervalUs));
  Console::out("🧹 Session cleanup enabled (idle timeout: " +
               std::to_string(idle_seconds) + "s, check interval: " +
               std::to_string(session.cleanup_check_interval_seconds) + "s)");
}

void KavoForwarderImpl::recordCleanup(const SessionLifecycleStats& stats) {
  // Only queues the row (the writer prints the cleanup line once it is
  // committed), and never lets an exception escape into the cleanup thread.
  if (stats_writer_ == nullptr) return;
  try {
    stats_writer_->enqueue(stats);
  } catch (const std::exception&) {
    // A lost cleanup row costs nothing else.
  }
}

void KavoForwarderImpl::tearDown() {
  session_manager_.stopCleanupThread();
  session_manager_.setCleanupCallback(nullptr);
  stats_collector_.reset();  // stops and joins the collector thread
  stats_writer_.reset();     // writes what is queued, joins its thread
  stats_storage_.reset();    // closes the database
  core_.reset();
}

grpc::Status KavoForwarderImpl::JoinSession(grpc::ServerContext* context,
                                            const JoinSessionRequest* request,
                                            JoinSessionResponse* response) {
  if (grpc::Status refused = authorizer_.check(
          context, AccessScope::client("JoinSession", request->session_id(),
                                       request->client_name()));
      !refused.ok())
    return refused;
  if (grpc::Status s = SessionRouting::check(context, request->session_id());
      !s.ok())
    return s;
  runGuarded(response, [&] { core_->joinSession(*request, response); });
  return grpc::Status::OK;
}

grpc::Status KavoForwarderImpl::PublishFrame(grpc::ServerContext* context,
                                             const PublishFrameRequest* request,
                                             PublishFrameResponse* response) {
  if (grpc::Status refused = authorizer_.check(
          context, AccessScope::client("PublishFrame", request->session_id(),
                                       request->client_name()));
      !refused.ok())
    return refused;
  if (grpc::Status s = SessionRouting::check(context, request->session_id());
      !s.ok())
    return s;
  runGuarded(response, [&] { core_->publishFrame(*request, response); });
  return grpc::Status::OK;
}

grpc::Status KavoForwarderImpl::SubscribeFrame(
    grpc::ServerContext* context, const SubscribeFrameRequest* request,
    SubscribeFrameResponse* response) {
  if (grpc::Status refused = authorizer_.check(
          context, AccessScope::client("SubscribeFrame", request->session_id(),
                                       request->client_name()));
      !refused.ok())
    return refused;
  if (grpc::Status s = SessionRouting::check(context, request->session_id());
      !s.ok())
    return s;
  runGuarded(response, [&] { core_->subscribeFrame(*request, response); });
  return grpc::Status::OK;
}

grpc::Status KavoForwarderImpl::RequestIFrame(
    grpc::ServerContext* context, const RequestIFrameRequest* request,
    RequestIFrameResponse* response) {
  if (grpc::Status refused = authorizer_.check(
          context,
          AccessScope::session("RequestIFrame", request->session_id()));
      !refused.ok())
    return refused;
  if (grpc::Status s = SessionRouting::check(context, request->session_id());
      !s.ok())
    return s;
  runGuarded(response, [&] { core_->requestIFrame(*request, response); });
  return grpc::Status::OK;
}

grpc::Status KavoForwarderImpl::GetChannelInfo(
    grpc::ServerContext* context, const GetChannelInfoRequest* request,
    GetChannelInfoResponse* response) {
  if (grpc::Status refused = authorizer_.check(
          context,
          AccessScope::session("GetChannelInfo", request->session_id()));
      !refused.ok())
    return refused;
  if (grpc::Status s = SessionRouting::check(context, request->session_id());
      !s.ok())
    return s;
  runGuarded(response, [&] { core_->getChannelInfo(*request, response); });
  return grpc::Status::OK;
}

grpc::Status KavoForwarderImpl::SendAck(grpc::ServerContext* context,
                                        const SendAckRequest* request,
                                        SendAckResponse* response) {
  if (grpc::Status refused = authorizer_.check(
          context, AccessScope::client("SendAck", request->ack().session_id(),
                                       request->ack().client_name()));
      !refused.ok())
    return refused;
  if (grpc::Status s =
          SessionRouting::check(context, request->ack().session_id());
      !s.ok())
    return s;
  runGuarded(response, [&] { core_->sendAck(*request, response); });
  return grpc::Status::OK;
}

}  // namespace kavo
