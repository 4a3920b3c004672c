/*
 * Keeps an in-memory registry of sessions, each holding its clients and channels, and runs joins,
 * publishes, flow control and idle removal against it. A join creates a session or is checked
 * against the existing one, and the other calls then find that session by id. A publish passes
 * through the registry to a channel's queue, then into the flow-control windows that decide
 * whether the publisher should pause. One registry mutex guards the sessions and the flow windows,
 * while channels and acknowledgements lock themselves. A background pass unlinks sessions that
 * have been idle too long and have no open stream, then reports them.
 */
#include "session/session_manager.h"

#include <cmath>
#include <utility>

#include "common/console.h"
#include "common/text_escape.h"
#include "common/text_format.h"

namespace kavo {
namespace {

// Absolute, not relative: against a stored 60.0, a proposal of 60.005 matches and 60.5 does not.
constexpr float kRateTolerance = 0.01f;

// A requested value of zero or below means the join proposes nothing, so it agrees with whatever
// is stored.
bool differs(float requested, float stored) {
  return requested > 0 && std::fabs(requested - stored) > kRateTolerance;
}

// Values outside 1 to 3 are not stored by applyProposals, so a new session keeps its default of 1.
// The joining client learns the value in force from the response.
bool isSyncWindow(uint32_t value) { return value >= 1 && value <= 3; }

// limits_ is const, so the account has to be in place before the member is initialised. Taking the
// limits by value lets the constructor pass its own copy through here.
SessionLimits withAccount(SessionLimits limits,
                          std::shared_ptr<QueueByteAccount> account) {
  limits.channel.account = std::move(account);
  return limits;
}

// The count is of list entries, not of distinct ids, because requestLimitRefusal tests the raw
// list length.
std::string tooManyChannels(const char* list, int count, size_t limit) {
  return "Channel limit exceeded: the join names " + std::to_string(count) +
         " " + list + " channels, channel.max_channels_per_session is " +
         std::to_string(limit);
}

}  // namespace

SessionManager::SessionManager() : SessionManager(wallClockMicros) {}

SessionManager::SessionManager(MicrosClock clock)
    : SessionManager(SessionLimits{}, std::move(clock)) {}

// Members are initialised in declaration order, and queue_account_ is declared before limits_, so
// the account exists by the time withAccount stores it. Swapping the two declarations would put an
// unconstructed pointer into the channel limits.
SessionManager::SessionManager(SessionLimits limits, MicrosClock clock)
    : clock_(std::move(clock)),
      queue_account_(
          std::make_shared<QueueByteAccount>(limits.max_total_queue_bytes)),
      limits_(withAccount(std::move(limits), queue_account_)) {}

// A cleanup pass walks the sessions and both tables, so the thread must have ended before any
// member is destroyed.
SessionManager::~SessionManager() { stopCleanupThread(); }

// ---------------------------------------------------------------------------
// Sessions and channels

JoinSessionResponse SessionManager::joinSession(
    const JoinSessionRequest& request) {
  // Sets nothing but the failure flag and the text, so a refused client learns none of the
  // session's values.
  auto refuse = [](std::string error) {
    JoinSessionResponse refused;
    refused.set_success(false);
    refused.set_error(std::move(error));
    return refused;
  };
  // Reads only the request and the constant limits, so an oversized join is turned away without
  // waiting for the registry lock.
  if (auto error = requestLimitRefusal(request)) return refuse(*error);
  // sessions_mutex_ is held for the whole join, including channel creation,
  // the channels' registration (each takes its channel mutex inside) and the
  // debug lines, so joins are strictly serialised. The checks above bound
  // that work by the channel limit.
  MutexLock lock(sessions_mutex_);
  auto found = sessions_.find(request.session_id());
  const Session* existing = found == sessions_.end() ? nullptr : &found->second;
  // Has to come before createSession. Otherwise a refused join would leave an empty session behind
  // that counts towards max_sessions.
  if (auto error = capacityRefusal(request, existing)) return refuse(*error);
  Session* session = nullptr;
  if (existing == nullptr) {
    // Nothing after this point refuses the join, so a session created here also gets its client
    // registered. The pointer stays valid while channels and clients are added, since map elements
    // do not move.
    session = &createSession(request.session_id());
    applyProposals(request, *session);
  } else {
    // An existing session keeps its negotiated values. The join is only compared with them, and
    // this happens before registerClient so that a mismatch leaves no trace of the client.
    if (std::optional<std::string> error = refusal(request, found->second)) {
      return refuse(*error);
    }
    session = &found->second;
  }
  registerClient(request, *session);
  session->last_activity = clock_();
  // Must follow registerClient, because the joining client counts. With expected_clients 2, the
  // first join gives 2 <= 1, not ready, and a second name gives 2 <= 2, ready. A repeat join under
  // the same name adds no entry and so does not bring the session closer to ready. An expected
  // count of 0 makes the session ready at once.
  session->session_ready = session->expected_clients == 0 ||
                           session->expected_clients <= session->clients.size();
  return acceptedResponse(*session);
}

// The length is in bytes, so a name with multi-byte characters reaches the limit with fewer
// characters. A name exactly at the limit is accepted.
std::optional<std::string> SessionManager::clientNameRefusal(
    const std::string& name) const {
  if (name.size() <= limits_.max_client_name_bytes) return std::nullopt;
  return "Client name too long: " + std::to_string(name.size()) +
         " bytes, limits.max_client_name_bytes is " +
         std::to_string(limits_.max_client_name_bytes);
}

// Each list is held to the limit separately and duplicates count, so a join that passes can still
// carry up to twice the limit in entries. capacityRefusal then counts distinct ids against the
// session's total.
std::optional<std::string> SessionManager::requestLimitRefusal(
    const JoinSessionRequest& request) const {
  if (auto error = clientNameRefusal(request.client_name())) return error;
  const size_t limit = limits_.max_channels_per_session;
  if (static_cast<size_t>(request.publish_channels_size()) > limit) {
    return tooManyChannels("publish", request.publish_channels_size(), limit);
  }
  if (static_cast<size_t>(request.subscribe_channels_size()) > limit) {
    return tooManyChannels("subscribe", request.subscribe_channels_size(),
                           limit);
  }
  return std::nullopt;
}

std::optional<std::string> SessionManager::capacityRefusal(
    const JoinSessionRequest& request, const Session* session) const {
  // Joining a session that already exists is possible even when the registry is full, since it
  // adds no entry.
  if (session == nullptr && sessions_.size() >= limits_.max_sessions) {
    return "Session limit reached: the server already holds " +
           std::to_string(sessions_.size()) +
           " sessions, limits.max_sessions is " +
           std::to_string(limits_.max_sessions);
  }
  // A name already in the session may join again when the session is full, because its entry is
  // reused.
  if (session != nullptr &&
      session->clients.count(request.client_name()) == 0 &&
      session->clients.size() >= limits_.max_clients_per_session) {
    return "Client limit reached: session " +
           std::to_string(request.session_id()) + " already has " +
           std::to_string(session->clients.size()) +
           " clients, limits.max_clients_per_session is " +
           std::to_string(limits_.max_clients_per_session);
  }
  // At most twice the limit of ids to look at, after requestLimitRefusal.
  std::set<uint32_t> added;
  // Collects only ids that are new to the session, and the set folds together an id named twice or
  // in both lists. With a limit of 4 and channels 1, 2 and 3 present, publishing 3 and 4 and
  // subscribing to 4 and 5 adds {4, 5}. That makes 3 + 2 = 5 channels, so the join is refused.
  auto count = [&](const ChannelConfig& config) {
    if (session == nullptr ||
        session->channels.count(config.channel_id()) == 0) {
      added.insert(config.channel_id());
    }
  };
  for (const ChannelConfig& config : request.publish_channels()) count(config);
  for (const ChannelConfig& config : request.subscribe_channels())
    count(config);
  const size_t existing = session == nullptr ? 0 : session->channels.size();
  if (existing + added.size() <= limits_.max_channels_per_session) {
    return std::nullopt;
  }
  return "Channel limit exceeded: session " +
         std::to_string(request.session_id()) + " would have " +
         std::to_string(existing + added.size()) +
         " channels, channel.max_channels_per_session is " +
         std::to_string(limits_.max_channels_per_session);
}

// Runs only for the join that creates the session. A zero, empty or out-of-range field leaves the
// Session default in place: "async" control, a flow window of 10, a speed ratio of 1.0 and a sync
// window of 1.
void SessionManager::applyProposals(const JoinSessionRequest& request,
                                    Session& session) {
  if (request.update_rate_hz() > 0) {
    session.update_rate_hz = request.update_rate_hz();
  }
  if (request.speed_ratio_threshold() > 0) {
    session.speed_ratio_threshold = request.speed_ratio_threshold();
  }
  if (request.expected_clients() != 0) {
    session.expected_clients = request.expected_clients();
  }
  if (request.flow_control_window_size() != 0) {
    session.flow_control_window_size = request.flow_control_window_size();
  }
  if (!request.coupling_mode().empty()) {
    session.coupling_mode = request.coupling_mode();
  }
  if (!request.control_mode().empty()) {
    session.control_mode = request.control_mode();
  }
  if (isSyncWindow(request.sync_window_size())) {
    session.sync_window_size = request.sync_window_size();
  }
}

// Fields the join leaves unset are skipped, so a client may join with nothing but its name and
// channels. The checks stop at the first mismatch. expected_clients is not compared: the value
// from the creating join stands and a different one is ignored.
std::optional<std::string> SessionManager::refusal(
    const JoinSessionRequest& request, const Session& session) {
  // The stored rate is 0 when the creating join proposed none, so a later join that proposes 60 is
  // a mismatch rather than a late setting.
  if (differs(request.update_rate_hz(), session.update_rate_hz)) {
    return "update_rate_hz mismatch: expected " +
           sixDecimals(session.update_rate_hz) + " but got " +
           sixDecimals(request.update_rate_hz());
  }
  // Only asynchronous sessions let the threshold steer pauses.
  if (session.control_mode == "async" &&
      differs(request.speed_ratio_threshold(), session.speed_ratio_threshold)) {
    return "speed_ratio_threshold mismatch: expected " +
           sixDecimals(session.speed_ratio_threshold) + " but got " +
           sixDecimals(request.speed_ratio_threshold());
  }
  if (request.flow_control_window_size() != 0 &&
      request.flow_control_window_size() != session.flow_control_window_size) {
    return std::string("flow_control_window_size mismatch");
  }
  if (!request.coupling_mode().empty() &&
      request.coupling_mode() != session.coupling_mode) {
    return "coupling_mode mismatch: expected '" + session.coupling_mode +
           "' but got '" + request.coupling_mode() +
           "'. All clients in a session must use the same coupling mode!";
  }
  if (!request.control_mode().empty() &&
      request.control_mode() != session.control_mode) {
    return "control_mode mismatch: expected '" + session.control_mode +
           "' but got '" + request.control_mode() +
           "'. All clients in a session must use the same control mode!";
  }
  // Tests the mode named by the join itself. The check above has already shown that the session is
  // "sync" too. A join that leaves control_mode empty has its sync window ignored.
  if (request.control_mode() == "sync" && request.sync_window_size() != 0 &&
      request.sync_window_size() != session.sync_window_size) {
    return "sync_window_size mismatch: expected " +
           std::to_string(session.sync_window_size) + " but got " +
           std::to_string(request.sync_window_size());
  }
  return std::nullopt;
}

// Runs after every refusal check, since it changes the session as it goes. It covers the publish
// list first, so a new channel named in both lists is created with the types from its publish
// entry.
void SessionManager::registerClient(const JoinSessionRequest& request,
                                    Session& session) {
  const std::string& name = request.client_name();
  // A client that joins again keeps what it registered before: its summary
  // is the union of its joins, as the channels' own registrations are.
  ClientSummary& summary = session.clients[name];
  summary.client_name = name;
  for (const ChannelConfig& config : request.publish_channels()) {
    const uint32_t id = config.channel_id();
    summary.publish_channels.insert(id);
    // Looks the session up again by id and finds the one joinSession is working on, because the
    // lock has been held throughout. The declared types matter only if this call creates the
    // channel.
    auto channel = getOrCreateChannel(
        session.session_id, id, config.channel_type(), config.data_type());
    if (!channel) {
      Console::err("[❌ JoinSession ERROR] Failed to create/get channel " +
                   std::to_string(id) + " for publisher '" +
                   escapeControl(name) + "'");
      continue;
    }
    channel->addPublisher(name);
    Console::out(
        "[🔍 JoinSession DEBUG] Added publisher '" + escapeControl(name) +
        "' to channel " + std::to_string(id) +
        " (type=" + std::to_string(static_cast<int>(config.channel_type())) +
        ", data_type=" + std::to_string(static_cast<int>(config.data_type())) +
        ")");
  }
  for (const ChannelConfig& config : request.subscribe_channels()) {
    const uint32_t id = config.channel_id();
    summary.subscribe_channels.insert(id);
    auto channel = getOrCreateChannel(
        session.session_id, id, config.channel_type(), config.data_type());
    if (channel) channel->addSubscriber(name);
  }
}

// Describes the whole session rather than the joining client: the channels listed include those
// other clients registered. It reads session_ready as stored, so joinSession has to update that
// first.
JoinSessionResponse SessionManager::acceptedResponse(const Session& session) {
  JoinSessionResponse response;
  response.set_success(true);
  response.set_session_id(session.session_id);
  response.set_client_count(static_cast<uint32_t>(session.clients.size()));
  response.set_session_ready(session.session_ready);
  response.set_update_rate_hz(session.update_rate_hz);
  response.set_speed_ratio_threshold(session.speed_ratio_threshold);
  response.set_flow_control_window_size(session.flow_control_window_size);
  response.set_sync_window_size(session.sync_window_size);
  if (!session.coupling_mode.empty()) {
    response.set_coupling_mode(session.coupling_mode);
  }
  if (!session.control_mode.empty()) {
    response.set_control_mode(session.control_mode);
  }
  for (const auto& [name, client] : session.clients) {
    response.add_connected_clients(name);
  }
  for (const auto& [id, channel] : session.channels) {
    response.add_registered_channels(id);
  }
  return response;
}

// Callers check that the id is absent. For an id already present, this would reset the times and
// replace the queue account while existing channels went on charging the old one.
SessionManager::Session& SessionManager::createSession(uint32_t session_id) {
  Session& session = sessions_[session_id];
  session.session_id = session_id;
  session.created_at = clock_();
  // Copies the first reading instead of asking the clock again, so a new session starts with
  // exactly zero idle time.
  session.last_activity = session.created_at;
  session.queue_account =
      std::make_shared<QueueByteAccount>(limits_.max_queue_bytes_per_session);
  return session;
}

// The first caller to name a channel fixes its type and data type. Later calls return the same
// channel and ignore theirs.
std::shared_ptr<Channel> SessionManager::getOrCreateChannel(
    uint32_t session_id, uint32_t channel_id, ChannelType channel_type,
    DataType data_type) {
  auto found = sessions_.find(session_id);
  Session& session =
      found != sessions_.end() ? found->second : createSession(session_id);
  // The subscript inserts a null pointer for a new id, and the reference lets the code below fill
  // that entry in place.
  std::shared_ptr<Channel>& slot = session.channels[channel_id];
  if (!slot) {
    // The copied limits already carry the server-wide account set at construction. Adding the
    // session's account gives the channel both, so its queue can be charged against the server
    // budget and the session budget.
    ChannelLimits limits = limits_.channel;
    limits.session_account = session.queue_account;
    slot =
        std::make_shared<Channel>(channel_id, channel_type, data_type,
                                  Channel::kDefaultCapacity, std::move(limits));
  }
  return slot;
}

bool SessionManager::findSession(uint32_t session_id) const {
  MutexLock lock(sessions_mutex_);
  return sessions_.count(session_id) != 0;
}

// A missing session and a missing channel both come back as null. Callers that must tell them
// apart use lookupChannel.
std::shared_ptr<Channel> SessionManager::findChannel(
    uint32_t session_id, uint32_t channel_id) const {
  return lookupChannel(session_id, channel_id).channel;
}

SessionManager::ChannelLookup SessionManager::lookupChannel(
    uint32_t session_id, uint32_t channel_id) const {
  ChannelLookup result;
  MutexLock lock(sessions_mutex_);
  auto session = sessions_.find(session_id);
  if (session == sessions_.end()) return result;
  result.session_found = true;
  auto channel = session->second.channels.find(channel_id);
  if (channel != session->second.channels.end()) {
    result.channel = channel->second;
  }
  return result;
}

void SessionManager::touchSession(uint32_t session_id) {
  MutexLock lock(sessions_mutex_);
  auto session = sessions_.find(session_id);
  if (session != sessions_.end()) session->second.last_activity = clock_();
}

// Each call that returns true needs one closeStream. A missing one leaves open_streams above zero,
// and cleanup then skips the session however long it is idle.
bool SessionManager::openStream(uint32_t session_id) {
  MutexLock lock(sessions_mutex_);
  auto session = sessions_.find(session_id);
  if (session == sessions_.end()) return false;
  ++session->second.open_streams;
  session->second.last_activity = clock_();
  return true;
}

void SessionManager::closeStream(uint32_t session_id) {
  MutexLock lock(sessions_mutex_);
  auto session = sessions_.find(session_id);
  // The counter is unsigned, so decrementing at zero would wrap to a huge value and exempt the
  // session from cleanup. An unmatched close is ignored and does not refresh the session.
  if (session == sessions_.end() || session->second.open_streams == 0) return;
  --session->second.open_streams;
  session->second.last_activity = clock_();
}

GetChannelInfoResponse SessionManager::getChannelInfo(uint32_t session_id,
                                                      uint32_t channel_id) {
  GetChannelInfoResponse response;
  response.set_success(false);
  // Order: sessions_mutex_, then each channel's mutex inside summary().
  MutexLock lock(sessions_mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) {
    response.set_error("Session not found");
    return response;
  }
  Session& session = found->second;
  session.last_activity = clock_();
  // Success means that the session exists. Asking for a channel id it lacks still succeeds, with
  // an empty channel list.
  response.set_success(true);
  auto add = [&response](const Channel& channel) {
    const ChannelSummary summary = channel.summary();
    ChannelInfo* info = response.add_channels();
    info->set_channel_id(summary.channel_id);
    info->set_channel_type(CHANNEL_TYPE_GENERIC);
    info->set_data_type(DATA_TYPE_UNSPECIFIED);
    info->set_publisher_count(summary.publisher_count);
    info->set_subscriber_count(summary.subscriber_count);
    info->set_queue_size(summary.queue_size);
  };
  if (channel_id != 0) {
    auto channel = session.channels.find(channel_id);
    if (channel != session.channels.end()) add(*channel->second);
    return response;
  }
  for (const auto& [id, channel] : session.channels) add(*channel);
  return response;
}

// Sessions and channels cannot be added or removed during the copy. Queue figures can still change
// between two channels, since holders of a channel pointer do not need the registry lock to use
// it.
std::vector<SessionSummary> SessionManager::snapshotSessions() const {
  std::vector<SessionSummary> result;
  // Order: sessions_mutex_, then each channel's mutex inside summary().
  MutexLock lock(sessions_mutex_);
  result.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) {
    SessionSummary summary;
    summary.session_id = id;
    summary.client_count = static_cast<uint32_t>(session.clients.size());
    summary.channel_count = static_cast<uint32_t>(session.channels.size());
    for (const auto& [channel_id, channel] : session.channels) {
      summary.channels.push_back(channel->summary());
    }
    result.push_back(std::move(summary));
  }
  return result;
}

