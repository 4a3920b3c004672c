/*
 * Serves short HTTP answers from a single thread that polls its sockets. run() repeats pollOnce(),
 * which waits on the wake, listening and client descriptors, then reads, writes, closes what is
 * overdue and accepts. A connection goes one way: readFrom() collects the head, handle() gets a
 * response, answer() turns it into bytes and writeTo() sends them and closes. The connection table
 * has no lock: the thread alone uses it while running, and stop() touches it after joining.
 * Closing erases the entry, so a Connection reference must not be used after a call that may close
 * it.
 */
#include "metrics/operator_http_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "common/console.h"

namespace kavo {
namespace {

constexpr std::chrono::milliseconds kAcceptPause(100);
constexpr std::chrono::milliseconds kLongestPoll(1000);

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

// A sixteenth of the descriptors the process may open, so that the rest
// stay for the gRPC server's connections.
size_t descriptorShare() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  // A limit of 1024 gives 64; one below 16 would give 0 and is raised to 1.
  return std::max<size_t>(1, static_cast<size_t>(limit.rlim_cur / 16));
}

// The end of the request head in `input` (just past its empty line), or 0.
size_t headEnd(const std::string& input) {
  const size_t crlf = input.find("\r\n\r\n");
  const size_t lf = input.find("\n\n");
  const size_t crlf_end = crlf == std::string::npos ? 0 : crlf + 4;
  const size_t lf_end = lf == std::string::npos ? 0 : lf + 2;
  if (crlf_end == 0) return lf_end;
  if (lf_end == 0) return crlf_end;
  // With both kinds present the earlier one ends the head; the later may belong to what follows
  // it.
  return std::min(crlf_end, lf_end);
}

HttpResponse plain(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// A listening, non-blocking socket on host:port, or -1.
int listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // With AI_PASSIVE a null host stands for the wildcard address, so an empty host listens on all
  // local interfaces.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(),
                  &hints, &found) != 0) {
    return -1;
  }
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  at->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      // Back to -1 so that the loop goes on to the next address; the first one that listens ends
      // it.
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

OperatorHttpServer::OperatorHttpServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {}

OperatorHttpServer::~OperatorHttpServer() { stop(); }

bool OperatorHttpServer::start(const std::string& host, int port) {
  // Already running: a second thread and new descriptors would overwrite those in use.
  if (thread_.joinable()) return false;
  max_connections_ = std::max<size_t>(
      1, std::min(options_.max_connections, descriptorShare()));
  listen_fd_ = listenOn(host, port);
  if (listen_fd_ < 0) return false;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  thread_ = std::thread(&OperatorHttpServer::run, this);
  return true;
}

void OperatorHttpServer::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  // Joined before anything is closed, as the thread would otherwise go on using descriptor numbers
  // that may already belong to something else.
  thread_.join();
  for (auto& [fd, connection] : connections_) ::close(fd);
  connections_.clear();
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void OperatorHttpServer::run() {
  for (;;) {
    pollfd wake{wake_fd_, POLLIN, 0};
    // A look without waiting. The eventfd is never read, so it stays readable and this sees the
    // stop even when pollOnce() was the first to wake.
    if (::poll(&wake, 1, 0) > 0) return;
    // Nothing thrown may end the thread: the port would stop answering.
    try {
      pollOnce();
    } catch (const std::exception& e) {
      if (failures_.isNew(e.what())) {
        Console::err(std::string("⚠️  The metrics endpoint failed: ") +
                     e.what() + "; it carries on");
      }
    }
  }
}

void OperatorHttpServer::pollOnce() {
  const Clock::time_point now = Clock::now();
  std::vector<pollfd> fds;
  fds.push_back({wake_fd_, POLLIN, 0});
  const bool accepting = now >= accept_paused_until_;
  // While paused it keeps its place with no events asked for: clients then start at index 2 in
  // either case, and the queued connections do not make poll return at once.
  fds.push_back({listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0});
  Clock::time_point wake_at = now + kLongestPoll;
  if (!accepting) wake_at = std::min(wake_at, accept_paused_until_);
  for (const auto& [fd, connection] : connections_) {
    fds.push_back(
        {fd, static_cast<short>(connection.answering ? POLLOUT : POLLIN), 0});
    wake_at = std::min(wake_at, connection.deadline);
  }
  // The cast drops fractions, so one millisecond is added: 2.4 ms to a deadline waits 3, not 2 and
  // then another pass in vain.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      wake_at - now + std::chrono::milliseconds(1));
  const int ready =
      ::poll(fds.data(), fds.size(),
             static_cast<int>(std::max<int64_t>(0, wait.count())));
  if (ready < 0) return;  // EINTR: the next pass polls again
  if (fds[0].revents != 0) return;
  for (size_t i = 2; i < fds.size(); ++i) {
    // POLLERR and POLLHUP come unasked; the recv or send that follows finds the failure and
    // closes.
    if (fds[i].revents == 0) continue;
    auto found = connections_.find(fds[i].fd);
    if (found == connections_.end()) continue;
    if (found->second.answering) {
      writeTo(fds[i].fd, found->second);
    } else {
      readFrom(fds[i].fd, found->second);
    }
  }
  // Overdue connections go first, to free places for new ones. Accepting is last because a new
  // connection may get the number of one just closed, and a leftover entry in fds would then act
  // on it.
  closeExpired();
  if ((fds[1].revents & POLLIN) != 0) acceptConnections();
}

