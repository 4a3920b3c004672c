/*
 * Turns points in time into an SVG drawing by plain string building. SvgChart only stores what it
 * is given until render, which first finds the time range and the largest value, fixes them in a
 * Frame, and then places points, markers and ticks through that Frame. Later elements cover
 * earlier ones, so the axes and grid come first, then the markers, then each series with its
 * circles. The text helper writes its content as it is, so names and units must be escaped before
 * they get there.
 */
#include "report/svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "report/utc_time.h"

namespace kavo {
namespace {

constexpr double kWidth = 760;
constexpr double kHeight = 280;
constexpr double kLeft = 76;
constexpr double kRight = 170;  // room for the legend
constexpr double kTop = 16;
constexpr double kBottom = 50;
constexpr int kValueSteps = 4;
constexpr int kMaxTimeLabels = 6;

// Colours that stay apart for the first series; later ones repeat.
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                    "#9467bd", "#8c564b", "#e377c2", "#17becf"};

// A coordinate: one decimal, without a trailing ".0".
std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.1f", value);
  std::string text = buffer;
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
    text.resize(text.size() - 2);
  }
  return text;
}

// A value as people read it: three significant digits at most below 100,
// whole numbers above, no trailing zeros.
std::string valueText(double value) {
  const double size = std::fabs(value);
  const int decimals = size >= 100 ? 0 : size >= 10 ? 1 : size >= 1 ? 2 : 3;
  char buffer[48];
  std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
  std::string text = buffer;
  // Zeros are cut only behind a decimal point; without this test 100 would shrink to 1. A tiny
  // negative such as -0.0001 ends as -0 and is returned as 0.
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text == "-0" ? "0" : text;
}

// Maps time and value to pixels inside the margins. With the constants above, t0 falls on x 76 and
// t1 on 590, value 0 on y 230 and top on 16, because SVG's y grows downwards. t1 must differ from
// t0 and top must not be 0, as both are divided by.
struct Frame {
  int64_t t0 = 0;
  int64_t t1 = 1;
  double top = 1;
  double step = 0.25;
  double x(int64_t t) const {
    return kLeft + (kWidth - kLeft - kRight) * static_cast<double>(t - t0) /
                       static_cast<double>(t1 - t0);
  }
  double y(double v) const {
    return kTop + (kHeight - kTop - kBottom) * (1 - v / top);
  }
};

std::string text(double x, double y, const std::string& anchor,
                 const std::string& content, const std::string& extra = "") {
  return "<text x=\"" + number(x) + "\" y=\"" + number(y) +
         "\" text-anchor=\"" + anchor + "\"" + extra + ">" + content +
         "</text>";
}

std::string valueAxis(const Frame& f, const std::string& unit) {
  std::string svg = "<g class=\"value-ticks\" font-size=\"11\" fill=\"#444\">";
  // The top is a whole number of steps, but the floating-point quotient may land just below it;
  // rounding keeps the top tick from being cut off.
  const int steps = static_cast<int>(std::lround(f.top / f.step));
  for (int i = 0; i <= steps; ++i) {
    const double v = f.step * i;
    svg += text(kLeft - 6, f.y(v) + 4, "end", valueText(v));
    if (i > 0) {
      svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(f.y(v)) +
             "\" x2=\"" + number(kWidth - kRight) + "\" y2=\"" +
             number(f.y(v)) + "\" stroke=\"#eee\"/>";
    }
  }
  // The unit runs up the side, clear of the tick labels.
  const double middle = (kTop + f.y(0)) / 2;
  // The rotation turns about the origin and sends (x, y) to (y, -x), so the text written at (-123,
  // 14) ends up at x 14, y 123, halfway up the plot.
  svg += text(-middle, 14, "middle", unit, " transform=\"rotate(-90)\"");
  return svg + "</g>";
}

std::string timeAxis(const Frame& f) {
  const int64_t step = SvgChart::timeStep(f.t1 - f.t0);
  std::string svg = "<g class=\"time-ticks\" font-size=\"11\" fill=\"#444\">";
  // Rounds the start up to a multiple of the step: with t0 1005 and step 60 the first tick is
  // 1020. Every step divides a day or is whole days, so multiples counted from the Unix epoch fall
  // on round UTC times.
  const int64_t first = (f.t0 + step - 1) / step * step;
  for (int64_t t = first; t <= f.t1; t += step) {
    const std::string clock = utcClockText(t);
    svg += "<line x1=\"" + number(f.x(t)) + "\" y1=\"" + number(f.y(0)) +
           "\" x2=\"" + number(f.x(t)) + "\" y2=\"" + number(f.y(0) + 4) +
           "\" stroke=\"#888\"/>";
    svg += text(f.x(t), f.y(0) + 16, "middle",
                step < 60 ? clock : clock.substr(0, 5));
  }
  const std::string day = utcTimeText(f.t0).substr(0, 10);
  svg += text((kLeft + kWidth - kRight) / 2, kHeight - 8, "middle",
              "time (UTC, " + day + ")");
  return svg + "</g>";
}

