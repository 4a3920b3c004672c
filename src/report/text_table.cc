/*
 * Keeps the rows as given and lays them out only in lines, in two passes: the first finds each
 * column's width over all rows, the second pads the cells to it. Rows may differ in length, since
 * the list of widths grows to the longest row.
 */
#include "report/text_table.h"

#include <algorithm>
#include <cctype>

namespace kavo {
namespace {

bool numeric(const std::string& cell) {
  // 12.50 counts as a number; -3 and an empty cell do not, so as data cells they stay left.
  if (cell.empty()) return false;
  for (char c : cell) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return true;
}

// Display width: UTF-8 continuation bytes take no column.
size_t widthOf(const std::string& text) {
  size_t width = 0;
  for (unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

}  // namespace

TextTable::TextTable(std::vector<std::string> header) {
  rows_.push_back(std::move(header));
}

void TextTable::addRow(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
}

std::vector<std::string> TextTable::lines(const std::string& indent) const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], widthOf(row[i]));
    }
  }
  std::vector<std::string> result;
  for (const auto& row : rows_) {
    std::string line = indent;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      // The subtraction cannot wrap below zero, because the width is the largest of its column.
      const std::string padding(widths[i] - widthOf(row[i]), ' ');
      // Header cells align like the column's numbers below them.
      const bool right =
          numeric(row[i]) || (&row == &rows_[0] && rows_.size() > 1 &&
                              i < rows_[1].size() && numeric(rows_[1][i]));
      line += right ? padding + row[i] : row[i] + padding;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    result.push_back(std::move(line));
  }
  return result;
}

}  // namespace kavo
