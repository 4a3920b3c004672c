/*
 * Gives tests text views of an SQLite file while another connection may be writing it. Reads go
 * through rows(), which prepares, steps and finalizes one statement per call on the connection the
 * constructor opened; the other readers only pick from its result or repeat it. Errors are
 * reported as test failures and the call still returns, so callers always get a result.
 */
#include "support/database_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

namespace kavo::test {

DatabaseReader::DatabaseReader(const std::string& path) : path_(path) {
  const int status =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  // SQLite normally hands back a handle even when the open fails, which is why the message can be
  // read from it and the destructor still closes it.
  EXPECT_EQ(status, SQLITE_OK) << path << ": " << sqlite3_errmsg(db_);
  sqlite3_busy_timeout(db_, 5000);
}

DatabaseReader::~DatabaseReader() { sqlite3_close(db_); }

std::vector<Row> DatabaseReader::rows(const std::string& sql) const {
  std::vector<Row> result;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << path_ << ": " << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return result;
  }
  int status = SQLITE_ROW;
  while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      row.push_back(text != nullptr ? reinterpret_cast<const char*>(text)
                                    : "NULL");
    }
    result.push_back(std::move(row));
  }
  // Any status but a row ends the loop, and only SQLITE_DONE means the result is complete.
  // Otherwise the rows read so far are still returned.
  if (status != SQLITE_DONE) {
    ADD_FAILURE() << path_ << ": " << sql << ": " << sqlite3_errmsg(db_);
  }
  sqlite3_finalize(statement);
  return result;
}

std::string DatabaseReader::value(const std::string& sql) const {
  const std::vector<Row> all = rows(sql);
  if (all.empty() || all[0].empty()) return "<none>";
  return all[0][0];
}

std::vector<Row> DatabaseReader::waitForRows(
    const std::string& sql, const std::vector<Row>& expected,
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<Row> found = rows(sql);
  // The query runs at least once, even with a zero timeout, and the deadline is checked only
  // between reads.
  while (found != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = rows(sql);
  }
  return found;
}

void writeDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  char* error = nullptr;
  // Execution stops at the first failing statement, so those after it do not run.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

}  // namespace kavo::test
