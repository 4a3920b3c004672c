#ifndef KAVO_TESTS_STATS_SQLITE_READER_H_
#define KAVO_TESTS_STATS_SQLITE_READER_H_

#include <string>
#include <vector>

struct sqlite3;

namespace kavo::test {

using Row = std::vector<std::string>;

// A read-only connection for checking what the server wrote. Every value is
// returned as text; NULL reads as "<null>".
class SqliteReader {
 public:
  explicit SqliteReader(const std::string& path);
  ~SqliteReader();
  SqliteReader(const SqliteReader&) = delete;
  SqliteReader& operator=(const SqliteReader&) = delete;

  // All rows of `sql`; fails the current test when the query does not run.
  std::vector<Row> rows(const std::string& sql) const;
  // First column of the first row, or "<none>" without a row.
  std::string value(const std::string& sql) const;

 private:
  sqlite3* db_ = nullptr;
};

// Runs `sql` on a fresh read-write connection to `path` (creating the file).
void writeDatabase(const std::string& path, const std::string& sql);

}  // namespace kavo::test

#endif  // KAVO_TESTS_STATS_SQLITE_READER_H_
