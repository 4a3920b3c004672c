#ifndef KAVO_SERVICE_KAVO_FORWARDER_IMPL_H_
#define KAVO_SERVICE_KAVO_FORWARDER_IMPL_H_

#include "config/config.h"
#include "kavomesh.grpc.pb.h"

namespace kavo {

// The gRPC service object served by ForwarderServer. Holds a read-only
// reference to the Config, which must outlive it.
class KavoForwarderImpl final : public KavoForwarder::Service {
 public:
  explicit KavoForwarderImpl(const Config& config);
  ~KavoForwarderImpl() override;

 private:
  const Config& config_;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_KAVO_FORWARDER_IMPL_H_
