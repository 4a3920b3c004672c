#include "client/client_status.h"

#include <absl/status/status.h>

#include <utility>

namespace kavo {
namespace {

// A few words for the transport failures a user meets most often.
const char* transportSummary(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
      return "server unreachable";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "no answer before the deadline";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "the server does not implement this call";
    case grpc::StatusCode::CANCELLED:
      return "call cancelled";
    default:
      return "transport failure";
  }
}

// Codes a server ends a stream with on purpose, after looking at the
// request: its answer, not a failure of the transport.
bool isRefusal(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
      return true;
    default:
      return false;
  }
}

// Codes of a server that refused the caller (its token, its scope) before
// looking at the call: refusals, though gRPC reports them as transport
// statuses.
bool isAccessRefusal(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAUTHENTICATED ||
         code == grpc::StatusCode::PERMISSION_DENIED;
}

// A connection that the server closed during the handshake: the usual
// sign of a plain client at a TLS server, or of a client without a
// certificate at a server that requires one.
bool closedInHandshake(grpc::StatusCode code, const std::string& detail) {
  if (code != grpc::StatusCode::UNAVAILABLE) return false;
  if (detail.find("andshake") != std::string::npos) return true;
  // Only while connecting: a call on an established connection also ends
  // with a closed socket when the server stops.
  if (detail.find("failed to connect") == std::string::npos) return false;
  return detail.find("Socket closed") != std::string::npos ||
         detail.find("Connection reset") != std::string::npos;
}

}  // namespace

ClientStatus::ClientStatus(Kind kind, std::string call, grpc::StatusCode code,
                           std::string message)
    : kind_(kind),
      call_(std::move(call)),
      code_(code),
      message_(std::move(message)) {}

ClientStatus ClientStatus::transport(std::string call, grpc::StatusCode code,
                                     std::string detail) {
  return ClientStatus(Kind::kTransport, std::move(call), code,
                      std::move(detail));
}

ClientStatus ClientStatus::application(std::string call, std::string error,
                                       grpc::StatusCode code) {
  return ClientStatus(Kind::kApplication, std::move(call), code,
                      std::move(error));
}

ClientStatus ClientStatus::streamEnd(std::string call,
                                     const grpc::Status& status,
                                     bool cancelled_by_caller) {
  const grpc::StatusCode code = status.error_code();
  if (code == grpc::StatusCode::OK) return ClientStatus();
  if (code == grpc::StatusCode::CANCELLED && cancelled_by_caller) {
    return ClientStatus();
  }
  if (isRefusal(code)) {
    return application(std::move(call), status.error_message(), code);
  }
  return transport(std::move(call), code, status.error_message());
}

std::string ClientStatus::toString() const {
  switch (kind_) {
    case Kind::kOk:
      return "OK";
    case Kind::kTransport: {
      if (isAccessRefusal(code_)) {
        return call_ + " refused: " +
               (message_.empty() ? std::string("(no error text)") : message_) +
               " (" + codeName(code_) + ")";
      }
      std::string text =
          call_ + ": " + transportSummary(code_) + " (" + codeName(code_);
      if (!message_.empty()) text += ": " + message_;
      text += ")";
      if (closedInHandshake(code_, message_)) {
        text +=
            "; the server closed the connection during the handshake: it "
            "may require TLS or a client certificate";
      }
      return text;
    }
    case Kind::kApplication: {
      const std::string text =
          message_.empty() ? std::string("(no error text)") : message_;
      if (code_ != grpc::StatusCode::OK) {
        return call_ + " ended by the server (" + codeName(code_) +
               "): " + text;
      }
      return call_ + " refused by the server: " + text;
    }
  }
  return "unknown status";
}

std::string ClientStatus::codeName(grpc::StatusCode code) {
  // gRPC's codes are Abseil's codes, number for number.
  std::string name =
      absl::StatusCodeToString(static_cast<absl::StatusCode>(code));
  return name.empty() ? "UNRECOGNISED_CODE" : name;
}

}  // namespace kavo
