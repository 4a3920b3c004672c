/*
 * Derives the default budget for all queues from installed memory: 16 GiB of RAM gives 4 GiB.
 */
#include "config/limits_settings.h"

#include <unistd.h>

namespace kavo {

int64_t LimitsSettings::defaultTotalQueueBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return int64_t{1} << 30;
  return int64_t{pages} * page_size / 4;
}

}  // namespace kavo
