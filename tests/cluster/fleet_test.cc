// A fleet of real servers behind nginx, as scripts/cluster.sh starts it:
// every call of a session reaches the one server that holds it, misrouted
// calls are refused, and losing a server moves only its own sessions.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/admin_client.h"
#include "client/kavo_client.h"
#include "cluster/fleet.h"
#include "kavomesh_admin.grpc.pb.h"
#include "kavomesh_stream.grpc.pb.h"

namespace kavo::test {
namespace {

constexpr int kBackends = 3;
constexpr int kSessions = 30;
constexpr uint32_t kFirstSession = 4100;
constexpr uint32_t kChannel = 1;
constexpr auto kDeadline = std::chrono::seconds(20);

// Polls `done` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

DataFrame frameNumbered(uint64_t sequence) {
  DataFrame frame;
  frame.set_sequence(sequence);
  return frame;
}

// The sequences a streaming subscriber received, in arrival order.
class StreamLog {
 public:
  FrameSubscription::Handler handler() {
    return [this](const SubscribeFrameResponse& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const DataFrame& frame : message.frames()) {
        sequences_.push_back(frame.sequence());
      }
    };
  }
  std::vector<uint64_t> sequences() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequences_;
  }

 private:
  mutable std::mutex mutex_;  // guards sequences_
  std::vector<uint64_t> sequences_;
};

// One session of the fleet, all through the proxy: a publisher, a
// streaming subscriber and a polling subscriber of one channel.
struct FleetSession {
  FleetSession(const std::string& proxy, uint32_t id, bool rejoin)
      : session_id(id),
        publisher(proxy, options(rejoin)),
        streamer(proxy, options(rejoin)),
        poller(proxy, options(rejoin)) {}

  static ClientOptions options(bool rejoin) {
    ClientOptions result;
    result.own_connection = true;  // separate devices
    result.rejoin_on_failure = rejoin;
    return result;
  }

  ClientStatus join(KavoClient& client, const std::string& name, bool pub) {
    JoinParams params;
    params.session_id = session_id;
    params.client_name = name;
    (pub ? params.publish_channels : params.subscribe_channels) = {kChannel};
    return client.join(params);
  }
  // Joins all three and opens the stream.
  ClientStatus joinAll() {
    for (auto [client, name, pub] : {std::tuple{&publisher, "pub", true},
                                     std::tuple{&streamer, "streamer", false},
                                     std::tuple{&poller, "poller", false}}) {
      ClientStatus status = join(*client, name, pub);
      if (!status.ok()) return status;
    }
    stream = streamer.subscribe(kChannel, 0, log.handler());
    return ClientStatus();
  }
  // Polls until `count` frames arrived in all (or the deadline).
  std::vector<uint64_t> pollFor(size_t count) {
    std::vector<uint64_t> got;
    eventually([&] {
      SubscribeFrameResponse response;
      if (!poller.poll(kChannel, 0, &response).ok()) return false;
      for (const DataFrame& frame : response.frames()) {
        got.push_back(frame.sequence());
      }
      return got.size() >= count;
    });
    return got;
  }

  const uint32_t session_id;
  KavoClient publisher;
  KavoClient streamer;
  KavoClient poller;
  StreamLog log;
  std::unique_ptr<FrameSubscription> stream;
};

std::vector<uint64_t> range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> result;
  for (uint64_t k = first; k <= last; ++k) result.push_back(k);
  return result;
}

class FleetTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test command installs nginx: without it the test fails rather
    // than passing unseen.
    const std::string reason = Fleet::unavailableReason();
    ASSERT_TRUE(reason.empty()) << reason;
    std::string error;
    ASSERT_TRUE(fleet_.up(kBackends, &error)) << error;
  }

  // kSessions sessions through the proxy, all joined with their streams
  // open.
  void startSessions(bool rejoin) {
    for (int k = 0; k < kSessions; ++k) {
      sessions_.push_back(std::make_unique<FleetSession>(
          fleet_.proxy(), kFirstSession + 7 * k, rejoin));
      ASSERT_TRUE(sessions_.back()->joinAll().ok());
    }
  }

  // Publishes `first`..`last` in every session of `which`.
  void publishAll(const std::vector<FleetSession*>& which, uint64_t first,
                  uint64_t last) {
    for (FleetSession* session : which) {
      for (uint64_t k = first; k <= last; ++k) {
        const ClientStatus status =
            session->publisher.publish(kChannel, frameNumbered(k));
        ASSERT_TRUE(status.ok())
            << "session " << session->session_id << ": " << status.toString();
      }
    }
  }

  std::vector<FleetSession*> all() const {
    std::vector<FleetSession*> result;
    for (const auto& session : sessions_) result.push_back(session.get());
    return result;
  }

  // Where each session lives: session id -> backends that hold it.
  std::map<uint32_t, std::vector<std::string>> placement(
      const std::vector<std::string>& backends) const {
    std::map<uint32_t, std::vector<std::string>> result;
    for (const auto& [backend, ids] : fleet_.sessionsByBackend(backends)) {
      for (uint32_t id : ids) result[id].push_back(backend);
    }
    return result;
  }

  Fleet fleet_;
  std::vector<std::unique_ptr<FleetSession>> sessions_;
};

TEST_F(FleetTest, RelaysEveryFrameAndKeepsEachSessionOnOneBackend) {
  constexpr uint64_t kFrames = 20;
  startSessions(/*rejoin=*/false);
  publishAll(all(), 1, kFrames);
  for (FleetSession* session : all()) {
    SCOPED_TRACE("session " + std::to_string(session->session_id));
    EXPECT_EQ(session->pollFor(kFrames), range(1, kFrames));
    EXPECT_TRUE(
        eventually([&] { return session->log.sequences().size() >= kFrames; }));
    EXPECT_EQ(session->log.sequences(), range(1, kFrames));
  }

  const auto where = placement(fleet_.backends());
  ASSERT_EQ(where.size(), static_cast<size_t>(kSessions));
  std::set<std::string> used;
  for (const auto& [id, backends] : where) {
    EXPECT_EQ(backends.size(), 1u) << "session " << id;
    used.insert(backends.front());
  }
  EXPECT_GE(used.size(), 2u) << "all sessions hashed onto one backend";
}

TEST_F(FleetTest, WebSocketClientsOfASessionMeetOnOneBackend) {
  // The same through the proxy's WebSocket port: nginx hashes the session
  // parameter that the client library puts in the URL.
  constexpr int kWsSessions = 12;
  constexpr uint64_t kFrames = 10;
  for (int k = 0; k < kWsSessions; ++k) {
    sessions_.push_back(std::make_unique<FleetSession>(
        fleet_.wsProxy(), kFirstSession + 7 * k + 3, /*rejoin=*/false));
    const ClientStatus joined = sessions_.back()->joinAll();
    ASSERT_TRUE(joined.ok()) << joined.toString();
  }
  publishAll(all(), 1, kFrames);
  for (FleetSession* session : all()) {
    SCOPED_TRACE("session " + std::to_string(session->session_id));
    EXPECT_EQ(session->pollFor(kFrames), range(1, kFrames));
    EXPECT_TRUE(
        eventually([&] { return session->log.sequences().size() >= kFrames; }));
    EXPECT_EQ(session->log.sequences(), range(1, kFrames));
  }
  const auto where = placement(fleet_.backends());
  ASSERT_EQ(where.size(), static_cast<size_t>(kWsSessions));
  std::set<std::string> used;
  for (const auto& [id, backends] : where) {
    EXPECT_EQ(backends.size(), 1u) << "session " << id;
    used.insert(backends.front());
  }
  EXPECT_GE(used.size(), 2u) << "all sessions hashed onto one backend";
}

// Alive and not a zombie waiting for its parent.
bool running(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t state = stat.rfind(") ");
  return state != std::string::npos && stat[state + 2] != 'Z';
}

TEST_F(FleetTest, DownStopsExactlyWhatUpStarted) {
  const std::vector<int> pids = fleet_.recordedPids();
  ASSERT_EQ(pids.size(), static_cast<size_t>(kBackends + 1));
  for (int pid : pids) EXPECT_TRUE(running(pid)) << pid;
  // A process the script did not start is left alone.
  TestProcess bystander(ProcessOptions{"/bin/sleep", {"60"}});
  ASSERT_TRUE(fleet_.down());
  for (int pid : pids) {
    EXPECT_TRUE(eventually([&] { return !running(pid); })) << pid;
  }
  EXPECT_TRUE(running(bystander.pid()));
  EXPECT_TRUE(fleet_.down()) << "a second down has nothing left to stop";
}

