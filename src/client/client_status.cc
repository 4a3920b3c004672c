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

ClientStatus ClientStatus::application(std::string call, std::string error) {
  return ClientStatus(Kind::kApplication, std::move(call), grpc::StatusCode::OK,
                      std::move(error));
}

std::string ClientStatus::toString() const {
  switch (kind_) {
    case Kind::kOk:
      return "OK";
    case Kind::kTransport: {
      std::string text =
          call_ + ": " + transportSummary(code_) + " (" + codeName(code_);
      if (!message_.empty()) text += ": " + message_;
      return text + ")";
    }
    case Kind::kApplication:
      return call_ + " refused by the server: " +
             (message_.empty() ? std::string("(no error text)") : message_);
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
