/*
 * Drains a file into a string first and checks for failure afterwards.
 */
#include "common/file_text.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kavo {

std::string readFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // Without the extra parentheses this would declare a function.
  std::string text((std::istreambuf_iterator<char>(file)),
                   std::istreambuf_iterator<char>());
  if (!file.is_open() || file.bad() || text.empty()) {
    throw std::runtime_error("Cannot read " + path);
  }
  return text;
}

}  // namespace kavo
