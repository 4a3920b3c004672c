/*
 * Searches a short queue of messages in order of first arrival; a repeat does not renew its
 * message's age.
 */
#include "common/report_once.h"

#include <algorithm>

namespace kavo {

bool ReportOnce::isNew(const std::string& message) {
  if (std::find(seen_.begin(), seen_.end(), message) != seen_.end()) {
    return false;
  }
  if (seen_.size() >= kRemembered) seen_.pop_front();
  seen_.push_back(message);
  return true;
}

}  // namespace kavo
