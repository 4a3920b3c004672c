/*
 * Formats through the C library into a 64-byte stack buffer, with a second, exactly sized pass for
 * long numbers.
 */
#include "common/text_format.h"

#include <cstdio>

namespace kavo {

std::string sixDecimals(double value) {
  char buffer[64];
  // Large magnitudes do not fit: "%f" of 1e300 has 300 digits.
  const int length = std::snprintf(buffer, sizeof(buffer), "%f", value);
  if (length < static_cast<int>(sizeof(buffer))) return buffer;
  // The extra character is room for the terminating zero that snprintf writes; pop_back removes it
  // again.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%f", value);
  text.pop_back();
  return text;
}

std::string localTimeText(std::time_t when, const char* format) {
  std::tm parts{};
  localtime_r(&when, &parts);
  char buffer[64];
  const size_t length = std::strftime(buffer, sizeof(buffer), format, &parts);
  return std::string(buffer, length);
}

}  // namespace kavo
