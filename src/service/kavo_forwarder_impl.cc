#include "service/kavo_forwarder_impl.h"

namespace kavo {

KavoForwarderImpl::KavoForwarderImpl(const Config& config) : config_(config) {}

KavoForwarderImpl::~KavoForwarderImpl() = default;

}  // namespace kavo