std::vector<SessionDetail> SessionManager::describeSessions(
    std::optional<uint32_t> session_id, uint32_t from_id, size_t limit) const {
  std::vector<SessionDetail> result;
  // The channels of each session, read after sessions_mutex_ is released.
  std::vector<std::vector<std::shared_ptr<Channel>>> channels;
  {
    MutexLock lock(sessions_mutex_);
    // One session is looked up, not searched for.
    auto it = session_id ? sessions_.find(*session_id)
                         : sessions_.lower_bound(from_id);
    auto end =
        session_id && it != sessions_.end() ? std::next(it) : sessions_.end();
    for (; it != end && result.size() < limit; ++it) {
      const auto& [id, session] = *it;
      // Only matters when a single session is asked for, since lower_bound already starts at
      // from_id. Asking for session 3 with from_id 5 finds it and skips it, giving an empty
      // result.
      if (id < from_id) continue;
      result.push_back(describe(session));
      result.back().pauses = flow_table_.pauseRecords(id);
      // Grows in step with result, so channels[i] belongs to result[i] in the loop below. A
      // session without channels still needs its empty entry.
      channels.emplace_back();
      for (const auto& [channel_id, channel] : session.channels) {
        channels.back().push_back(channel);
      }
    }
  }
  // The copied shared pointers keep the channels alive here even if cleanup removes their session
  // in the meantime.
  for (size_t i = 0; i < result.size(); ++i) {
    for (const std::shared_ptr<Channel>& channel : channels[i]) {
      result[i].channels.push_back(channel->detail());
    }
  }
  return result;
}

