#ifndef KAVO_COMMON_TEXT_FORMAT_H_
#define KAVO_COMMON_TEXT_FORMAT_H_

#include <ctime>
#include <string>

namespace kavo {

// `value` as printf's "%f" writes it: fixed notation, six digits after the
// point ("30.000000"). A float argument is widened to double first.
std::string sixDecimals(double value);

// `when` in the local time zone, formatted by strftime's `format`
// ("%Y-%m-%d %H:%M:%S"). Empty when the text would exceed 63 characters.
std::string localTimeText(std::time_t when, const char* format);

}  // namespace kavo

#endif  // KAVO_COMMON_TEXT_FORMAT_H_
