#ifndef KAVO_CLIENT_CLIENT_STATUS_H_
#define KAVO_CLIENT_CLIENT_STATUS_H_

#include <grpcpp/support/status.h>

#include <string>

namespace kavo {

// The outcome of one KavoClient call. A call fails in one of two ways:
// - transport: the call did not complete (server unreachable, deadline
//   passed, method not implemented); `code` is the gRPC status code;
// - application: the server answered with success false; `message` is the
//   server's own error text ("Session not found", a join refusal, ...).
//   A stream the server ends with a refusal status (NOT_FOUND,
//   FAILED_PRECONDITION, ABORTED, ...) is an application failure too; its
//   `code` then keeps that status.
// A plain value; copyable.
class ClientStatus {
 public:
  enum class Kind { kOk, kTransport, kApplication };

  // A successful outcome.
  ClientStatus() = default;

  static ClientStatus transport(std::string call, grpc::StatusCode code,
                                std::string detail);
  static ClientStatus application(std::string call, std::string error,
                                  grpc::StatusCode code = grpc::StatusCode::OK);
  // The outcome of a stream that ended with `status`. A stream cancelled by
  // its own client (`cancelled_by_caller`) ended as asked: OK.
  static ClientStatus streamEnd(std::string call, const grpc::Status& status,
                                bool cancelled_by_caller);

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  bool isTransport() const { return kind_ == Kind::kTransport; }
  bool isApplication() const { return kind_ == Kind::kApplication; }
  // The gRPC status code: OK for a success and for a refusal in a unary
  // answer, the status that ended the call otherwise.
  grpc::StatusCode code() const { return code_; }
  // The RPC method that failed, e.g. "JoinSession".
  const std::string& call() const { return call_; }
  // The server's error text or the transport's detail message.
  const std::string& message() const { return message_; }

  // One line saying what failed and why, e.g.
  //   "JoinSession: server unreachable (UNAVAILABLE: failed to connect ...)"
  //   "JoinSession refused by the server: coupling_mode mismatch: ..."
  //   "StreamFrames ended by the server (NOT_FOUND): Session not found"
  //   "JoinSession refused: unknown token (UNAUTHENTICATED)"
  // A connection closed during the handshake adds that the server may
  // require TLS or a client certificate.
  // "OK" for a successful outcome.
  std::string toString() const;

  // The upper-case name of a gRPC status code ("UNAVAILABLE"), or
  // "UNRECOGNISED_CODE" for a number that names no code.
  static std::string codeName(grpc::StatusCode code);

 private:
  ClientStatus(Kind kind, std::string call, grpc::StatusCode code,
               std::string message);

  Kind kind_ = Kind::kOk;
  std::string call_;
  grpc::StatusCode code_ = grpc::StatusCode::OK;
  std::string message_;
};

}  // namespace kavo

#endif  // KAVO_CLIENT_CLIENT_STATUS_H_