std::string axes(const Frame& f, const std::string& unit) {
  return "<g class=\"axes\" stroke=\"#888\"><line x1=\"" + number(kLeft) +
         "\" y1=\"" + number(kTop) + "\" x2=\"" + number(kLeft) + "\" y2=\"" +
         number(f.y(0)) + "\"/><line x1=\"" + number(kLeft) + "\" y1=\"" +
         number(f.y(0)) + "\" x2=\"" + number(kWidth - kRight) + "\" y2=\"" +
         number(f.y(0)) + "\"/></g>" + valueAxis(f, unit) + timeAxis(f);
}

std::string legendEntry(size_t row, const std::string& colour,
                        const std::string& name, bool dashed) {
  const double ly = kTop + 14 * static_cast<double>(row);
  const std::string x = number(kWidth - kRight + 12);
  std::string swatch =
      dashed ? "<line x1=\"" + x + "\" y1=\"" + number(ly + 5) + "\" x2=\"" +
                   number(kWidth - kRight + 22) + "\" y2=\"" + number(ly + 5) +
                   "\" stroke=\"" + colour +
                   "\" stroke-dasharray=\"3,2\" stroke-width=\"2\"/>"
             : "<rect x=\"" + x + "\" y=\"" + number(ly) +
                   "\" width=\"10\" height=\"10\" fill=\"" + colour + "\"/>";
  return "<g class=\"legend\">" + swatch +
         text(kWidth - kRight + 26, ly + 9, "start", name,
              " font-size=\"11\"") +
         "</g>";
}

const char* markerColour(const std::string& kind) {
  return kind == "join" ? "#2a9d55" : "#b3261e";
}

// One dashed line per time and kind; the labels of markers at the same
// moment share its tooltip.
std::string markers(const Frame& f, const std::vector<ChartMarker>& all) {
  // The key orders the lines by time, then kind. Two joins in one second become one line with both
  // labels; a join and a leave in that second stay two lines.
  std::map<std::pair<int64_t, std::string>, std::string> merged;
  for (const ChartMarker& m : all) {
    std::string& label = merged[{m.time, m.kind}];
    label += (label.empty() ? "" : "; ") + htmlEscape(m.label);
  }
  std::string svg;
  for (const auto& [key, label] : merged) {
    const auto& [t, kind] = key;
    if (t < f.t0 || t > f.t1) continue;
    svg += "<line class=\"marker\" data-kind=\"" + htmlEscape(kind) +
           "\" data-t=\"" + std::to_string(t) + "\" x1=\"" + number(f.x(t)) +
           "\" y1=\"" + number(kTop) + "\" x2=\"" + number(f.x(t)) +
           "\" y2=\"" + number(f.y(0)) + "\" stroke=\"" + markerColour(kind) +
           "\" stroke-dasharray=\"4,3\" stroke-width=\"1.5\"><title>" + label +
           " at " + utcTimeText(t) + " UTC</title></line>";
  }
  return svg;
}

}  // namespace

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Working through the input one character at a time keeps the ampersands written to the output
  // from being escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::pair<double, double> SvgChart::valueScale(double largest, Values values) {
  const bool counts = values == Values::kCounts;
  // The negated comparison also catches NaN. A chart of zeros still gets an axis up to 1, as
  // Frame::y divides by the top.
  if (!(largest > 0)) return {1, counts ? 1 : 0.25};
  const double raw = largest / kValueSteps;
  // For 230, raw is 57.5 and power 10; the factors give 10, 20, 50 and then 100, the first to
  // reach raw. The top is 100 times 2.3 rounded up, so 300.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    step = factor * power;
    if (step >= raw) break;
  }
  // Counts cannot have a step below 1: a largest count of 1 yields 0.5 and is lifted to 1.
  if (counts) step = std::max(1.0, std::round(step));
  // The small deduction stops a quotient that is a rounding error above a whole number from adding
  // an empty step.
  return {step * std::max(1.0, std::ceil(largest / step - 1e-9)), step};
}

