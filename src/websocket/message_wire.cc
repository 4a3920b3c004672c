#include "websocket/message_wire.h"

namespace kavo {
namespace {

// Field keys of ServerMessage and ClientMessage (field number << 3 | wire
// type): request_id is a varint, the bodies are length-delimited.
constexpr uint8_t kRequestIdKey = (1 << 3) | 0;
constexpr uint32_t kFramesKey = (12 << 3) | 2;
constexpr uint32_t kPollKey = (17 << 3) | 2;  // two bytes as a varint

void appendVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// request_id (left out when 0, as an encoder leaves out a default) and
// `body` under `key`, encoded once straight into the result.
std::string withBody(uint64_t request_id, uint32_t key,
                     const wire::SubscribeFrameResponse& body) {
  const size_t size = body.ByteSizeLong();
  std::string out;
  out.reserve(size + 24);
  if (request_id != 0) {
    out.push_back(static_cast<char>(kRequestIdKey));
    appendVarint(&out, request_id);
  }
  appendVarint(&out, key);
  appendVarint(&out, size);
  const size_t head = out.size();
  out.resize(head + size);
  body.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&out[head]));
  return out;
}

}  // namespace

std::string MessageWire::frames(uint64_t request_id,
                                const wire::SubscribeFrameResponse& delivery) {
  return withBody(request_id, kFramesKey, delivery);
}

std::string MessageWire::poll(uint64_t request_id,
                              const wire::SubscribeFrameResponse& answer) {
  return withBody(request_id, kPollKey, answer);
}

void MessageWire::fill(const absl::Status& status, ws::Status* wire) {
  wire->set_code(static_cast<int32_t>(status.code()));
  wire->set_message(std::string(status.message()));
}

std::string MessageWire::end(uint64_t request_id, const absl::Status& status) {
  ws::ServerMessage message;
  message.set_request_id(request_id);
  fill(status, message.mutable_end());
  return message.SerializeAsString();
}

std::string MessageWire::error(uint64_t request_id,
                               const absl::Status& status) {
  ws::ServerMessage message;
  message.set_request_id(request_id);
  fill(status, message.mutable_error());
  return message.SerializeAsString();
}

uint64_t MessageWire::leadingRequestId(std::string_view bytes) {
  if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != kRequestIdKey) {
    return 0;
  }
  uint64_t value = 0;
  for (size_t i = 1, shift = 0; i < bytes.size() && shift < 64;
       ++i, shift += 7) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return 0;  // cut off inside the number
}

}  // namespace kavo
