#ifndef KAVO_METRICS_OPERATOR_HTTP_SERVER_H_
#define KAVO_METRICS_OPERATOR_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/report_once.h"
#include "metrics/http_request_head.h"

namespace kavo {

// What a handler answers.
struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A small HTTP/1.1 server for the operators' port, made so that no client
// can hold it or take what the gRPC server needs:
//   - one thread polls every connection, so a slow client holds no thread;
//   - a request head must arrive whole within `head_timeout` and within
//     kMaxHeadBytes, and an answer be taken within `write_timeout`;
//   - at most `max_connections` are open (fewer when the process may open
//     few descriptors: a sixteenth of its limit). A connection beyond it
//     replaces the oldest one still sending its head, or is closed at once
//     when every open one is being answered;
//   - an accept that fails for lack of descriptors pauses accepting briefly
//     instead of spinning; the kernel keeps the waiting connections.
// Every answer closes its connection. The handler runs on the server's
// thread; what it throws becomes a 500 answer.
//
// Owned by MetricsEndpoint; start and stop from one thread.
class OperatorHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequestHead&)>;

  static constexpr size_t kMaxHeadBytes = 8192;

  struct Options {
    size_t max_connections = 16;
    std::chrono::milliseconds head_timeout{5000};
    std::chrono::milliseconds write_timeout{10000};
  };

  OperatorHttpServer(Handler handler, Options options);
  ~OperatorHttpServer();  // stops
  OperatorHttpServer(const OperatorHttpServer&) = delete;
  OperatorHttpServer& operator=(const OperatorHttpServer&) = delete;

  // Binds host:port (host a numeric address or a name) and starts serving.
  // False when it cannot be bound; nothing is left open then.
  bool start(const std::string& host, int port);
  // Closes every connection and joins the thread; idempotent.
  void stop();

  // The connection cap in force (after the descriptor limit).
  size_t maxConnections() const { return max_connections_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    Clock::time_point opened;
    Clock::time_point deadline;
    std::string input;
    std::string output;  // the answer, once the head was read
    size_t written = 0;
    bool answering = false;
  };

  void run();
  // One pass of the loop: waits for events until the nearest deadline.
  void pollOnce();
  void acceptConnections();
  // Makes room for one more connection; false when none can be made.
  bool makeRoom();
  void readFrom(int fd, Connection& connection);
  void writeTo(int fd, Connection& connection);
  void answer(Connection& connection, const HttpResponse& response,
              bool with_body);
  HttpResponse handle(const HttpRequestHead& request);
  void closeConnection(int fd);
  void closeExpired();

  const Handler handler_;
  const Options options_;
  size_t max_connections_ = 0;

  // Only touched by the thread between start and stop (and by them).
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that stop writes to
  std::map<int, Connection> connections_;
  Clock::time_point accept_paused_until_;
  ReportOnce failures_;

  // Declared last: joined by stop before the members above go.
  std::thread thread_;
};

}  // namespace kavo

#endif  // KAVO_METRICS_OPERATOR_HTTP_SERVER_H_
