#ifndef KAVO_REPORT_SVG_CHART_H_
#define KAVO_REPORT_SVG_CHART_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavo {

// One named line of a chart: (Unix seconds, value) points in time order.
struct ChartSeries {
  std::string name;
  std::vector<std::pair<int64_t, double>> points;
};

// A line chart over time as inline SVG, with its axes, a legend and a
// tooltip on every point. Self-contained: no script, no external style.
// Each series is drawn as <polyline class="series" data-series="NAME">, each
// point as <circle class="point" data-series="NAME" data-t="SECONDS"
// data-v="VALUE">, so the chart can be read back as well as looked at.
// Not thread-safe.
class SvgChart {
 public:
  SvgChart(std::string title, std::string unit);
  void addSeries(ChartSeries series);
  // A <figure> holding the title and the <svg>; a chart without any point
  // says so instead.
  std::string render() const;

 private:
  std::string title_;
  std::string unit_;
  std::vector<ChartSeries> series_;
};

// `text` with &, <, >, " and ' written as character references.
std::string htmlEscape(const std::string& text);

}  // namespace kavo

#endif  // KAVO_REPORT_SVG_CHART_H_
