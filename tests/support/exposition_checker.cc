/*
 * Reads a metrics page line by line and collects readable problems instead of stopping at the
 * first. Comment lines record what is declared about a family; sample lines are parsed, matched to
 * a family and, for histograms, gathered per series. Checks that need the whole page, such as
 * missing declarations or an incomplete histogram, wait for finish(). Since samples are judged by
 * the type known when they are read, the order of lines matters throughout.
 */
#include "support/exposition_checker.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace kavo::test {
namespace {

using Labels = std::map<std::string, std::string>;

// Used with regex_match, so the whole name must fit. Metric names may hold colons, label names may
// not.
const std::regex kMetricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");

struct Family {
  std::string type;
  std::string help;
  bool has_help = false;
  bool has_type = false;
  bool has_samples = false;
  bool closed = false;  // another family's lines came after its own
};

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

// Per histogram series (labels without "le"): its buckets in order, the
// sum and the count.
struct HistogramSeries {
  std::vector<std::pair<double, double>> buckets;  // (le, count)
  std::optional<double> sum;
  std::optional<double> count;
  // Line of the latest sample, used to place problems found only in finish().
  int line = 0;
};

std::optional<double> parseValue(const std::string& text) {
  if (text == "+Inf" || text == "Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return NAN;
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: for "12x" strtod stops at the x, and for a lone "+" it stops
  // at the start.
  if (*end != '\0') return std::nullopt;
  // strtod also reads "inf", "nan" and hexadecimal, which the format lacks.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' ||
          c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  return value;
}

// Parses `name{a="b",...} value`; an error text when it cannot.
std::string parseSample(const std::string& line, Sample* sample) {
  // Trace of `m{a="x"} 3`: the name ends at index 1, '=' is at 3, the value starts at 5 and its
  // closing quote is at 6. That puts `at` on the brace at 7, then on the space at 8, and the rest
  // is "3".
  size_t at = 0;
  while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
  sample->name = line.substr(0, at);
  if (!std::regex_match(sample->name, kMetricName)) {
    return "bad metric name '" + sample->name + "'";
  }
  if (at < line.size() && line[at] == '{') {
    ++at;
    while (at < line.size() && line[at] != '}') {
      const size_t eq = line.find('=', at);
      if (eq == std::string::npos) return "label without '='";
      const std::string label = line.substr(at, eq - at);
      // Prometheus reserves label names that start with two underscores for internal use.
      if (!std::regex_match(label, kLabelName) || label.rfind("__", 0) == 0) {
        return "bad label name '" + label + "'";
      }
      if (eq + 1 >= line.size() || line[eq + 1] != '"') {
        return "label value of '" + label + "' not quoted";
      }
      std::string value;
      size_t i = eq + 2;
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') {
          // Stepping onto the escaped character here keeps an escaped quote from ending the value
          // in the loop condition.
          if (++i >= line.size()) return "escape at the end of the line";
          if (line[i] == 'n') {
            value += '\n';
          } else if (line[i] == '\\' || line[i] == '"') {
            value += line[i];
          } else {
            return std::string("bad escape '\\") + line[i] + "'";
          }
        } else {
          value += line[i];
        }
      }
      if (i >= line.size()) return "unterminated label value";
      if (!sample->labels.emplace(label, value).second) {
        return "label '" + label + "' twice";
      }
      at = i + 1;
      if (at < line.size() && line[at] == ',') ++at;
    }
    // The loop also stops at the end of the line, so the closing brace has yet to be confirmed.
    if (at >= line.size()) return "unterminated label set";
    ++at;
  }
  if (at >= line.size() || line[at] != ' ') return "no space before value";
  std::istringstream rest(line.substr(at + 1));
  std::string value, timestamp, extra;
  rest >> value >> timestamp >> extra;
  if (!extra.empty()) return "text after the timestamp";
  // A missing value arrives as an empty string, which parseValue refuses.
  const std::optional<double> parsed = parseValue(value);
  if (!parsed) return "bad value '" + value + "'";
  if (!timestamp.empty() &&
      !std::regex_match(timestamp, std::regex("-?\\d+"))) {
    return "bad timestamp '" + timestamp + "'";
  }
  sample->value = *parsed;
  return "";
}

