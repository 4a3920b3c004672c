#ifndef KAVO_STATS_STATS_REPORT_H_
#define KAVO_STATS_STATS_REPORT_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "session/session_manager.h"

namespace kavo {

// One channel of a client in the report, with that client's interval counts.
struct ReportChannel {
  uint32_t channel_id = 0;
  bool publishes = false;
  bool subscribes = false;
  uint64_t messages_in = 0;
  uint64_t messages_out = 0;
};

struct ReportClient {
  std::string client_name;
  std::vector<ReportChannel> channels;  // ascending channel_id, each once
  std::optional<FlowControlStats> flow_control;  // none: no flow record
};

struct ReportSession {
  uint32_t session_id = 0;
  uint32_t client_count = 0;
  uint32_t channel_count = 0;
  std::vector<ReportClient> clients;  // ascending client_name
};

// Everything one console report shows, gathered by the collector.
struct ReportData {
  std::string local_time;  // "%Y-%m-%d %H:%M:%S"
  uint64_t total_in = 0;   // server-wide interval sums
  uint64_t total_out = 0;
  int32_t interval_seconds = 0;
  std::vector<ReportSession> sessions;  // ascending session_id
};

// Formats the boxed, tree-shaped statistics report from plain data. Holds
// no state; safe to call from any thread.
class StatsReport {
 public:
  // The report's lines without their newlines. The first line is empty.
  static std::vector<std::string> render(const ReportData& data);

  // The union of the client's publish and subscribe channels in ascending
  // order, each with its role; the counters are left at 0.
  static std::vector<ReportChannel> channelsOf(const ClientSummary& client);

  // `when` in local time as "%Y-%m-%d %H:%M:%S".
  static std::string formatLocalTime(std::time_t when);

 private:
  static void renderSession(const ReportSession& session,
                            std::vector<std::string>* lines);
  static void renderClient(const ReportClient& client, bool last,
                           std::vector<std::string>* lines);
};

}  // namespace kavo

#endif  // KAVO_STATS_STATS_REPORT_H_
