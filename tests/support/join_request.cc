/*
 * Builds a protobuf join request by filling its session and client fields and appending one
 * channel entry per id.
 */
#include "support/join_request.h"

namespace kavo::test {
namespace {

void declare(ChannelConfig* config, uint32_t channel_id) {
  config->set_channel_id(channel_id);
  config->set_channel_type(CHANNEL_TYPE_POS);
  config->set_data_type(DATA_TYPE_POSITION);
}

}  // namespace

JoinSessionRequest joinRequest(uint32_t session_id,
                               const std::string& client_name,
                               const std::vector<uint32_t>& publish,
                               const std::vector<uint32_t>& subscribe) {
  JoinSessionRequest request;
  request.set_session_id(session_id);
  request.set_client_name(client_name);
  // The add call appends an entry owned by the request and returns a pointer to it, which
  // declare() fills in place; duplicate ids yield duplicate entries.
  for (uint32_t id : publish) declare(request.add_publish_channels(), id);
  for (uint32_t id : subscribe) declare(request.add_subscribe_channels(), id);
  return request;
}

}  // namespace kavo::test