void OperatorHttpServer::acceptConnections() {
  // A few at a time, with a poll of the open ones in between: the request
  // of a prompt client is read before the flood queued behind it can make
  // it the oldest connection.
  const size_t most = std::max<size_t>(1, max_connections_ / 4);
  // With room for 64 this takes up to 16 per pass; refused connections count too.
  for (size_t accepted = 0; accepted < most; ++accepted) {
    const int fd =
        ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        // Out of descriptors: the waiting connections stay in the kernel's
        // queue until some are free again.
        accept_paused_until_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    if (!makeRoom()) {
      ::close(fd);
      continue;
    }
    Connection& connection = connections_[fd];
    connection.opened = Clock::now();
    // Set once for the whole head: bytes that trickle in do not extend it.
    connection.deadline = connection.opened + options_.head_timeout;
    // A prompt client's request is usually there already: read and answered
    // now, it is out of reach of the connections accepted after it.
    readFrom(fd, connection);
  }
}

bool OperatorHttpServer::makeRoom() {
  if (connections_.size() < max_connections_) return true;
  // The oldest connection still sending its head gives way: a client that
  // sends slowly, or not at all, cannot keep a prompt one out.
  auto oldest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second.answering) continue;
    if (oldest == connections_.end() ||
        it->second.opened < oldest->second.opened) {
      oldest = it;
    }
  }
  // All are being answered, and answers are not cut short for a newcomer, which the caller closes.
  if (oldest == connections_.end()) return false;
  closeConnection(oldest->first);
  return true;
}

void OperatorHttpServer::readFrom(int fd, Connection& connection) {
  char buffer[4096];
  const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
  if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
    closeConnection(fd);
    return;
  }
  // Nothing there yet, as can happen right after accepting; poll reports the socket later.
  if (count < 0) return;
  connection.input.append(buffer, static_cast<size_t>(count));
  const size_t end = headEnd(connection.input);
  // No end yet within the limit means waiting for more; past the limit the answer is 431, even
  // when the end has come.
  if (end == 0 || end > kMaxHeadBytes) {
    if (connection.input.size() > kMaxHeadBytes) {
      answer(connection, plain(431, "request head too large\n"), true);
      writeTo(fd, connection);
    }
    return;
  }
  const auto request =
      HttpRequestHead::parse(std::string_view(connection.input).substr(0, end));
  if (!request) {
    answer(connection, plain(400, "bad request\n"), true);
  } else {
    // HEAD gets the headers of the GET answer, Content-Length included, without the body.
    answer(connection, handle(*request), request->method() != "HEAD");
  }
  writeTo(fd, connection);
}

HttpResponse OperatorHttpServer::handle(const HttpRequestHead& request) {
  if (request.method() != "GET" && request.method() != "HEAD") {
    HttpResponse response = plain(405, "only GET and HEAD\n");
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }
  try {
    // Runs on the polling thread, so the other connections wait while it works.
    return handler_(request);
  } catch (const std::exception& e) {
    if (failures_.isNew(e.what())) {
      Console::err(
          std::string("⚠️  The metrics endpoint failed to answer: ") +
          e.what());
    }
  }
  // Reached when the handler threw: the client gets a fixed text and not the cause.
  return plain(500, "internal error\n");
}

void OperatorHttpServer::answer(Connection& connection,
                                const HttpResponse& response, bool with_body) {
  std::string& out = connection.output;
  out = "HTTP/1.1 " + std::to_string(response.status) + " " +
        reasonOf(response.status) +
        "\r\nContent-Type: " + response.content_type +
        "\r\nContent-Length: " + std::to_string(response.body.size()) +
        "\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  if (with_body) out += response.body;
  // The parsed request has strings of its own, so the received bytes can go.
  connection.input.clear();
  connection.input.shrink_to_fit();
  connection.answering = true;
  // This replaces the head's deadline and covers the whole answer.
  connection.deadline = Clock::now() + options_.write_timeout;
}

void OperatorHttpServer::writeTo(int fd, Connection& connection) {
  // The count in written lasts between calls: of 10000 bytes with 4096 taken, the next send starts
  // at 4096.
  while (connection.written < connection.output.size()) {
    const ssize_t count =
        ::send(fd, connection.output.data() + connection.written,
               connection.output.size() - connection.written, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EAGAIN || errno == EINTR) return;  // polled for POLLOUT
      closeConnection(fd);
      return;
    }
    connection.written += static_cast<size_t>(count);
  }
  // Everything sent: the end of the answer is the end of the connection.
  ::shutdown(fd, SHUT_WR);
  closeConnection(fd);
}

void OperatorHttpServer::closeConnection(int fd) {
  ::close(fd);
  connections_.erase(fd);
}

void OperatorHttpServer::closeExpired() {
  const Clock::time_point now = Clock::now();
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second.deadline <= now) {
      ::close(it->first);
      // Not closeConnection(), which would erase the element the iterator stands on; erase()
      // returns the next one.
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kavo
