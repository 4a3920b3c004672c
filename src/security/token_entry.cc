#include "security/token_entry.h"

#include <nlohmann/json.hpp>

namespace kavo {

std::string TokenEntry::toJsonLine() const {
  // An ordered_json keeps the members in the order of the documented form.
  nlohmann::ordered_json entry;
  entry["sha256"] = digest.hex();
  if (sessions) {
    entry["sessions"] = *sessions;
  } else {
    entry["sessions"] = "*";
  }
  if (clients) {
    entry["clients"] = *clients;
  } else {
    entry["clients"] = "*";
  }
  entry["admin"] = admin;
  return entry.dump();
}

}  // namespace kavo