// Labels is a sorted map, so the order on the page does not matter: `m{b="2",a="1"}` and
// `m{a="1",b="2"}` both give `m{a=1,b=2,}`.
std::string seriesKey(const std::string& name, const Labels& labels) {
  std::string key = name + "{";
  for (const auto& [label, value] : labels) key += label + "=" + value + ",";
  return key + "}";
}

class Checker {
 public:
  std::vector<std::string> run(const std::string& text) {
    if (!text.empty() && text.back() != '\n') add(0, "no newline at the end");
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      if (line.empty()) {
        add(number, "empty line");
      } else if (line[0] == '#') {
        comment(number, line);
      } else {
        sampleLine(number, line);
      }
    }
    finish();
    return problems_;
  }

 private:
  void add(int line, const std::string& what) {
    problems_.push_back("line " + std::to_string(line) + ": " + what);
  }

  // Switches the current family, closing the previous one.
  Family& enter(int line, const std::string& name) {
    if (name != current_) {
      if (!current_.empty()) families_[current_].closed = true;
      // For lines of families a, b, a, the first b closes a and the second a is reported. Indexing
      // also creates the entry at first mention, so finish() sees families that have samples but
      // no declarations.
      if (families_[name].closed) add(line, name + " is split into groups");
      current_ = name;
    }
    return families_[name];
  }

  void comment(int line, const std::string& text) {
    std::istringstream words(text);
    std::string hash, keyword, name;
    words >> hash >> keyword >> name;
    // Other comments are free text: they are skipped without entering a family, so they cannot
    // split one.
    if (hash != "#" || (keyword != "HELP" && keyword != "TYPE")) return;
    if (!std::regex_match(name, kMetricName)) {
      add(line, "bad name in " + keyword + ": '" + name + "'");
      return;
    }
    Family& family = enter(line, name);
    if (family.has_samples)
      add(line, keyword + " of " + name + " after samples");
    // The search starts after the keyword so that a name like "E" is not found inside "HELP". In
    // "# HELP foo text" the name is at 7, `start` is 10 and `rest` begins at 11.
    const size_t start = text.find(name, 2 + keyword.size()) + name.size();
    std::string rest = start < text.size() ? text.substr(start + 1) : "";
    if (keyword == "HELP") {
      if (family.has_help) add(line, "second HELP for " + name);
      family.has_help = true;
      family.help = rest;
      if (rest.empty()) add(line, "empty HELP for " + name);
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\\' && (i + 1 >= rest.size() ||
                                (rest[i + 1] != '\\' && rest[i + 1] != 'n'))) {
          add(line, "bad escape in HELP of " + name);
        }
        // Skips the second character of an escape, so the second backslash of a pair is not taken
        // as the start of another.
        if (rest[i] == '\\') ++i;
      }
    } else {
      if (family.has_type) add(line, "second TYPE for " + name);
      family.has_type = true;
      family.type = rest;
      static const std::set<std::string> kTypes = {
          "counter", "gauge", "histogram", "summary", "untyped"};
      if (kTypes.count(rest) == 0) add(line, "unknown type '" + rest + "'");
    }
  }

  // The family a sample belongs to: a histogram's or summary's base name
  // when the suffix matches a family declared so, else its own name.
  std::string familyOf(const std::string& name) const {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      if (name.size() > s.size() &&
          name.compare(name.size() - s.size(), s.size(), s) == 0) {
        const std::string base = name.substr(0, name.size() - s.size());
        const auto found = families_.find(base);
        // The type must already be known: `x_count` belongs to `x` only after a TYPE line made `x`
        // a histogram or summary. Before that, or for a counter really named `x_count`, the name
        // stands for itself.
        if (found != families_.end() && (found->second.type == "histogram" ||
                                         found->second.type == "summary")) {
          return base;
        }
      }
    }
    return name;
  }

  void sampleLine(int line, const std::string& text) {
    Sample sample;
    const std::string error = parseSample(text, &sample);
    if (!error.empty()) {
      add(line, error);
      return;
    }
    // The key keeps "le", so the buckets of one histogram count as different series. A repeated
    // series is reported and still checked further.
    if (!series_.insert(seriesKey(sample.name, sample.labels)).second) {
      add(line, "series twice: " + text);
    }
    const std::string family_name = familyOf(sample.name);
    Family& family = enter(line, family_name);
    family.has_samples = true;
    if (family.type == "counter" && sample.value < 0) {
      add(line, "negative counter " + sample.name);
    }
    if (family.type == "histogram") histogramSample(line, family_name, sample);
  }

  void histogramSample(int line, const std::string& family,
                       const Sample& sample) {
    Labels labels = sample.labels;
    const auto le = labels.find("le");
    std::optional<std::string> bound;
    if (le != labels.end()) {
      bound = le->second;
      // Without "le", `h_bucket{job="a",le="1"}` and `h_sum{job="a"}` share the key `h{job=a,}`
      // and meet in one entry. The bound is copied first because erasing invalidates `le`.
      labels.erase(le);
    }
    HistogramSeries& series = histograms_[seriesKey(family, labels)];
    series.line = line;
    // familyOf returns either a prefix of the sample's name or the name itself; the latter leaves
    // an empty suffix, handled by the last branch.
    const std::string suffix = sample.name.substr(family.size());
    if (suffix == "_bucket") {
      const std::optional<double> le_value =
          bound ? parseValue(*bound) : std::nullopt;
      if (!le_value) {
        add(line, "bucket without a valid le");
        return;
      }
      if (!series.buckets.empty()) {
        const auto& [last_le, last_count] = series.buckets.back();
        // Counts are cumulative, so equal neighbours are fine: le 1 with 4, then le 5 with 4
        // passes, while le 5 with 3 is reported. Compare before appending, since these references
        // point into the vector.
        if (*le_value <= last_le) add(line, "le does not rise");
        if (sample.value < last_count) add(line, "bucket count falls");
      }
      series.buckets.emplace_back(*le_value, sample.value);
    } else if (bound) {
      add(line, "le on " + sample.name);
    } else if (suffix == "_sum") {
      series.sum = sample.value;
    } else if (suffix == "_count") {
      series.count = sample.value;
    } else {
      add(line, "histogram " + family + " has a plain sample");
    }
  }

  void finish() {
    for (const auto& [key, series] : histograms_) {
      const int line = series.line;
      // Only the last bucket is examined, so +Inf must come last. A missing _count is reported
      // with the same message as a differing one.
      if (series.buckets.empty() || !std::isinf(series.buckets.back().first)) {
        add(line, key + " lacks a +Inf bucket");
      } else if (!series.count ||
                 *series.count != series.buckets.back().second) {
        add(line, key + ": _count differs from the +Inf bucket");
      }
      if (!series.sum) add(line, key + " lacks _sum");
    }
    std::map<std::string, std::string> helps;
    for (const auto& [name, family] : families_) {
      if (!family.has_help) add(0, name + " has no HELP");
      if (!family.has_type) add(0, name + " has no TYPE");
      // Families without HELP all hold an empty text and would otherwise be reported as sharing
      // it.
      if (!family.has_help) continue;
      // emplace keeps the first name for a text, so with three families sharing it the second and
      // third are each reported against the first.
      const auto [it, fresh] = helps.emplace(family.help, name);
      if (!fresh) {
        add(0, name + " and " + it->second + " share the HELP '" + family.help +
                   "'");
      }
    }
  }

  std::vector<std::string> problems_;
  std::map<std::string, Family> families_;
  // Family of the latest accepted line; empty until there is one.
  std::string current_;
  std::set<std::string> series_;
  std::map<std::string, HistogramSeries> histograms_;
};

}  // namespace

std::vector<std::string> ExpositionChecker::problems(const std::string& text) {
  // A new Checker per call keeps families and series of one page from leaking into the next.
  return Checker().run(text);
}

}  // namespace kavo::test
