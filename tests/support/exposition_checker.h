#ifndef KAVO_TESTS_SUPPORT_EXPOSITION_CHECKER_H_
#define KAVO_TESTS_SUPPORT_EXPOSITION_CHECKER_H_

#include <string>
#include <vector>

namespace kavo::test {

// A strict reader of the Prometheus text exposition format (version
// 0.0.4), for tests: it lists every way a page breaks the format, and
// every way it breaks the rules this server holds itself to on top.
//
// The format: lines end in "\n"; "# HELP name text" and "# TYPE name type"
// at most once per family and before its samples; samples "name{labels}
// value" with valid metric and label names, label values quoted with only
// \\, \" and \n escaped, no label twice, a value that reads as a float; all
// lines of a family in one group; no series twice; histograms with _bucket
// series whose "le" bounds rise and counts never fall, a "+Inf" bucket equal
// to _count, and a _sum; counters never negative.
//
// On top: every family has both HELP and TYPE, no two families share a
// HELP text, and no line is empty.
class ExpositionChecker {
 public:
  // One line per problem, naming the line number; empty when the page is
  // sound.
  static std::vector<std::string> problems(const std::string& text);
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_SUPPORT_EXPOSITION_CHECKER_H_