int64_t SvgChart::timeStep(int64_t span_seconds) {
  static constexpr int64_t kSteps[] = {1,    2,    5,     10,    15,    30,
                                       60,   120,  300,   600,   900,   1800,
                                       3600, 7200, 10800, 21600, 43200, 86400};
  for (int64_t step : kSteps) {
    // The division drops the remainder, and a quotient of 5 means up to six multiples in the span.
    // An hour gives 6 for 600 s, which is too many, and 4 for 900 s, which is taken.
    if (span_seconds / step < kMaxTimeLabels) return step;
  }
  // Ten days give 10 / 5 + 1 = 3, a label every third day.
  const int64_t days = span_seconds / 86400 / (kMaxTimeLabels - 1) + 1;
  return days * 86400;
}

SvgChart::SvgChart(std::string title, std::string unit, Values values)
    : title_(std::move(title)), unit_(std::move(unit)), values_(values) {}

void SvgChart::addSeries(ChartSeries series) {
  series_.push_back(std::move(series));
}

void SvgChart::addMarker(ChartMarker marker) {
  markers_.push_back(std::move(marker));
}

// A later call replaces the range of an earlier one.
void SvgChart::coverTime(int64_t from, int64_t to) { cover_.emplace(from, to); }

std::string SvgChart::render() const {
  std::string html = "<figure class=\"chart\"><figcaption>" +
                     htmlEscape(title_) + "</figcaption>";
  Frame f;
  bool any = false;
  double largest = 0;
  for (const ChartSeries& s : series_) {
    for (const auto& [t, v] : s.points) {
      // The first point replaces the Frame's defaults; otherwise the axis would reach back to time
      // 0.
      f.t0 = any ? std::min(f.t0, t) : t;
      f.t1 = any ? std::max(f.t1, t) : t;
      largest = std::max(largest, v);
      any = true;
    }
  }
  if (!any) return html + "<p class=\"empty\">Nothing recorded.</p></figure>";
  for (const ChartMarker& m : markers_) {
    f.t0 = std::min(f.t0, m.time);
    f.t1 = std::max(f.t1, m.time);
  }
  if (cover_) {
    f.t0 = std::min(f.t0, cover_->first);
    f.t1 = std::max(f.t1, cover_->second);
  }
  // A single moment gets a span of one second, as Frame::x divides by it.
  if (f.t1 == f.t0) f.t1 = f.t0 + 1;
  std::tie(f.top, f.step) = valueScale(largest, values_);
  html += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
          number(kWidth) + " " + number(kHeight) + "\" width=\"" +
          number(kWidth) + "\" height=\"" + number(kHeight) +
          "\" role=\"img\" aria-label=\"" + htmlEscape(title_) + "\">";
  html += axes(f, htmlEscape(unit_)) + markers(f, markers_);
  for (size_t i = 0; i < series_.size(); ++i) {
    const ChartSeries& s = series_[i];
    const std::string colour = kColours[i % std::size(kColours)];
    const std::string name = htmlEscape(s.name);
    std::string points;
    std::string circles;
    for (const auto& [t, v] : s.points) {
      const std::string xy[] = {number(f.x(t)), number(f.y(v))};
      points += (points.empty() ? "" : " ") + xy[0] + "," + xy[1];
      // The data-v attribute holds the rounded text, so 12.345 reads back as 12.3.
      circles += "<circle class=\"point\" data-series=\"" + name +
                 "\" data-t=\"" + std::to_string(t) + "\" data-v=\"" +
                 valueText(v) + "\" cx=\"" + xy[0] + "\" cy=\"" + xy[1] +
                 "\" r=\"2.5\" fill=\"" + colour + "\"><title>" + name +
                 " at " + utcTimeText(t) + " UTC: " + valueText(v) + " " +
                 htmlEscape(unit_) + "</title></circle>";
    }
    html += "<polyline class=\"series\" data-series=\"" + name +
            "\" fill=\"none\" stroke=\"" + colour +
            "\" stroke-width=\"1.5\" points=\"" + points + "\"/>" + circles;
    html += legendEntry(i, colour, name, false);
  }
  // Marker entries go below the series, and a kind takes a row only if it occurs.
  size_t row = series_.size();
  for (const char* kind : {"join", "leave"}) {
    const bool present =
        std::any_of(markers_.begin(), markers_.end(),
                    [&](const ChartMarker& m) { return m.kind == kind; });
    if (present) {
      html +=
          legendEntry(row++, markerColour(kind), std::string(kind) + "s", true);
    }
  }
  return html + "</svg></figure>";
}

}  // namespace kavo
