#ifndef KAVO_METRICS_PROMETHEUS_WRITER_H_
#define KAVO_METRICS_PROMETHEUS_WRITER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavo {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// A sample value as the text format writes it ("1", "0.25", "+Inf").
std::string formatSampleValue(double value);

// Builds a page of the Prometheus text exposition format: each family's
// HELP and TYPE lines, then its samples, label values escaped. Not
// thread-safe; one writer per page.
class PrometheusWriter {
 public:
  void family(const std::string& name, const std::string& type,
              const std::string& help);
  void sample(const std::string& name, const MetricLabels& labels,
              double value);
  void sample(const std::string& name, const MetricLabels& labels,
              uint64_t value);
  void sample(const std::string& name, const MetricLabels& labels,
              int64_t value);

  const std::string& text() const { return text_; }

 private:
  void line(const std::string& name, const MetricLabels& labels,
            const std::string& value);

  std::string text_;
};

}  // namespace kavo

#endif  // KAVO_METRICS_PROMETHEUS_WRITER_H_
