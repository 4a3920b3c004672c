// A device that joins session 7 as "arm", publishes a few readings on
// channel 1, follows the server's flow-control advice, takes what others
// published on channel 2 and acknowledges it.
//   device_client [host:port]   (default 127.0.0.1:50351)
// Across a network it speaks TLS when KAVO_TLS_CA names the deployment's CA
// (with KAVO_TLS_CERT and KAVO_TLS_KEY for a server that requires client
// certificates) and sends KAVO_TOKEN as its access token on every call.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "client/kavo_client.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server = argc > 1 ? argv[1] : "127.0.0.1:50351";
  kavo::ClientOptions options;
  options.security.tls_ca_file = environment("KAVO_TLS_CA");
  options.security.tls_cert_file = environment("KAVO_TLS_CERT");
  options.security.tls_key_file = environment("KAVO_TLS_KEY");
  options.security.token = environment("KAVO_TOKEN");
  kavo::KavoClient client(server, options);

  kavo::JoinParams params;
  params.session_id = 7;
  params.client_name = "arm";
  params.publish_channels = {1};
  params.subscribe_channels = {2};
  kavo::ClientStatus status = client.join(params);
  if (!status.ok()) {
    std::cerr << "join: " << status.toString() << "\n";
    return 1;
  }

  for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
    kavo::DataFrame frame;
    frame.set_frame_type(kavo::FRAME_TYPE_IFRAME);
    frame.set_sequence(sequence);
    frame.set_timestamp(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    kavo::DataUnit* unit = frame.add_units();
    unit->set_object_id("gripper_pressure");
    unit->set_data_type(kavo::DATA_TYPE_PRESSURE);
    unit->mutable_scalar()->set_value(100.0 + static_cast<double>(sequence));
    unit->mutable_scalar()->set_unit("kPa");

    kavo::PublishFrameResponse answer;
    status = client.publish(1, frame, &answer);
    if (!status.ok()) {
      std::cerr << "publish: " << status.toString() << "\n";
      return 1;
    }
    if (answer.flow_control().action() ==
        kavo::FlowControlAction::PAUSE_CYCLES) {
      // A real device skips answer.flow_control().pause_cycles() cycles.
    }
  }

  kavo::SubscribeFrameResponse in;
  status = client.poll(2, 0, &in);
  if (!status.ok()) {
    std::cerr << "poll: " << status.toString() << "\n";
    return 1;
  }
  if (in.frames_size() > 0) {
    client.ack(2, in.frames().rbegin()->sequence());
  }
  std::cout << "published 3 frames, received " << in.frames_size() << "\n";
  return 0;
}
