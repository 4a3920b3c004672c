/*
 * Answers operators' HTTP requests from the server's metrics and keeps the channel rates sampled.
 * http_ parses each request and calls answer(), which checks the token and then picks the content
 * by exact path. start() opens the port before it starts the sampler, and stop() ends both, so a
 * port that cannot be opened leaves no sampler running.
 */
#include "metrics/metrics_endpoint.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "metrics/status_page.h"
#include "security/token_digest.h"

namespace kavo {
namespace {

constexpr char kPrometheusType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr int64_t kSampleIntervalUs = 1000000;

// A steady clock, since sampled times are subtracted and a change of the wall clock must not show
// in the rates.
double steadySeconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

HttpResponse content(std::string body, std::string type) {
  HttpResponse response;
  response.body = std::move(body);
  response.content_type = std::move(type);
  return response;
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(ServerMetrics& metrics, std::string token,
                                 OperatorHttpServer::Options options)
    : metrics_(metrics),
      token_(std::move(token)),
      http_([this](const HttpRequestHead& request) { return answer(request); },
            options) {}

MetricsEndpoint::~MetricsEndpoint() { stop(); }

bool MetricsEndpoint::start(const std::string& host, int port) {
  if (!http_.start(host, port)) return false;
  // A first sample at once sets the starting totals, so the sampler's first run, one interval
  // later, can already give rates.
  metrics_.sampleRates(steadySeconds());
  sampler_.start(
      kSampleIntervalUs, [this] { metrics_.sampleRates(steadySeconds()); },
      PeriodicTask::FirstRun::kAfterInterval, "The metrics rate sampler");
  return true;
}

void MetricsEndpoint::stop() {
  sampler_.stop();
  http_.stop();
}

bool MetricsEndpoint::authorized(const HttpRequestHead& request) const {
  // An empty token turns the check off.
  if (token_.empty()) return true;
  // Digests compared in constant time: the time taken tells nothing of how
  // much of a guess was right.
  const TokenDigest expected = TokenDigest::of(token_);
  const std::string header = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // A header shorter than the prefix compares unequal here, so substr() below is reached only with
  // at least 7 characters.
  if (header.compare(0, kBearer.size(), kBearer) == 0 &&
      TokenDigest::of(std::string_view(header).substr(kBearer.size()))
          .sameAs(expected)) {
    return true;
  }
  // Tried when the header is absent or did not match, so a wrong header does not rule out a right
  // parameter.
  const std::optional<std::string> param = request.param("token");
  return param && TokenDigest::of(*param).sameAs(expected);
}

HttpResponse MetricsEndpoint::answer(const HttpRequestHead& request) {
  // The token first: nothing is built for a request without it.
  if (!authorized(request)) {
    HttpResponse refused = content("token required\n", "text/plain");
    refused.status = 401;
    refused.headers.emplace_back("WWW-Authenticate", "Bearer");
    return refused;
  }
  if (request.path() == "/metrics") {
    return content(metrics_.prometheusText(), kPrometheusType);
  }
  if (request.path() == "/api/status") {
    HttpResponse response = content(metrics_.statusJson(), "application/json");
    // Keeps caches from answering with an old status.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  }
  if (request.path() == "/") {
    return content(statusPageHtml(), "text/html; charset=utf-8");
  }
  HttpResponse missing = content("not found\n", "text/plain");
  missing.status = 404;
  return missing;
}

}  // namespace kavo
