#ifndef KAVO_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H_
#define KAVO_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H_

#include <map>
#include <optional>
#include <string>

namespace kavo::test {

// Changes environment variables of the test process and puts every one of
// them back, set or unset, when it goes away. A change of TZ is followed by
// tzset() both ways, so local-time conversions see it at once.
// Not thread-safe: the environment is process-wide; change it only while
// no other thread of the test reads it.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  // Keeps the value `name` had before its first change.
  void remember(const std::string& name);

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H_
