/*
 * Appends metric families and samples to one growing string, in the order of the calls, so a
 * family has to be announced before its samples. The three sample overloads differ only in how
 * they turn the value into text, and they share one line builder. Label values are escaped on the
 * way in, while metric names, label names and help text are appended as given and must already be
 * valid.
 */
#include "metrics/prometheus_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kavo {
namespace {

std::string escapeLabel(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      // Not one of the format's three escapes, but a raw carriage return
      // would end the line for many readers; parsers keep "\r" as text.
      escaped += "\\r";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string formatSampleValue(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  // Whole numbers as integers ("10", not "1e+01").
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    // The bound keeps the cast well inside int64_t. Negative zero passes the test too and comes
    // out as "0".
    return std::to_string(static_cast<int64_t>(value));
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", value);
  // Shortest text that reads back to the same value.
  for (int precision = 1; precision < 17; ++precision) {
    char shorter[32];
    std::snprintf(shorter, sizeof(shorter), "%.*g", precision, value);
    // The first precision that survives the round trip wins: 0.1 returns "0.1" after one digit,
    // where the 17-digit text would read 0.10000000000000001. If 16 digits still lose something,
    // that longer text is the fallback.
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return text;
}

void PrometheusWriter::family(const std::string& name, const std::string& type,
                              const std::string& help) {
  text_ +=
      "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void PrometheusWriter::sample(const std::string& name,
                              const MetricLabels& labels, double value) {
  line(name, labels, formatSampleValue(value));
}

void PrometheusWriter::sample(const std::string& name,
                              const MetricLabels& labels, uint64_t value) {
  line(name, labels, std::to_string(value));
}

void PrometheusWriter::sample(const std::string& name,
                              const MetricLabels& labels, int64_t value) {
  line(name, labels, std::to_string(value));
}

void PrometheusWriter::line(const std::string& name, const MetricLabels& labels,
                            const std::string& value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += labels[i].first + "=\"" + escapeLabel(labels[i].second) + '"';
    }
    text_ += '}';
  }
  text_ += ' ' + value + '\n';
}

}  // namespace kavo
