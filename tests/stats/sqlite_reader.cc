/*
 * Runs SQL against an SQLite file on behalf of tests, turning each result row into text and
 * reporting trouble as a failure of the running test instead of through a return code.
 */
#include "stats/sqlite_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace kavo::test {

SqliteReader::SqliteReader(const std::string& path) {
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK)
      << path;
}

SqliteReader::~SqliteReader() { sqlite3_close(db_); }

std::vector<Row> SqliteReader::rows(const std::string& sql) const {
  std::vector<Row> result;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    // A failed prepare leaves the statement null, and finalizing null does nothing.
    sqlite3_finalize(statement);
    return result;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      // SQLite gives a null pointer for SQL NULL, which a std::string must not be built from.
      // Other text is copied here because the next step invalidates SQLite's buffer.
      row.push_back(text != nullptr ? reinterpret_cast<const char*>(text)
                                    : "<null>");
    }
    result.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return result;
}

std::string SqliteReader::value(const std::string& sql) const {
  const std::vector<Row> all = rows(sql);
  if (all.empty() || all[0].empty()) return "<none>";
  return all[0][0];
}

void writeDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "");
  // Still null when the SQL succeeded, which sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(db);
}

}  // namespace kavo::test
