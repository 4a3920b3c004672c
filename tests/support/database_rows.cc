/*
 * Runs one query on a connection of its own and flattens each row into a single string. Failures
 * are not reported to the test framework.
 */
#include "support/database_rows.h"

#include <sqlite3.h>

namespace kavo::test {

std::vector<std::string> queryRows(const std::string& path,
                                   const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    // The server may be writing at the same moment.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          // Columns 7, NULL and x become "7|NULL|x".
          if (i > 0) row += "|";
          const unsigned char* text = sqlite3_column_text(stmt, i);
          row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(row);
      }
    }
    // Also reached after a failed prepare; finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace kavo::test