SessionDetail SessionManager::describe(const Session& session) {
  SessionDetail detail;
  detail.session_id = session.session_id;
  detail.created_at = session.created_at;
  detail.last_activity = session.last_activity;
  detail.update_rate_hz = session.update_rate_hz;
  detail.flow_control_window_size = session.flow_control_window_size;
  detail.speed_ratio_threshold = session.speed_ratio_threshold;
  detail.expected_clients = session.expected_clients;
  detail.session_ready = session.session_ready;
  detail.coupling_mode = session.coupling_mode;
  detail.control_mode = session.control_mode;
  detail.sync_window_size = session.sync_window_size;
  for (const auto& [name, client] : session.clients) {
    detail.clients.push_back(client);
  }
  return detail;
}

UnsubscribeResult SessionManager::unsubscribe(uint32_t session_id,
                                              uint32_t channel_id,
                                              const std::string& client_name) {
  using Outcome = UnsubscribeResult::Outcome;
  // Order: sessions_mutex_, then the channel's mutex in removeSubscriber, so
  // that a join cannot re-register the client in between.
  MutexLock lock(sessions_mutex_);
  auto session = sessions_.find(session_id);
  if (session == sessions_.end()) return {Outcome::kSessionNotFound, 0};
  auto channel = session->second.channels.find(channel_id);
  if (channel == session->second.channels.end()) {
    return {Outcome::kChannelNotFound, 0};
  }
  // An empty optional means that the client had no subscription, whereas 0 means that one was
  // removed without releasing any frames.
  const std::optional<uint64_t> released =
      channel->second->removeSubscriber(client_name);
  if (!released) return {Outcome::kNotSubscribed, 0};
  // Keeps the summary in line with the channel's own registration. The client entry itself stays,
  // so the client count and the session's readiness do not change.
  auto client = session->second.clients.find(client_name);
  if (client != session->second.clients.end()) {
    client->second.subscribe_channels.erase(channel_id);
  }
  return {Outcome::kDone, *released};
}