// Makes one call on a prepared context and returns its status.
using RoutedCall = std::function<grpc::Status(grpc::ClientContext*)>;

TEST_F(FleetTest, RefusesCallsWhoseMetadataNamesAnotherSession) {
  auto channel =
      grpc::CreateChannel(fleet_.proxy(), grpc::InsecureChannelCredentials());
  auto forwarder = KavoForwarder::NewStub(channel);
  auto stream = KavoStream::NewStub(channel);
  auto admin = KavoAdmin::NewStub(channel);
  constexpr uint32_t kBody = 77;
  struct Case {
    const char* name;
    RoutedCall call;
  };
  const Case cases[] = {
      {"JoinSession",
       [&](grpc::ClientContext* c) {
         JoinSessionRequest request;
         request.set_session_id(kBody);
         request.set_client_name("a");
         JoinSessionResponse response;
         return forwarder->JoinSession(c, request, &response);
       }},
      {"PublishFrame",
       [&](grpc::ClientContext* c) {
         PublishFrameRequest request;
         request.set_session_id(kBody);
         PublishFrameResponse response;
         return forwarder->PublishFrame(c, request, &response);
       }},
      {"SubscribeFrame",
       [&](grpc::ClientContext* c) {
         SubscribeFrameRequest request;
         request.set_session_id(kBody);
         SubscribeFrameResponse response;
         return forwarder->SubscribeFrame(c, request, &response);
       }},
      {"SendAck",
       [&](grpc::ClientContext* c) {
         SendAckRequest request;
         request.mutable_ack()->set_session_id(kBody);
         SendAckResponse response;
         return forwarder->SendAck(c, request, &response);
       }},
      {"GetChannelInfo",
       [&](grpc::ClientContext* c) {
         GetChannelInfoRequest request;
         request.set_session_id(kBody);
         GetChannelInfoResponse response;
         return forwarder->GetChannelInfo(c, request, &response);
       }},
      {"RequestIFrame",
       [&](grpc::ClientContext* c) {
         RequestIFrameRequest request;
         request.set_session_id(kBody);
         RequestIFrameResponse response;
         return forwarder->RequestIFrame(c, request, &response);
       }},
      {"StreamFrames",
       [&](grpc::ClientContext* c) {
         SubscribeFrameRequest request;
         request.set_session_id(kBody);
         auto reader = stream->StreamFrames(c, request);
         SubscribeFrameResponse message;
         while (reader->Read(&message)) {
         }
         return reader->Finish();
       }},
      {"PublishFrames",
       [&](grpc::ClientContext* c) {
         auto writer = stream->PublishFrames(c);
         PublishFrameRequest request;
         request.set_session_id(kBody);
         writer->Write(request);
         writer->WritesDone();
         PublishFrameResponse answer;
         while (writer->Read(&answer)) {
         }
         return writer->Finish();
       }},
      {"ListSessions",
       [&](grpc::ClientContext* c) {
         ListSessionsRequest request;
         request.set_session_id(kBody);
         ListSessionsResponse response;
         return admin->ListSessions(c, request, &response);
       }},
      {"WatchSession",
       [&](grpc::ClientContext* c) {
         WatchSessionRequest request;
         request.set_session_id(kBody);
         auto reader = admin->WatchSession(c, request);
         WatchedFrame frame;
         while (reader->Read(&frame)) {
         }
         return reader->Finish();
       }},
      {"Unsubscribe",
       [&](grpc::ClientContext* c) {
         UnsubscribeRequest request;
         request.set_session_id(kBody);
         UnsubscribeResponse response;
         return admin->Unsubscribe(c, request, &response);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kDeadline);
    context.AddMetadata("kavo-session-id", "78");
    const grpc::Status status = c.call(&context);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              "kavo-session-id metadata names session '78' but the request "
              "names session 77");
  }
  // The same session in both places, or no metadata at all, is served.
  for (const char* metadata : {"77", ""}) {
    SCOPED_TRACE(std::string("metadata '") + metadata + "'");
    grpc::ClientContext context;
    if (*metadata != '\0') context.AddMetadata("kavo-session-id", metadata);
    EXPECT_TRUE(cases[0].call(&context).ok());
  }
}

