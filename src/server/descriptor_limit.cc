/*
 * Reads the open-file limit and lifts the soft value to the hard one; a failure only warns, so the
 * caller can carry on.
 */
#include "server/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/console.h"

namespace kavo {

uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Console::warnErr(std::string("⚠️  Cannot read the open-file limit: ") +
                     std::strerror(errno));
    // Zero here means the limit is unknown.
    return 0;
  }
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  // Saved because the next line overwrites rlim_cur, while a failed setrlimit leaves this value in
  // force.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Console::warnErr("⚠️  Cannot raise the open-file limit above " +
                     std::to_string(before) + ": " + std::strerror(errno));
    return before;
  }
  return limit.rlim_cur;
}

}  // namespace kavo
