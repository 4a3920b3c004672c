#include "report/svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report/utc_time.h"

namespace kavo {
namespace {

constexpr double kWidth = 760;
constexpr double kHeight = 260;
constexpr double kLeft = 64;
constexpr double kRight = 170;  // room for the legend
constexpr double kTop = 16;
constexpr double kBottom = 36;
constexpr int kYTicks = 4;

// Colours that stay apart for the first series; later ones repeat.
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                    "#9467bd", "#8c564b", "#e377c2", "#17becf"};

std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.1f", value);
  std::string text = buffer;
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
    text.resize(text.size() - 2);
  }
  return text;
}

// The top of the value axis: the largest value rounded up to a step of 1,
// 2 or 5 times a power of ten per tick, at least 1.
double axisTop(double largest) {
  if (largest <= 0) return 1;
  const double raw = largest / kYTicks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    step = factor * power;
    if (step >= raw) break;
  }
  return std::max(1.0, step * kYTicks);
}

struct Frame {
  int64_t t0 = 0;
  int64_t t1 = 1;
  double top = 1;
  double x(int64_t t) const {
    return kLeft + (kWidth - kLeft - kRight) * static_cast<double>(t - t0) /
                       static_cast<double>(t1 - t0);
  }
  double y(double v) const {
    return kTop + (kHeight - kTop - kBottom) * (1 - v / top);
  }
};

std::string axes(const Frame& f, const std::string& unit) {
  std::string svg = "<g class=\"axes\" stroke=\"#888\">";
  svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(kTop) +
         "\" x2=\"" + number(kLeft) + "\" y2=\"" + number(f.y(0)) + "\"/>";
  svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(f.y(0)) +
         "\" x2=\"" + number(kWidth - kRight) + "\" y2=\"" + number(f.y(0)) +
         "\"/></g><g class=\"ticks\" font-size=\"11\" fill=\"#444\">";
  for (int i = 0; i <= kYTicks; ++i) {
    const double v = f.top * i / kYTicks;
    svg += "<text x=\"" + number(kLeft - 6) + "\" y=\"" + number(f.y(v) + 4) +
           "\" text-anchor=\"end\">" + number(v) + "</text>";
  }
  svg += "<text x=\"" + number(kLeft) + "\" y=\"" + number(kHeight - 12) +
         "\">" + utcClockText(f.t0) + "</text>";
  svg += "<text x=\"" + number(kWidth - kRight) + "\" y=\"" +
         number(kHeight - 12) + "\" text-anchor=\"end\">" + utcClockText(f.t1) +
         " UTC</text>";
  svg += "<text x=\"12\" y=\"" + number(kTop + 4) + "\">" + htmlEscape(unit) +
         "</text></g>";
  return svg;
}

}  // namespace

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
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

SvgChart::SvgChart(std::string title, std::string unit)
    : title_(std::move(title)), unit_(std::move(unit)) {}

void SvgChart::addSeries(ChartSeries series) {
  series_.push_back(std::move(series));
}

std::string SvgChart::render() const {
  std::string html = "<figure class=\"chart\"><figcaption>" +
                     htmlEscape(title_) + "</figcaption>";
  Frame f;
  bool any = false;
  double largest = 0;
  for (const ChartSeries& s : series_) {
    for (const auto& [t, v] : s.points) {
      f.t0 = any ? std::min(f.t0, t) : t;
      f.t1 = any ? std::max(f.t1, t) : t;
      largest = std::max(largest, v);
      any = true;
    }
  }
  if (!any) return html + "<p class=\"empty\">Nothing recorded.</p></figure>";
  if (f.t1 == f.t0) f.t1 = f.t0 + 1;
  f.top = axisTop(largest);
  html += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
          number(kWidth) + " " + number(kHeight) + "\" width=\"" +
          number(kWidth) + "\" height=\"" + number(kHeight) +
          "\" role=\"img\" aria-label=\"" + htmlEscape(title_) + "\">";
  html += axes(f, unit_);
  for (size_t i = 0; i < series_.size(); ++i) {
    const ChartSeries& s = series_[i];
    const std::string colour = kColours[i % std::size(kColours)];
    const std::string name = htmlEscape(s.name);
    std::string points;
    std::string circles;
    for (const auto& [t, v] : s.points) {
      const std::string xy[] = {number(f.x(t)), number(f.y(v))};
      points += (points.empty() ? "" : " ") + xy[0] + "," + xy[1];
      circles += "<circle class=\"point\" data-series=\"" + name +
                 "\" data-t=\"" + std::to_string(t) + "\" data-v=\"" +
                 number(v) + "\" cx=\"" + xy[0] + "\" cy=\"" + xy[1] +
                 "\" r=\"2.5\" fill=\"" + colour + "\"><title>" + name +
                 " at " + utcTimeText(t) + " UTC: " + number(v) +
                 "</title></circle>";
    }
    html += "<polyline class=\"series\" data-series=\"" + name +
            "\" fill=\"none\" stroke=\"" + colour +
            "\" stroke-width=\"1.5\" points=\"" + points + "\"/>" + circles;
    const double ly = kTop + 14 * static_cast<double>(i);
    html += "<g class=\"legend\"><rect x=\"" + number(kWidth - kRight + 12) +
            "\" y=\"" + number(ly) + "\" width=\"10\" height=\"10\" fill=\"" +
            colour + "\"/><text x=\"" + number(kWidth - kRight + 26) +
            "\" y=\"" + number(ly + 9) + "\" font-size=\"11\">" + name +
            "</text></g>";
  }
  return html + "</svg></figure>";
}

}  // namespace kavo
