#include "metrics/channel_rate_history.h"

#include <utility>

namespace kavo {

ChannelRateHistory::ChannelRateHistory(size_t max_rates)
    : max_rates_(max_rates) {}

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
        addRate(series, now_seconds - series.last_seconds,
                channel.frames_published - series.last_total);
      } else if (last_sample_seconds_) {
        // New since the previous sample: all its frames came in between.
        addRate(series, now_seconds - *last_sample_seconds_,
                channel.frames_published);
      }
      series.last_seconds = now_seconds;
      series.last_total = channel.frames_published;
      next.emplace(key, std::move(series));
    }
  }
  series_ = std::move(next);
  last_sample_seconds_ = now_seconds;
}

void ChannelRateHistory::addRate(Series& series, double elapsed,
                                 uint64_t added) {
  if (elapsed <= 0) return;
  series.rates.push_back(static_cast<double>(added) / elapsed);
  while (series.rates.size() > max_rates_) series.rates.pop_front();
}

std::vector<double> ChannelRateHistory::rates(uint32_t session_id,
                                              uint32_t channel_id) const {
  MutexLock lock(mutex_);
  auto found = series_.find({session_id, channel_id});
  if (found == series_.end()) return {};
  return {found->second.rates.begin(), found->second.rates.end()};
}

}  // namespace kavo
