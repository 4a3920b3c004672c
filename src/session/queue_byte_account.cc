/*
 * Adds a charge to a shared total by compare-and-swap, checking the limit again whenever an
 * exchange fails.
 */
#include "session/queue_byte_account.h"

namespace kavo {

bool QueueByteAccount::tryAdd(uint64_t bytes) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Comparing with limit_ - bytes avoids overflow in used + bytes; the first test keeps that
    // subtraction from wrapping.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes,
                                        std::memory_order_relaxed));
  return true;
}

}  // namespace kavo
