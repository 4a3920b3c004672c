#ifndef KAVO_REPORT_SVG_CHART_H_
#define KAVO_REPORT_SVG_CHART_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavo {

// One named line of a chart: (Unix seconds, value) points in time order.
struct ChartSeries {
  std::string name;
  std::vector<std::pair<int64_t, double>> points;
};

// A moment worth a vertical line across a chart: a client joined
// (kind "join") or left (kind "leave"), with the text its tooltip shows.
struct ChartMarker {
  int64_t time = 0;  // Unix seconds
  std::string kind;
  std::string label;
};

// A line chart over time as inline SVG, with its axes, a legend and a
// tooltip on every point. Self-contained: no script, no external style.
// Each series is drawn as <polyline class="series" data-series="NAME">, each
// point as <circle class="point" data-series="NAME" data-t="SECONDS"
// data-v="VALUE">, each marker as <line class="marker" data-kind="KIND"
// data-t="SECONDS">, so the chart can be read back as well as looked at.
//
// The value axis names its unit along its side, clear of the tick labels;
// its ticks are whole numbers for counts. The time axis carries UTC clock
// times at round steps. Not thread-safe.
class SvgChart {
 public:
  enum class Values { kReal, kCounts };

  SvgChart(std::string title, std::string unit, Values values = Values::kReal);
  void addSeries(ChartSeries series);
  void addMarker(ChartMarker marker);
  // Makes the time axis reach from `from` to `to` at least, so that the
  // charts of one session line up even where one has fewer points.
  void coverTime(int64_t from, int64_t to);
  // A <figure> holding the title and the <svg>; a chart without any point
  // says so instead.
  std::string render() const;

  // The value axis' top and tick step for the largest value: a step of 1,
  // 2 or 5 times a power of ten (a whole number for counts) so that four
  // steps reach the value; never below one step.
  static std::pair<double, double> valueScale(double largest, Values values);
  // The step in seconds between labelled times for a span, so that at most
  // six labels fit: 1, 2, 5, 10, 15 or 30 s, 1, 2, 5, 10, 15 or 30 min,
  // 1, 2, 3, 6 or 12 h, or whole days.
  static int64_t timeStep(int64_t span_seconds);

 private:
  std::string title_;
  std::string unit_;
  Values values_;
  std::vector<ChartSeries> series_;
  std::vector<ChartMarker> markers_;
  std::optional<std::pair<int64_t, int64_t>> cover_;
};

// `text` with &, <, >, " and ' written as character references.
std::string htmlEscape(const std::string& text);

}  // namespace kavo

#endif  // KAVO_REPORT_SVG_CHART_H_