std::vector<ClientSummary> SessionManager::listSessionClients(
    uint32_t session_id) const {
  std::vector<ClientSummary> result;
  MutexLock lock(sessions_mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return result;
  for (const auto& [name, client] : found->second.clients) {
    result.push_back(client);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Acknowledgements and flow control

void SessionManager::recordAck(uint32_t session_id,
                               const std::string& client_name,
                               uint32_t channel_id, uint64_t acked_sequence) {
  // The lambda takes sessions_mutex_ through lookupChannel each time it is called, so recordAck
  // must not be entered with that mutex held. It gives the table a way to ask whether a channel
  // currently exists in the session.
  ack_table_.record(
      session_id, client_name, channel_id, acked_sequence,
      limits_.max_channels_per_session, [this, session_id](uint32_t channel) {
        return lookupChannel(session_id, channel).channel != nullptr;
      });
}

// Reads the acknowledgement table alone, without the registry lock, so it does not check that the
// session still exists.
uint64_t SessionManager::ackedSequence(uint32_t session_id,
                                       const std::string& client_name,
                                       uint32_t channel_id) const {
  return ack_table_.acked(session_id, client_name, channel_id);
}

std::string SessionManager::otherClient(uint32_t session_id,
                                        const std::string& client_name) const {
  MutexLock lock(sessions_mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return std::string();
  return firstOtherClient(found->second, client_name);
}

// Takes the first differing name in map order. With clients a, b and c, the answer for a is b, and
// for both b and c it is a. Callers already hold the registry lock, which is why publish uses this
// and not otherClient.
std::string SessionManager::firstOtherClient(const Session& session,
                                             const std::string& client_name) {
  for (const auto& [name, client] : session.clients) {
    if (name != client_name) return name;
  }
  return std::string();
}

void SessionManager::countPublished(uint32_t session_id,
                                    const std::string& client_name) {
  MutexLock lock(sessions_mutex_);
  flow_table_.countPublished(session_id, client_name);
}

// Runs the rule without counting a frame, whereas publish does both under one lock. An unknown
// session gets a default action.
FlowControlAction SessionManager::computeFlowControl(
    uint32_t session_id, const std::string& client_name) {
  MutexLock lock(sessions_mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return FlowControlAction();
  return applyFlowRule(found->second, client_name);
}

FlowControlAction SessionManager::applyFlowRule(
    const Session& session, const std::string& client_name) {
  // A pause needs someone to wait for, so a session that is not ready or has a single client gets
  // the default action. So does a "sync" session.
  if (!session.session_ready || session.clients.size() <= 1 ||
      session.control_mode == "sync") {
    return FlowControlAction();
  }
  FlowRuleInput input;
  input.window_size = session.flow_control_window_size;
  input.speed_ratio_threshold = session.speed_ratio_threshold;
  input.clients.reserve(session.clients.size());
  // The table knows nothing of the registry, so it is given the current client names. The same
  // list is reused for the window reset below.
  for (const auto& [name, client] : session.clients) {
    input.clients.push_back(name);
  }
  FlowDecision decision =
      flow_table_.decide(session.session_id, client_name, input);
  if (decision.action.action() == FlowControlAction::PAUSE_CYCLES) {
    flow_table_.notePause(session.session_id, client_name, clock_(),
                          decision.action.pause_cycles());
  }
  // Comes after the decision, which was made from the counts this clears. The action to return is
  // already held in decision, so the reset does not alter it.
  if (decision.reset_windows) {
    flow_table_.resetWindows(session.session_id, input.clients);
  }
  return decision.action;
}

PublishOutcome SessionManager::publish(
    uint32_t session_id, uint32_t channel_id, const std::string& client_name,
    std::shared_ptr<const std::string> payload) {
  PublishOutcome outcome;
  // Order: sessions_mutex_, then the channel's mutex inside offer().
  MutexLock lock(sessions_mutex_);
  auto found = sessions_.find(session_id);
  // Each early return leaves the later fields at their defaults, so the two found flags tell the
  // caller how far the publish got.
  if (found == sessions_.end()) return outcome;
  outcome.session_found = true;
  Session& session = found->second;
  auto channel = session.channels.find(channel_id);
  if (channel == session.channels.end()) return outcome;
  outcome.channel_found = true;
  // The payload is moved into the channel here, so nothing below may use it.
  outcome.enqueue = channel->second->offer(client_name, std::move(payload));
  // A refused frame still counts as activity.
  session.last_activity = clock_();
  // A refused frame is not added to the publisher's window and cannot trigger a pause.
  if (outcome.enqueue.result != EnqueueResult::kQueued) return outcome;
  outcome.other_client = firstOtherClient(session, client_name);
  // Counted before the rule runs, so the decision includes the frame just queued.
  flow_table_.countPublished(session_id, client_name);
  outcome.flow_control = applyFlowRule(session, client_name);
  return outcome;
}

// An empty result covers both an unknown session and a client that is alone, so it does not show
// whether the session was refreshed.
std::string SessionManager::touchForDelivery(uint32_t session_id,
                                             const std::string& client_name) {
  MutexLock lock(sessions_mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return std::string();
  found->second.last_activity = clock_();
  return firstOtherClient(found->second, client_name);
}

// Takes the registry lock because the flow table has none of its own. The statistics calls below
// do so for the same reason.
std::optional<FlowControlStats> SessionManager::findFlowControlStats(
    uint32_t session_id, const std::string& client_name) const {
  MutexLock lock(sessions_mutex_);
  return flow_table_.findStats(session_id, client_name);
}

void SessionManager::resetFlowControlStats() {
  MutexLock lock(sessions_mutex_);
  flow_table_.resetStats();
}

FlowControlStatsMap SessionManager::takeFlowControlStats() {
  MutexLock lock(sessions_mutex_);
  return flow_table_.takeStats();
}

uint64_t SessionManager::flowWindowCount(uint32_t session_id,
                                         const std::string& client_name) const {
  MutexLock lock(sessions_mutex_);
  return flow_table_.windowCount(session_id, client_name);
}

// ---------------------------------------------------------------------------
// Idle cleanup

void SessionManager::setCleanupCallback(CleanupCallback callback) {
  // The cleanup pass holds this mutex while it runs the callback, so replacing the callback waits
  // for a delivery in progress. Once this returns, the old callback is no longer running. Calling
  // it from inside the callback would block on itself.
  MutexLock lock(callback_mutex_);
  cleanup_callback_ = std::move(callback);
}

void SessionManager::startCleanupThread(int64_t idle_timeout_us,
                                        int64_t interval_us) {
  MutexLock control(cleanup_control_mutex_);
  // A second start keeps the first timeout and interval. To change them, stop the thread and start
  // it again.
  if (cleanup_task_.running()) return;
  // Stored before the task starts, so that the first pass already sees the new timeout.
  idle_timeout_us_.store(idle_timeout_us);
  cleanup_task_.start(interval_us, [this] { cleanupIdleSessions(); });
}

void SessionManager::stopCleanupThread() {
  // Held while the thread is joined, so a concurrent start waits until the old thread has ended.
  // The pass does not take this mutex itself, which lets the join finish. A callback that called
  // stop would wait for its own thread.
  MutexLock control(cleanup_control_mutex_);
  cleanup_task_.stop();
}

// May also be called directly. Until startCleanupThread has stored a timeout it is 0, and a pass
// then removes every session without an open stream whose last activity lies before the current
// clock reading.
void SessionManager::cleanupIdleSessions() {
  std::vector<uint32_t> removed;
  std::vector<SessionLifecycleStats> records;
  // Removed sessions are destroyed after the lock is released, so that the
  // frames of their last channel references are freed outside it.
  std::vector<decltype(sessions_)::node_type> graveyard;
  {
    // sessions_mutex_ is held only to find and unlink the idle sessions;
    // their records go to the callback after it is released.
    MutexLock lock(sessions_mutex_);
    // One reading serves the whole pass, so all sessions are judged against the same instant and
    // share one cleaned_at.
    const int64_t now = clock_();
    const int64_t idle_timeout = idle_timeout_us_.load();
    for (const auto& [id, session] : sessions_) {
      // The comparison is strict: with a timeout of 30000000 microseconds, a session idle for
      // exactly that long stays and one idle for 30000001 goes. An open stream protects a session
      // whatever its last activity.
      if (session.open_streams == 0 &&
          now - session.last_activity > idle_timeout) {
        // Ids are only gathered here, because extracting an entry inside this loop would
        // invalidate the iterator it stands on.
        removed.push_back(id);
      }
    }
    if (removed.empty()) return;
    graveyard.reserve(removed.size());
    records.reserve(removed.size());
    for (uint32_t id : removed) {
      // Done under the same lock as the unlinking, so a client that rejoins under this id cannot
      // meet the old session's windows.
      flow_table_.eraseSession(id);
      // Extracting unlinks the entry without destroying it, so the session can still be read for
      // its record and then handed to the graveyard.
      auto node = sessions_.extract(id);
      const Session& session = node.mapped();
      SessionLifecycleStats record;
      record.session_id = id;
      record.created_at = session.created_at;
      record.last_activity = session.last_activity;
      record.cleaned_at = now;
      record.client_count = static_cast<uint32_t>(session.clients.size());
      record.channel_count = static_cast<uint32_t>(session.channels.size());
      record.reason = "idle_timeout";
      records.push_back(std::move(record));
      graveyard.push_back(std::move(node));
    }
  }
  {
    // Held across all the records of the pass, so they go to the same callback. A slow callback
    // delays setCleanupCallback but not joins or publishes, as the registry lock is already free.
    MutexLock callback_lock(callback_mutex_);
    if (cleanup_callback_) {
      for (const SessionLifecycleStats& record : records) {
        cleanup_callback_(record);
      }
    }
  }
  // A channel that a caller still holds through findChannel or lookupChannel outlives this. Only
  // the session's own references are dropped.
  graveyard.clear();
  // The acknowledgements go after the pass, since the acknowledgement
  // table's lock is never taken inside sessions_mutex_. A session that
  // rejoins under a removed id meanwhile may lose the acks it gathered in
  // that instant; it never inherits the removed session's.
  for (uint32_t id : removed) ack_table_.eraseSession(id);
}

}  // namespace kavo
