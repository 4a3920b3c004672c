/*
 * Builds the printed report as a flat list of lines and leaves the printing to its caller. render
 * starts with the summary, then runs through the session ids and filters the whole history again
 * for each one, and finishes with the cleanups if there are any. Column layout is left to
 * TextTable; client names and cleanup reasons go through escapeControl before they enter a line.
 */
#include "report/history_table.h"

#include <algorithm>
#include <set>

#include "common/text_escape.h"
#include "report/text_table.h"
#include "report/utc_time.h"

namespace kavo {
namespace {

using std::to_string;

void append(std::vector<std::string>* out, std::vector<std::string> more) {
  out->insert(out->end(), more.begin(), more.end());
}

// The joined client names of a session, each once, in order of first join.
std::string joinedNames(const StatsHistory& history, uint32_t session_id) {
  std::vector<std::string> names;
  for (const JoinRecord& join : history.joins) {
    if (join.session_id != session_id) continue;
    // Names are compared after escaping, so two that print alike are listed once. The linear
    // search keeps the order of the joins, which a std::set would lose.
    const std::string name = escapeControl(join.client_name);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  }
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none recorded" : text;
}

std::vector<std::string> sessionLines(const StatsHistory& history,
                                      uint32_t session_id) {
  std::vector<std::string> out{"Session " + to_string(session_id) +
                               " (joined: " + joinedNames(history, session_id) +
                               ")"};
  TextTable sessions(
      {"time (UTC)", "clients", "channels", "pauses", "pause cycles"});
  for (const SessionSample& s : history.sessions) {
    if (s.session_id != session_id) continue;
    sessions.addRow({utcTimeText(s.time), to_string(s.client_count),
                     to_string(s.channel_count), to_string(s.pause_triggers),
                     to_string(s.pause_cycles)});
  }
  append(&out, sessions.lines("  "));
  // Each pass filters the channel samples by both ids, because the samples of all sessions share
  // one list.
  for (uint32_t channel_id : history.channelIds(session_id)) {
    out.push_back("  Channel " + to_string(channel_id));
    TextTable channels({"time (UTC)", "publishers", "subscribers", "queue",
                        "frames in", "frames out"});
    for (const ChannelSample& c : history.channels) {
      if (c.session_id != session_id || c.channel_id != channel_id) continue;
      channels.addRow({utcTimeText(c.time), to_string(c.publisher_count),
                       to_string(c.subscriber_count), to_string(c.queue_size),
                       to_string(c.frames_in), to_string(c.frames_out)});
    }
    append(&out, channels.lines("    "));
  }
  return out;
}

std::vector<std::string> cleanupLines(const StatsHistory& history) {
  std::vector<std::string> out{"Cleaned sessions"};
  TextTable table({"session", "cleaned (UTC)", "idle (s)", "clients",
                   "channels", "reason"});
  for (const SessionLifecycleStats& c : history.cleanups) {
    // The cleanup times are in microseconds, unlike the samples' seconds. Subtracting before
    // dividing keeps the idle time right: 1,900,000 to 2,100,000 gives 0 s, where dividing first
    // would give 1.
    table.addRow({to_string(c.session_id), utcTimeText(c.cleaned_at / 1000000),
                  to_string((c.cleaned_at - c.last_activity) / 1000000),
                  to_string(c.client_count), to_string(c.channel_count),
                  escapeControl(c.reason)});
  }
  append(&out, table.lines("  "));
  return out;
}

std::string summary(const StatsHistory& history, const std::string& source) {
  // The set counts a cycle once however many rows share its time, and its ordering puts the
  // earliest and latest times at its two ends. Latency samples are not counted.
  std::set<int64_t> times;
  for (const SessionSample& s : history.sessions) times.insert(s.time);
  for (const ChannelSample& c : history.channels) times.insert(c.time);
  std::string text = "Statistics history of " + source + ": " +
                     to_string(times.size()) + " snapshot cycle(s), " +
                     to_string(history.joins.size()) + " join(s), " +
                     to_string(history.cleanups.size()) + " cleanup(s)";
  // An empty set has no first element to read, so the range is left out.
  if (!times.empty()) {
    text += ", " + utcTimeText(*times.begin()) + " to " +
            utcTimeText(*times.rbegin()) + " UTC";
  }
  return text;
}

}  // namespace

std::vector<std::string> HistoryTable::render(const StatsHistory& history,
                                              const std::string& source) {
  std::vector<std::string> out{summary(history, source)};
  for (uint32_t session_id : history.sessionIds()) {
    out.push_back("");
    append(&out, sessionLines(history, session_id));
  }
  if (!history.cleanups.empty()) {
    out.push_back("");
    append(&out, cleanupLines(history));
  }
  return out;
}

}  // namespace kavo
