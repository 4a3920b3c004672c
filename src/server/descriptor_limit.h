#ifndef KAVO_SERVER_DESCRIPTOR_LIMIT_H_
#define KAVO_SERVER_DESCRIPTOR_LIMIT_H_

#include <cstdint>

namespace kavo {

// Raises the process's soft limit of open descriptors to its hard limit, so
// that every connection the system allows can be served. Returns the soft
// limit in force afterwards. When the limit cannot be read or raised,
// writes one warning line to standard error and leaves it as it was.
uint64_t raiseDescriptorLimit();

}  // namespace kavo

#endif  // KAVO_SERVER_DESCRIPTOR_LIMIT_H_
