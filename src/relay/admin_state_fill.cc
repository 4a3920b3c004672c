/*
 * Adds latency and trouble details to listing messages that the caller has already begun to fill.
 * Times measured in microseconds leave as seconds where the field's name says so, while points in
 * time stay in microseconds.
 */
#include "relay/admin_state_fill.h"

namespace kavo {
namespace {

constexpr double kSecondsPerMicro = 1e-6;

// Writes the raw bucket counts beside the derived percentiles, so a reader can merge several paths
// itself. A sum of 2500000 microseconds becomes 2.5 seconds.
void fillWaits(DeliveryPath path, const WaitSnapshot& waits,
               FrameWaits* message) {
  message->set_path(deliveryPathName(path));
  message->set_frames(waits.count());
  message->set_sum_seconds(static_cast<double>(waits.sum_micros) *
                           kSecondsPerMicro);
  message->set_p50_seconds(waits.percentileMicros(0.5) * kSecondsPerMicro);
  message->set_p99_seconds(waits.percentileMicros(0.99) * kSecondsPerMicro);
  for (uint64_t count : waits.counts) message->add_bucket_counts(count);
}

}  // namespace

void AdminStateFill::fillBounds(ListSessionsResponse* response) {
  for (int64_t bound : WaitSnapshot::boundsMicros()) {
    response->add_wait_bucket_bounds_seconds(static_cast<double>(bound) *
                                             kSecondsPerMicro);
  }
}

void AdminStateFill::fillChannel(const ChannelDetail& detail,
                                 ChannelState* channel) {
  channel->set_capacity(detail.capacity);
  channel->set_queue_full(detail.queueFull());
  // Percentiles of separate paths cannot be averaged, so the counts are summed first and the
  // channel's percentiles taken from the total.
  WaitSnapshot all;
  for (int i = 0; i < kDeliveryPathCount; ++i) {
    all += detail.waits[i];
    // A path without waits still gets its entry, which keeps the entries in the order of the enum.
    fillWaits(static_cast<DeliveryPath>(i), detail.waits[i],
              channel->add_waits());
  }
  channel->set_wait_p50_seconds(all.percentileMicros(0.5) * kSecondsPerMicro);
  channel->set_wait_p99_seconds(all.percentileMicros(0.99) * kSecondsPerMicro);
}

void AdminStateFill::fillSubscriber(const SubscriberBacklog& detail,
                                    SubscriberState* subscriber) {
  // Without a path the fields stay at their defaults.
  if (!detail.path) return;
  subscriber->set_delivery_path(deliveryPathName(*detail.path));
  subscriber->set_receiving_since_us(detail.receiving_since_us);
  subscriber->set_last_take_us(detail.last_take_us);
}

void AdminStateFill::fillClient(const SessionDetail& session,
                                ClientState* client) {
  // A client with no entry keeps zero pauses.
  const auto found = session.pauses.find(client->client_name());
  if (found == session.pauses.end()) return;
  client->set_pauses_advised(found->second.pauses_advised);
  client->set_last_pause_at_us(found->second.last_pause_at);
  client->set_last_pause_cycles(found->second.last_pause_cycles);
}

}  // namespace kavo
