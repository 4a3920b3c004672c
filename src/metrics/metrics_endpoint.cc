#include "metrics/metrics_endpoint.h"

#include <httplib.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "metrics/status_page.h"
#include "security/token_digest.h"

namespace kavo {
namespace {

constexpr char kPrometheusType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr int64_t kSampleIntervalUs = 1000000;

double steadySeconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(ServerMetrics& metrics, std::string token)
    : metrics_(metrics),
      token_(std::move(token)),
      http_(std::make_unique<httplib::Server>()) {
  addRoutes();
}

MetricsEndpoint::~MetricsEndpoint() { stop(); }

bool MetricsEndpoint::start(const std::string& host, int port) {
  if (!http_->bind_to_port(host.c_str(), port)) return false;
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  metrics_.sampleRates(steadySeconds());
  sampler_.start(kSampleIntervalUs,
                 [this] { metrics_.sampleRates(steadySeconds()); });
  return true;
}

void MetricsEndpoint::stop() {
  sampler_.stop();
  if (listener_.joinable()) {
    http_->stop();
    listener_.join();
  }
}

bool MetricsEndpoint::authorized(const httplib::Request& request) const {
  if (token_.empty()) return true;
  // Digests compared in constant time: the time taken tells nothing of how
  // much of a guess was right.
  const TokenDigest expected = TokenDigest::of(token_);
  const std::string header = request.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.compare(0, kBearer.size(), kBearer) == 0 &&
      TokenDigest::of(std::string_view(header).substr(kBearer.size()))
          .sameAs(expected)) {
    return true;
  }
  return request.has_param("token") &&
         TokenDigest::of(request.get_param_value("token")).sameAs(expected);
}

void MetricsEndpoint::addRoutes() {
  // Wraps a handler with the token check.
  auto guarded = [this](auto body) {
    return [this, body](const httplib::Request& request,
                        httplib::Response& response) {
      if (!authorized(request)) {
        response.status = 401;
        response.set_header("WWW-Authenticate", "Bearer");
        response.set_content("token required\n", "text/plain");
        return;
      }
      body(response);
    };
  };
  http_->Get("/metrics", guarded([this](httplib::Response& response) {
               response.set_content(metrics_.prometheusText(), kPrometheusType);
             }));
  http_->Get("/api/status", guarded([this](httplib::Response& response) {
               response.set_header("Cache-Control", "no-store");
               response.set_content(metrics_.statusJson(), "application/json");
             }));
  http_->Get("/", guarded([](httplib::Response& response) {
               response.set_content(statusPageHtml(),
                                    "text/html; charset=utf-8");
             }));
}

}  // namespace kavo
