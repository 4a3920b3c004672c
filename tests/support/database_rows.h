#ifndef KAVO_TESTS_SUPPORT_DATABASE_ROWS_H_
#define KAVO_TESTS_SUPPORT_DATABASE_ROWS_H_

#include <string>
#include <vector>

namespace kavo::test {

// Rows of `sql` as "a|b|c" texts (NULL as "NULL"), read through a read-only
// connection to the SQLite file at `path`. Empty when the file or the query
// cannot be opened or prepared.
std::vector<std::string> queryRows(const std::string& path,
                                   const std::string& sql);

}  // namespace kavo::test

#endif  // KAVO_TESTS_SUPPORT_DATABASE_ROWS_H_
