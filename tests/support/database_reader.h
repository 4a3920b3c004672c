#ifndef KAVO_TESTS_SUPPORT_DATABASE_READER_H_
#define KAVO_TESTS_SUPPORT_DATABASE_READER_H_

#include <chrono>
#include <string>
#include <vector>

struct sqlite3;

namespace kavo::test {

// One row of a query, every column as text.
using Row = std::vector<std::string>;

// A read-only connection to an SQLite file, for checking what the server
// wrote. Every value reads as text and NULL reads as "NULL". The server may
// write at the same moment: a locked database is waited for. Opening a
// missing file, or a query that does not run, fails the current test.
// One thread at a time.
class DatabaseReader {
 public:
  explicit DatabaseReader(const std::string& path);
  ~DatabaseReader();
  DatabaseReader(const DatabaseReader&) = delete;
  DatabaseReader& operator=(const DatabaseReader&) = delete;

  // All rows of `sql`, in the order the query gives them.
  std::vector<Row> rows(const std::string& sql) const;
  // The first column of the first row; "<none>" without a row.
  std::string value(const std::string& sql) const;
  // Reads `sql` until its rows equal `expected` or `timeout` passed, and
  // returns the last rows read: for rows a server thread writes later.
  std::vector<Row> waitForRows(
      const std::string& sql, const std::vector<Row>& expected,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// Runs `sql` (several statements allowed) on a read-write connection to
// `path`, creating the file: for building a database the server then opens.
void writeDatabase(const std::string& path, const std::string& sql);

}  // namespace kavo::test

#endif  // KAVO_TESTS_SUPPORT_DATABASE_READER_H_
