/*
 * Wraps the KavoAdmin calls in blocking methods that share one channel and stub, with a fresh
 * request and context for each method call. The unary calls take the configured timeout; the watch
 * stream has no deadline and ends by cancellation instead. gRPC failures become transport
 * statuses, while a refusal carried inside an Unsubscribe answer becomes an application status.
 */
#include "client/admin_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "client/session_metadata.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kavo {
namespace {

ClientStatus outcome(const char* call, const grpc::Status& status) {
  if (status.ok()) return ClientStatus();
  return ClientStatus::transport(call, status.error_code(),
                                 status.error_message());
}

}  // namespace

AdminClient::AdminClient(const std::string& target,
                         std::chrono::milliseconds call_timeout,
                         const ConnectionSecurity& security)
    : call_timeout_(call_timeout),
      channel_(security.makeChannel(target, grpc::ChannelArguments())),
      stub_(KavoAdmin::NewStub(channel_)) {}

ClientStatus AdminClient::listSessions(uint32_t session_id,
                                       ListSessionsResponse* response) {
  response->Clear();
  ListSessionsRequest request;
  request.set_session_id(session_id);
  // The server answers in pages; every page is gathered into `response`.
  for (;;) {
    ListSessionsResponse page;
    // A ClientContext serves a single RPC, so each page gets its own and the timeout starts again
    // with it: at 5 s, three pages may take up to 15 s.
    grpc::ClientContext context;
    if (call_timeout_.count() > 0) {
      context.set_deadline(std::chrono::system_clock::now() + call_timeout_);
    }
    // Session 0 asks for every session of the server reached; it names none.
    if (session_id != 0) SessionMetadata::addTo(&context, session_id);
    ClientStatus status =
        outcome("ListSessions", stub_->ListSessions(&context, request, &page));
    // A failure on a later page leaves the earlier pages' sessions in `response`; only an OK
    // status means the list is complete.
    if (!status.ok()) return status;
    if (response->wait_bucket_bounds_seconds_size() == 0) {
      *response->mutable_wait_bucket_bounds_seconds() =
          page.wait_bucket_bounds_seconds();
    }
    for (SessionState& session : *page.mutable_sessions()) {
      *response->add_sessions() = std::move(session);
    }
    // An empty token marks the last page; otherwise the same request, session filter included,
    // goes out again with the new token.
    if (page.next_page_token().empty()) return status;
    request.set_page_token(page.next_page_token());
  }
}

ClientStatus AdminClient::unsubscribe(uint32_t session_id, uint32_t channel_id,
                                      const std::string& client_name,
                                      UnsubscribeResponse* response) {
  response->Clear();
  UnsubscribeRequest request;
  request.set_session_id(session_id);
  request.set_channel_id(channel_id);
  request.set_client_name(client_name);
  grpc::ClientContext context;
  if (call_timeout_.count() > 0) {
    context.set_deadline(std::chrono::system_clock::now() + call_timeout_);
  }
  SessionMetadata::addTo(&context, session_id);
  const grpc::Status status = stub_->Unsubscribe(&context, request, response);
  if (!status.ok()) return outcome("Unsubscribe", status);
  if (!response->success()) {
    return ClientStatus::application("Unsubscribe", response->error());
  }
  return ClientStatus();
}

ClientStatus AdminClient::watch(
    uint32_t session_id, const std::vector<uint32_t>& channel_ids,
    const std::function<bool(const WatchedFrame&)>& on_frame,
    const std::function<bool()>& stop) {
  WatchSessionRequest request;
  request.set_session_id(session_id);
  for (uint32_t id : channel_ids) request.add_channel_ids(id);
  grpc::ClientContext context;
  SessionMetadata::addTo(&context, session_id);
  // Written from both threads, and set before each TryCancel, so that a CANCELLED status can be
  // traced to this side.
  std::atomic<bool> ended_here{false};
  // A blocked Read only returns when the call is cancelled, so a helper
  // thread turns `stop` into a cancellation.
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;  // guarded by mutex
  // `stop` runs on this helper thread while `on_frame` runs on the caller's, so state the two
  // callbacks share needs its own synchronisation.
  std::thread stopper([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!done) {
      done_changed.wait_for(lock, std::chrono::milliseconds(100));
      if (!done && stop()) {
        ended_here = true;
        context.TryCancel();
        return;
      }
    }
  });
  auto reader = stub_->WatchSession(&context, request);
  WatchedFrame frame;
  while (reader->Read(&frame)) {
    if (!on_frame(frame)) {
      ended_here = true;
      context.TryCancel();
      break;
    }
  }
  const grpc::Status status = reader->Finish();
  {
    // The helper captures these locals by reference, so it must be told to finish and joined
    // before they go out of scope.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  stopper.join();
  // CANCELLED counts as success only when this side asked for it; a cancellation from elsewhere,
  // or another error that arrived first, is still reported.
  if (ended_here && status.error_code() == grpc::StatusCode::CANCELLED) {
    return ClientStatus();
  }
  return outcome("WatchSession", status);
}

}  // namespace kavo
