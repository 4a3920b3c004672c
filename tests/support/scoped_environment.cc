/*
 * Changes variables through one helper and records each one's earlier state first, so destruction
 * can replay the saved states.
 */
#include "support/scoped_environment.h"

#include <cstdlib>
#include <ctime>

namespace kavo::test {
namespace {

void applyValue(const std::string& name,
                const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
  if (name == "TZ") tzset();
}

}  // namespace

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) applyValue(name, value);
}

void ScopedEnvironment::remember(const std::string& name) {
  // Only the first change records: setting A to 1 and then 2 still restores what A held before 1.
  if (saved_.count(name) != 0) return;
  const char* value = std::getenv(name.c_str());
  // nullopt means the variable was unset, which differs from set but empty.
  saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  remember(name);
  applyValue(name, value);
}

void ScopedEnvironment::unset(const std::string& name) {
  remember(name);
  applyValue(name, std::nullopt);
}

}  // namespace kavo::test
