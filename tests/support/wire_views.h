#ifndef KAVO_TESTS_SUPPORT_WIRE_VIEWS_H_
#define KAVO_TESTS_SUPPORT_WIRE_VIEWS_H_

#include "kavomesh.pb.h"
#include "kavomesh_wire.pb.h"

namespace kavo::test {

// The same message in another schema of the same wire form: the published
// messages and the relay's wire views (frames as bytes) convert both ways.
template <typename To, typename From>
To recode(const From& message) {
  To result;
  result.ParseFromString(message.SerializeAsString());
  return result;
}

// A publish request as the relay takes it.
inline wire::PublishFrameRequest toWire(const PublishFrameRequest& request) {
  return recode<wire::PublishFrameRequest>(request);
}

// A poll through `core` (a ForwarderCore), answered as a client decodes it.
template <typename Core>
SubscribeFrameResponse poll(Core& core, const SubscribeFrameRequest& request) {
  wire::SubscribeFrameResponse response;
  core.subscribeFrame(request, &response);
  return recode<SubscribeFrameResponse>(response);
}

}  // namespace kavo::test

#endif  // KAVO_TESTS_SUPPORT_WIRE_VIEWS_H_
