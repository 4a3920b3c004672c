/*
 * Returns the stored wait, then doubles it up to the ceiling: 100 and 500 ms give 100, 200, 400,
 * 500, 500.
 */
#include "cli/backoff.h"

#include <algorithm>

namespace kavo {

// A ceiling below the first wait is raised to it.
Backoff::Backoff(std::chrono::milliseconds first,
                 std::chrono::milliseconds ceiling)
    : first_(first), ceiling_(std::max(first, ceiling)), current_(first) {}

std::chrono::milliseconds Backoff::next() {
  const std::chrono::milliseconds wait = current_;
  current_ = std::min(current_ * 2, ceiling_);
  return wait;
}

void Backoff::reset() { current_ = first_; }

}  // namespace kavo
