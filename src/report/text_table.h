#ifndef KAVO_REPORT_TEXT_TABLE_H_
#define KAVO_REPORT_TEXT_TABLE_H_

#include <string>
#include <vector>

namespace kavo {

// A table of text cells laid out in columns for a terminal: every column as
// wide as its widest cell, numbers (cells of digits only) right-
// aligned, other text left-aligned, two spaces between columns. Not
// thread-safe.
class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header);
  void addRow(std::vector<std::string> cells);
  // One line per row, the header first, each prefixed by `indent` and
  // without trailing spaces.
  std::vector<std::string> lines(const std::string& indent) const;

 private:
  std::vector<std::vector<std::string>> rows_;  // the header is rows_[0]
};

}  // namespace kavo

#endif  // KAVO_REPORT_TEXT_TABLE_H_
