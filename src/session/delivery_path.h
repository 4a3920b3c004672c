#ifndef KAVO_SESSION_DELIVERY_PATH_H_
#define KAVO_SESSION_DELIVERY_PATH_H_

namespace kavo {

// How a subscriber takes its frames: answered polls (SubscribeFrame) or
// pushed messages of an open frame stream.
enum class DeliveryPath { kPoll = 0, kStream = 1 };

inline constexpr int kDeliveryPathCount = 2;

// "poll" or "stream", as the metrics label and the admin answer carry it.
inline const char* deliveryPathName(DeliveryPath path) {
  return path == DeliveryPath::kStream ? "stream" : "poll";
}

}  // namespace kavo

#endif  // KAVO_SESSION_DELIVERY_PATH_H_
