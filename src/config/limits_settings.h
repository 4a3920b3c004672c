#ifndef KAVO_CONFIG_LIMITS_SETTINGS_H_
#define KAVO_CONFIG_LIMITS_SETTINGS_H_

#include <cstdint>
#include <optional>

namespace kavo {

// The optional "limits" section: what one client may make the server hold
// or do. The defaults change nothing for normal use. Sizes are in bytes.
struct LimitsSettings {
  // Largest request, after decompression; larger ones are refused by gRPC
  // with RESOURCE_EXHAUSTED before they are held in memory. 1 KiB to 1 GiB.
  // gRPC's own default: a parsed request can take about 40 times its size
  // (many empty repeated elements), so 4 MiB keeps one request's memory
  // near 160 MiB. Raise it for larger frames.
  int64_t max_message_bytes = int64_t{4} << 20;
  // Budget of one poll answer or stream message; unset: max_message_bytes.
  std::optional<int64_t> max_response_bytes;
  // Drop-oldest keeps a channel's queue within this many bytes.
  int64_t max_queue_bytes_per_channel = int64_t{256} << 20;
  // Bytes held in all queues together; publishes are refused beyond it.
  int64_t max_total_queue_bytes = defaultTotalQueueBytes();
  // Bytes one session's queues (its channels' and its taps') may hold
  // together, so that one session cannot take the others' share; unset: a
  // quarter of max_total_queue_bytes.
  std::optional<int64_t> max_queue_bytes_per_session;
  // Client names one session holds; a join adding one more is refused. Far
  // above any device set-up (a fan-out to a couple of hundred viewers fits),
  // far below what makes every join answer and publish of the session slow.
  int64_t max_clients_per_session = 256;
  // Taps (session watches) open at once on one session, and on the server.
  int64_t max_taps_per_session = 16;
  int64_t max_taps = 256;
  // Bytes one tap may hold queued; beyond it its oldest frames are dropped.
  int64_t max_tap_queue_bytes = int64_t{8} << 20;
  // Most sessions in one page of the session listing (1 to 100000).
  int64_t list_sessions_page_size = 100;
  // Sessions the server holds; a join creating one more is refused.
  int64_t max_sessions = 10000;
  // Longest client name, checked at join and on every call.
  int64_t max_client_name_bytes = 256;
  // A connection without calls for this long is closed (0: never).
  int64_t connection_idle_timeout_seconds = 600;

  // The answer budget in force: max_response_bytes, or max_message_bytes
  // when it is unset.
  int64_t responseBytes() const {
    return max_response_bytes.value_or(max_message_bytes);
  }

  // The per-session queue budget in force: max_queue_bytes_per_session, or
  // a quarter of max_total_queue_bytes (at least 1) when it is unset.
  int64_t queueBytesPerSession() const {
    return max_queue_bytes_per_session.value_or(
        max_total_queue_bytes / 4 > 0 ? max_total_queue_bytes / 4 : 1);
  }

  // A quarter of the machine's physical memory (1 GiB when it cannot be
  // read).
  static int64_t defaultTotalQueueBytes();
};

}  // namespace kavo

#endif  // KAVO_CONFIG_LIMITS_SETTINGS_H_