TEST_F(FleetTest, StoppedBackendMovesOnlyItsSessionsWhichWorkAfterRejoin) {
  startSessions(/*rejoin=*/true);
  const auto before = placement(fleet_.backends());
  ASSERT_EQ(before.size(), static_cast<size_t>(kSessions));
  // The backend with the most sessions goes.
  std::map<std::string, int> counts;
  for (const auto& [id, backends] : before) ++counts[backends.front()];
  const std::string lost = std::max_element(counts.begin(), counts.end(),
                                            [](const auto& a, const auto& b) {
                                              return a.second < b.second;
                                            })
                               ->first;
  std::vector<FleetSession*> moved;
  std::vector<FleetSession*> kept;
  for (FleetSession* session : all()) {
    (before.at(session->session_id).front() == lost ? moved : kept)
        .push_back(session);
  }
  ASSERT_FALSE(moved.empty());
  ASSERT_FALSE(kept.empty());

  ASSERT_TRUE(fleet_.stop(lost));

  // The lost backend's streams end; the others stay open.
  for (FleetSession* session : moved) {
    SCOPED_TRACE("moved session " + std::to_string(session->session_id));
    ASSERT_TRUE(session->stream->waitForEnd(kDeadline));
    EXPECT_FALSE(session->stream->close().ok());
  }
  for (FleetSession* session : kept) {
    EXPECT_FALSE(session->stream->ended()) << session->session_id;
  }
  // A client without rejoin sees the failure: its server is gone
  // (UNAVAILABLE) or the next server on the ring does not know the session.
  {
    KavoClient plain(fleet_.proxy());
    plain.attach(moved.front()->session_id, "poller");
    SubscribeFrameResponse response;
    const ClientStatus status = plain.poll(kChannel, 0, &response);
    EXPECT_TRUE(status.code() == grpc::StatusCode::UNAVAILABLE ||
                status.message() == "Session not found")
        << status.toString();
  }

  // The kept sessions go on untouched; the moved ones work again once
  // their clients rejoined and a new stream is opened. The poller and the
  // publisher rejoin by themselves on their first failed call (the poller's
  // finds no session, the publisher's no registration).
  publishAll(kept, 1, 5);
  for (FleetSession* session : kept) {
    SCOPED_TRACE("kept session " + std::to_string(session->session_id));
    EXPECT_EQ(session->pollFor(5), range(1, 5));
    EXPECT_TRUE(
        eventually([&] { return session->log.sequences().size() >= 5; }));
    EXPECT_EQ(session->log.sequences(), range(1, 5));
  }
  for (FleetSession* session : moved) {
    SCOPED_TRACE("moved session " + std::to_string(session->session_id));
    // The poller's first poll rejoins; the streamer rejoins explicitly to
    // open its new stream.
    EXPECT_EQ(session->pollFor(0), std::vector<uint64_t>{});
    ASSERT_TRUE(session->streamer.rejoin().ok());
    // Nothing was published before the stop, so the log is still empty.
    session->stream =
        session->streamer.subscribe(kChannel, 0, session->log.handler());
  }
  publishAll(moved, 1, 5);
  for (FleetSession* session : moved) {
    SCOPED_TRACE("moved session " + std::to_string(session->session_id));
    EXPECT_EQ(session->pollFor(5), range(1, 5));
    EXPECT_TRUE(
        eventually([&] { return session->log.sequences().size() >= 5; }));
    EXPECT_EQ(session->log.sequences(), range(1, 5));
  }

  std::vector<std::string> remaining;
  for (const std::string& backend : fleet_.backends()) {
    if (backend != lost) remaining.push_back(backend);
  }
  const auto after = placement(remaining);
  ASSERT_EQ(after.size(), static_cast<size_t>(kSessions));
  for (const auto& [id, backends] : after) {
    SCOPED_TRACE("session " + std::to_string(id));
    ASSERT_EQ(backends.size(), 1u);
    if (before.at(id).front() != lost) {
      EXPECT_EQ(backends.front(), before.at(id).front()) << "moved";
    }
  }
}

}  // namespace
}  // namespace kavo::test
