/*
 * Turns the running frame totals of channels into rates and recent wait figures. Each sample()
 * compares a channel's totals with those stored in its series, appends the differences per second
 * and rebuilds the map from the channels it was given, so that absent ones drop out. trend()
 * copies a series out under the same lock, and rates() hands on one part of that copy. Calls to
 * sample() need rising times, as a rate is a difference divided by the time between two of them.
 */
#include "metrics/channel_rate_history.h"

#include <utility>

namespace kavo {
namespace {

WaitSnapshot allWaits(const ChannelDetail& channel) {
  WaitSnapshot all;
  for (const WaitSnapshot& path : channel.waits) all += path;
  return all;
}

}  // namespace

ChannelRateHistory::ChannelRateHistory(size_t max_rates, size_t wait_samples)
    : max_rates_(max_rates), wait_samples_(wait_samples) {}

void ChannelRateHistory::sample(double now_seconds,
                                const std::vector<SessionDetail>& sessions) {
  MutexLock lock(mutex_);
  std::map<std::pair<uint32_t, uint32_t>, Series> next;
  for (const SessionDetail& session : sessions) {
    for (const ChannelDetail& channel : session.channels) {
      const auto key = std::make_pair(session.session_id, channel.channel_id);
      Series series;
      auto found = series_.find(key);
      if (found != series_.end()) {
        series = std::move(found->second);
        // Taken out of the old map, so that after the loops it holds just the channels missing
        // from this sample.
        series_.erase(found);
        addRates(series, now_seconds - series.last_seconds, channel);
      } else if (last_sample_seconds_) {
        // New since the previous sample: all its frames came in between.
        addRates(series, now_seconds - *last_sample_seconds_, channel);
      }
      series.last_seconds = now_seconds;
      series.last_published = channel.frames_published;
      series.last_delivered = channel.frames_delivered;
      series.last_dropped = channel.frames_dropped;
      // One snapshot more than wait_samples_ is kept, since a span of 10 samples needs 11 end
      // points.
      series.waits.emplace_back(now_seconds, allWaits(channel));
      while (series.waits.size() > wait_samples_ + 1) series.waits.pop_front();
      next.emplace(key, std::move(series));
    }
  }
  // What is left has gone: its drops stay counted.
  for (const auto& [key, series] : series_) {
    retired_drops_ += series.last_dropped;
  }
  series_ = std::move(next);
  last_sample_seconds_ = now_seconds;
}

void ChannelRateHistory::addRates(Series& series, double elapsed,
                                  const ChannelDetail& channel) {
  // No time between samples means no rate, and no division by zero.
  if (elapsed <= 0) return;
  const auto rate = [elapsed](uint64_t now, uint64_t before) {
    // Totals of 100 then 150 over 2 seconds give 25. A total that fell gives 0, where the unsigned
    // subtraction would wrap to a huge number.
    return now > before ? static_cast<double>(now - before) / elapsed : 0.0;
  };
  push(series.published, rate(channel.frames_published, series.last_published));
  push(series.delivered, rate(channel.frames_delivered, series.last_delivered));
  push(series.dropped, rate(channel.frames_dropped, series.last_dropped));
}

void ChannelRateHistory::push(std::deque<double>& rates, double rate) const {
  rates.push_back(rate);
  while (rates.size() > max_rates_) rates.pop_front();
}

std::vector<double> ChannelRateHistory::rates(uint32_t session_id,
                                              uint32_t channel_id) const {
  return trend(session_id, channel_id).published_rates;
}

ChannelTrend ChannelRateHistory::trend(uint32_t session_id,
                                       uint32_t channel_id) const {
  MutexLock lock(mutex_);
  ChannelTrend trend;
  auto found = series_.find({session_id, channel_id});
  if (found == series_.end()) return trend;
  const Series& series = found->second;
  trend.published_rates.assign(series.published.begin(),
                               series.published.end());
  trend.delivered_rates.assign(series.delivered.begin(),
                               series.delivered.end());
  trend.dropped_rates.assign(series.dropped.begin(), series.dropped.end());
  // Snapshots hold running totals, so the recent waits are the newest set against the oldest kept.
  if (series.waits.size() >= 2) {
    trend.recent_waits =
        series.waits.back().second.since(series.waits.front().second);
    trend.recent_seconds =
        series.waits.back().first - series.waits.front().first;
  } else if (!series.waits.empty()) {
    // A single snapshot has nothing to be compared with: its totals stand as they are and
    // recent_seconds stays 0.
    trend.recent_waits = series.waits.back().second;
  }
  return trend;
}

uint64_t ChannelRateHistory::retiredDrops() const {
  MutexLock lock(mutex_);
  return retired_drops_;
}

}  // namespace kavo
