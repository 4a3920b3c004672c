/*
 * Turns ListSessions answers into lines of text: a title, totals, a table of channels and one of
 * clients. The counters in an answer are running totals, so rates come from subtracting the
 * previous answer and waits from subtracting the bucket counts of an older one. render() builds a
 * row per channel and per client, sorts the channel rows by their numbers, and then has table()
 * format both kinds to the width. Nothing is kept between calls; the caller supplies the answers,
 * the elapsed time and the current time.
 */
#include "cli/top_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace kavo {
namespace {

// A subscriber with a backlog that took nothing for this long is stalled;
// a publisher advised a pause this recently is shown paused.
constexpr int64_t kStalledMicros = 5000000;
constexpr int64_t kRecentPauseMicros = 5000000;

using Key = std::pair<uint32_t, uint32_t>;  // (session, channel)

struct ChannelRow {
  uint32_t session = 0;
  uint32_t channel = 0;
  size_t publishers = 0;
  size_t subscribers = 0;
  // The rates are empty when there is no previous answer and then show as "-", while a measured
  // standstill shows as 0.0.
  std::optional<double> in_rate;
  std::optional<double> out_rate;
  std::optional<double> drop_rate;
  uint64_t dropped = 0;
  uint64_t queue = 0;
  uint64_t capacity = 0;
  uint64_t backlog = 0;  // the largest of its subscribers
  bool full = false;
  std::optional<double> p50;
  std::optional<double> p99;
  bool waits_since_created = false;  // nothing delivered lately
  std::string via;
  // Puts a "!" in front of the row.
  bool trouble = false;
};

// Mostly finished text, because client rows are not sorted: they keep the order of the answer.
struct ClientRow {
  std::string name;
  uint32_t session = 0;
  std::string publishes;
  std::string subscribes;
  std::string receives;
  std::string since;
  uint64_t backlog = 0;
  uint64_t pauses = 0;
  std::string last_pause;
  bool trouble = false;
};

// Characters of UTF-8 text (continuation bytes do not count).
size_t columnsOf(const std::string& text) {
  size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so a two-byte letter counts once, at its
  // first byte.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// `text` cut to at most `width` columns, never inside a character.
std::string cut(const std::string& text, size_t width) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The cut falls on the first byte of the character after the last that fits: "abcd" at width 3
    // stops at "d", when columns is 3. Continuation bytes skip the increment.
    if ((c & 0xC0) != 0x80 && columns++ == width) return text.substr(0, i);
  }
  return text;
}

std::string pad(const std::string& text, size_t width, bool left) {
  // Cutting first keeps the subtraction below from wrapping around, as both sides are unsigned.
  const std::string fitted = cut(text, width);
  const std::string space(width - columnsOf(fitted), ' ');
  return left ? fitted + space : space + fitted;
}

std::string fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string rateText(const std::optional<double>& rate) {
  return rate ? fixed(*rate, 1) : "-";
}

// Picks the unit by size: 0.00025 gives "250us", 0.0042 "4.20ms", 0.042 "42.0ms" and 1.5 "1.50s".
std::string waitText(const std::optional<double>& seconds) {
  if (!seconds) return "-";
  if (*seconds < 0.001) return fixed(*seconds * 1e6, 0) + "us";
  if (*seconds < 1)
    return fixed(*seconds * 1e3, *seconds < 0.01 ? 2 : 1) + "ms";
  return fixed(*seconds, 2) + "s";
}

std::string localClock(int64_t micros) {
  const auto seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[16];
  std::strftime(text, sizeof(text), "%H:%M:%S", &parts);
  return text;
}

std::string idList(const google::protobuf::RepeatedField<uint32_t>& ids) {
  std::string text;
  for (uint32_t id : ids)
    text += (text.empty() ? "" : ",") + std::to_string(id);
  return text.empty() ? "-" : text;
}

// From 100 to 150 in 2 seconds is 25.0. A counter that went down, as after a restart, gives 0
// instead of a huge unsigned difference.
std::optional<double> rate(uint64_t now, uint64_t before, double seconds) {
  if (seconds <= 0) return std::nullopt;
  return now > before ? static_cast<double>(now - before) / seconds : 0.0;
}

// The waits of both paths since `previous` (everything without it).
std::vector<uint64_t> waitCounts(const ChannelState& channel,
                                 const ChannelState* previous) {
  std::vector<uint64_t> counts;
  const auto add = [&counts](const FrameWaits& waits, int sign) {
    // Grows to the longest list seen and never shrinks, so entries with different numbers of
    // buckets can be combined.
    counts.resize(std::max<size_t>(counts.size(), waits.bucket_counts_size()));
    for (int i = 0; i < waits.bucket_counts_size(); ++i) {
      const uint64_t n = waits.bucket_counts(i);
      // Subtraction stops at 0, so a base with larger counts than the channel has now cannot wrap
      // around.
      counts[i] = sign > 0 ? counts[i] + n : counts[i] - std::min(counts[i], n);
    }
  };
  // All additions come before the subtractions; because those stop at 0, the other order would
  // lose the base.
  for (const FrameWaits& waits : channel.waits()) add(waits, 1);
  if (previous != nullptr) {
    for (const FrameWaits& waits : previous->waits()) add(waits, -1);
  }
  return counts;
}

// Counts subscribers per delivery path, with those that have none as "idle". The map sorts by
// path, so the text keeps its order from one screen to the next.
std::string viaText(const ChannelState& channel) {
  std::map<std::string, int> paths;
  for (const SubscriberState& s : channel.subscribers()) {
    ++paths[s.delivery_path().empty() ? "idle" : s.delivery_path()];
  }
  std::string text;
  for (const auto& [path, count] : paths) {
    text += (text.empty() ? "" : " ") + path + ":" + std::to_string(count);
  }
  return text.empty() ? "-" : text;
}

// Far behind (half the capacity, or half a full queue) or stalled.
bool subscriberInTrouble(const SubscriberState& s, const ChannelState& channel,
                         int64_t now_us) {
  // Without this, a subscriber of a quiet channel would look stalled merely because its last take
  // was long ago.
  if (s.backlog() == 0) return false;
  // With a capacity of 1000 a backlog of 500 is enough. A capacity of 0 is skipped, since any
  // backlog would pass the test; a full queue is then measured by its own size.
  const bool far_behind =
      (channel.capacity() > 0 && s.backlog() * 2 >= channel.capacity()) ||
      (channel.queue_full() && s.backlog() * 2 >= channel.queue_size());
  const bool stalled =
      !s.delivery_path().empty() && now_us - s.last_take_us() >= kStalledMicros;
  return far_behind || stalled;
}

// The waits since `since` or, when nothing was delivered since then, since
// the channel was created.
void fillWaits(const ChannelState& channel, const ChannelState* since,
               const std::vector<double>& bounds, ChannelRow* row) {
  // The second pass has no base and so counts everything. If that is empty too, p50 and p99 stay
  // unset and show as "-".
  for (const ChannelState* base :
       {since, static_cast<const ChannelState*>(nullptr)}) {
    const std::vector<uint64_t> counts = waitCounts(channel, base);
    uint64_t waited = 0;
    for (uint64_t n : counts) waited += n;
    if (waited == 0) continue;
    row->p50 = TopView::percentile(bounds, counts, 0.5);
    row->p99 = TopView::percentile(bounds, counts, 0.99);
    // Marked only when a base existed but gave no waits; without a base, lifetime figures are what
    // was asked for.
    row->waits_since_created = since != nullptr && base == nullptr;
    return;
  }
}

// `before` is the base of the rates and `since` that of the waits; either is null when the channel
// was not in that answer.
ChannelRow channelRow(const SessionState& session, const ChannelState& channel,
                      const ChannelState* before, const ChannelState* since,
                      double elapsed, const std::vector<double>& bounds,
                      int64_t now_us, bool have_previous) {
  ChannelRow row;
  row.session = session.session_id();
  row.channel = channel.channel_id();
  row.publishers = static_cast<size_t>(channel.publishers_size());
  row.subscribers = static_cast<size_t>(channel.subscribers_size());
  if (have_previous) {
    // A channel that appeared since the previous answer is compared with zero counters, so all its
    // frames count as this interval's.
    const ChannelState empty;
    const ChannelState& base = before != nullptr ? *before : empty;
    row.in_rate =
        rate(channel.frames_published(), base.frames_published(), elapsed);
    row.out_rate =
        rate(channel.frames_delivered(), base.frames_delivered(), elapsed);
    row.drop_rate =
        rate(channel.frames_dropped(), base.frames_dropped(), elapsed);
  }
  row.dropped = channel.frames_dropped();
  row.queue = channel.queue_size();
  row.capacity = channel.capacity();
  for (const SubscriberState& s : channel.subscribers()) {
    row.backlog = std::max(row.backlog, s.backlog());
    row.trouble |= subscriberInTrouble(s, channel, now_us);
  }
  fillWaits(channel, since, bounds, &row);
  row.via = viaText(channel);
  row.full = channel.queue_full();
  // With a previous answer only drops during the interval count, so old losses do not flag a
  // channel forever. The first screen has no rate and goes by the total.
  row.trouble |= row.full || (have_previous ? row.drop_rate.value_or(0) > 0
                                            : row.dropped > 0);
  return row;
}

// Gathers the client's subscriber entries, matched by name, from every channel of the session: the
// largest backlog, the distinct paths and the earliest start of receiving.
ClientRow clientRow(const SessionState& session, const ClientState& client,
                    int64_t now_us) {
  ClientRow row;
  row.name = client.client_name();
  row.session = session.session_id();
  row.publishes = idList(client.publish_channels());
  row.subscribes = idList(client.subscribe_channels());
  std::set<std::string> paths;
  int64_t since = 0;
  for (const ChannelState& channel : session.channels()) {
    for (const SubscriberState& s : channel.subscribers()) {
      if (s.client_name() != row.name) continue;
      row.backlog = std::max(row.backlog, s.backlog());
      row.trouble |= subscriberInTrouble(s, channel, now_us);
      if (s.delivery_path().empty()) continue;
      paths.insert(s.delivery_path());
      // 0 stands for no start found yet, so the first entry with a path always sets it.
      if (since == 0 || s.receiving_since_us() < since) {
        since = s.receiving_since_us();
      }
    }
  }
  for (const std::string& path : paths) {
    row.receives += (row.receives.empty() ? "" : "+") + path;
  }
  if (row.receives.empty()) row.receives = "-";
  row.since = since > 0 ? localClock(since) : "-";
  row.pauses = client.pauses_advised();
  row.last_pause = "-";
  if (client.pauses_advised() > 0) {
    const int64_t age = now_us - client.last_pause_at_us();
    // A pause stamped later than now_us, as clocks that differ can cause, shows as "0s ago"; its
    // negative age still counts as recent below.
    row.last_pause = std::to_string(std::max<int64_t>(age, 0) / 1000000) +
                     "s ago (" + std::to_string(client.last_pause_cycles()) +
                     " cycles)";
    row.trouble |= age <= kRecentPauseMicros;
  }
  return row;
}

// One column of a table: title, width, alignment and its weight (the
// lightest go first when the terminal is narrow).
template <typename Row>
struct Column {
  const char* title;
  size_t width;
  bool left;
  int weight;
  std::function<std::string(const Row&)> text;
};

// The columns are taken by value because the narrowing below erases from them.
template <typename Row>
std::vector<std::string> table(std::vector<Column<Row>> columns,
                               const std::vector<Row>& rows, size_t width) {
  const auto total = [&columns] {
    size_t sum = 1;  // the trouble flag
    for (const auto& c : columns) sum += 1 + c.width;
    return sum;
  };
  // Each column costs its width plus a space. The channel table needs 119; at 100 dropping VIA
  // (weight 5, 19 with its space) is just enough. Of equal weights the first listed goes first, so
  // P50 before P99. The last column stays even if it is too wide.
  while (total() > width && columns.size() > 1) {
    columns.erase(std::min_element(
        columns.begin(), columns.end(),
        [](const auto& a, const auto& b) { return a.weight < b.weight; }));
  }
  std::string head = " ";
  for (const auto& c : columns) head += " " + pad(c.title, c.width, c.left);
  std::vector<std::string> lines{head};
  for (const Row& row : rows) {
    std::string line = row.trouble ? "!" : " ";
    for (const auto& c : columns)
      line += " " + pad(c.text(row), c.width, c.left);
    lines.push_back(line);
  }
  return lines;
}

// The star refers to the footnote that render() adds. It never follows a "-", because the flag is
// set only together with the waits.
std::string waitMark(const ChannelRow& row, const std::optional<double>& wait) {
  return waitText(wait) + (row.waits_since_created ? "*" : "");
}

// Listed in display order, while the weights decide what survives: SESSION and CH are the last to
// go, so a row can still be identified.
std::vector<Column<ChannelRow>> channelColumns() {
  using R = ChannelRow;
  const auto n = [](uint64_t v) { return std::to_string(v); };
  return {
      {"SESSION", 7, false, 100, [n](const R& r) { return n(r.session); }},
      {"CH", 5, false, 99, [n](const R& r) { return n(r.channel); }},
      {"PUB", 3, false, 10, [n](const R& r) { return n(r.publishers); }},
      {"SUB", 3, false, 11, [n](const R& r) { return n(r.subscribers); }},
      {"IN/s", 8, false, 90, [](const R& r) { return rateText(r.in_rate); }},
      {"OUT/s", 8, false, 89, [](const R& r) { return rateText(r.out_rate); }},
      {"DROPPED", 9, false, 88, [n](const R& r) { return n(r.dropped); }},
      {"DROP/s", 7, false, 40,
       [](const R& r) { return rateText(r.drop_rate); }},
      {"QUEUE", 11, false, 50,
       [n](const R& r) {
         return r.full ? "FULL " + n(r.queue)
                       : n(r.queue) + "/" + n(r.capacity);
       }},
      {"BACKLOG", 8, false, 87, [n](const R& r) { return n(r.backlog); }},
      {"P50", 9, false, 86, [](const R& r) { return waitMark(r, r.p50); }},
      {"P99", 9, false, 86, [](const R& r) { return waitMark(r, r.p99); }},
      {"VIA", 18, true, 5, [](const R& r) { return r.via; }},
  };
}

// All columns need 109. At 80, PUBLISHES, SUBSCRIBES and LAST PAUSE go in that order, leaving 98,
// 87 and then 64.
std::vector<Column<ClientRow>> clientColumns() {
  using R = ClientRow;
  const auto n = [](uint64_t v) { return std::to_string(v); };
  return {
      {"CLIENT", 16, true, 100, [](const R& r) { return r.name; }},
      {"SESSION", 7, false, 99, [n](const R& r) { return n(r.session); }},
      {"PUBLISHES", 10, true, 20, [](const R& r) { return r.publishes; }},
      {"SUBSCRIBES", 10, true, 21, [](const R& r) { return r.subscribes; }},
      {"RECEIVES", 11, true, 90, [](const R& r) { return r.receives; }},
      {"SINCE", 8, false, 80, [](const R& r) { return r.since; }},
      {"BACKLOG", 8, false, 85, [n](const R& r) { return n(r.backlog); }},
      {"PAUSES", 7, false, 60, [n](const R& r) { return n(r.pauses); }},
      {"LAST PAUSE", 22, true, 30, [](const R& r) { return r.last_pause; }},
  };
}

// The sort's value of a row; larger first, then by session and channel.
double sortValue(const ChannelRow& row, TopView::SortKey key) {
  switch (key) {
    case TopView::SortKey::kIn:
      return row.in_rate.value_or(0);
    case TopView::SortKey::kOut:
      return row.out_rate.value_or(0);
    case TopView::SortKey::kDrops:
      // The factor lets the rate decide and leaves the total to break ties: 0.5 drops/s gives
      // 5e11, far above an idle channel with a million old drops.
      return row.drop_rate ? *row.drop_rate * 1e12 + row.dropped
                           : static_cast<double>(row.dropped);
    case TopView::SortKey::kBacklog:
      return static_cast<double>(row.backlog);
    case TopView::SortKey::kLatency:
      // -1 puts channels without any waits below one whose wait is 0.
      return row.p99.value_or(-1);
    case TopView::SortKey::kSession:
      break;
  }
  // Every row gets the same value here, so sortRows() falls through to session and channel.
  return 0;
}

void sortRows(std::vector<ChannelRow>& rows, TopView::SortKey key) {
  std::stable_sort(rows.begin(), rows.end(),
                   [key](const ChannelRow& a, const ChannelRow& b) {
                     const double va = sortValue(a, key);
                     const double vb = sortValue(b, key);
                     if (va != vb) return va > vb;
                     return Key(a.session, a.channel) <
                            Key(b.session, b.channel);
                   });
}

// `rated` is false for the first screen, where the rates are left out rather than shown as zeros.
// A client name present in two sessions counts twice.
std::string summaryLine(const ListSessionsResponse& current,
                        const std::vector<ChannelRow>& rows, bool rated) {
  size_t clients = 0;
  for (const SessionState& s : current.sessions()) clients += s.clients_size();
  double in = 0, out = 0, drop_rate = 0;
  uint64_t dropped = 0;
  for (const ChannelRow& row : rows) {
    in += row.in_rate.value_or(0);
    out += row.out_rate.value_or(0);
    drop_rate += row.drop_rate.value_or(0);
    dropped += row.dropped;
  }
  std::string line = std::to_string(current.sessions_size()) + " sessions, " +
                     std::to_string(rows.size()) + " channels, " +
                     std::to_string(clients) + " clients";
  if (rated) {
    line += " | in " + fixed(in, 1) + "/s out " + fixed(out, 1) + "/s";
  }
  line += " | dropped " + std::to_string(dropped);
  if (rated) line += " (+" + fixed(drop_rate, 1) + "/s)";
  return line;
}

// The channels of an answer by (session, channel); empty for none.
std::map<Key, const ChannelState*> channelsOf(
    const ListSessionsResponse* response) {
  std::map<Key, const ChannelState*> channels;
  if (response == nullptr) return channels;
  for (const SessionState& s : response->sessions()) {
    for (const ChannelState& c : s.channels()) {
      // These point into the response, which must stay alive and unchanged while the map is used.
      // If a key occurs twice, the later channel wins.
      channels[Key(s.session_id(), c.channel_id())] = &c;
    }
  }
  return channels;
}

}  // namespace

// Finds the bucket that holds the wanted rank and interpolates linearly inside it. With bounds 1,
// 2, 4, counts 2, 6, 2 and q 0.5 the rank is 5; the first bucket covers 2, so the result is 1 + (2
// - 1) * (5 - 2) / 6 = 1.5.
double TopView::percentile(const std::vector<double>& bounds,
                           const std::vector<uint64_t>& counts, double q) {
  uint64_t total = 0;
  for (uint64_t n : counts) total += n;
  if (total == 0 || bounds.empty()) return 0;
  const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(total);
  double below = 0;
  for (size_t i = 0; i < bounds.size() && i < counts.size(); ++i) {
    const double here = static_cast<double>(counts[i]);
    // Empty buckets are passed over, which also keeps the division below from having a zero
    // divisor.
    if (here > 0 && below + here >= rank) {
      const double low = i == 0 ? 0.0 : bounds[i - 1];
      return low + (bounds[i] - low) * std::max(0.0, rank - below) / here;
    }
    below += here;
  }
  // Reached when the rank lies in counts beyond the last bound; that bucket has no upper edge, so
  // the last bound stands in for it.
  return bounds.back();
}

// Only lower-case letters match. Any other key gives nullopt, and the caller goes on waiting.
std::optional<TopView::SortKey> TopView::sortForKey(char key) {
  switch (key) {
    case 's':
      return SortKey::kSession;
    case 'i':
      return SortKey::kIn;
    case 'o':
      return SortKey::kOut;
    case 'd':
      return SortKey::kDrops;
    case 'b':
      return SortKey::kBacklog;
    case 'l':
      return SortKey::kLatency;
    default:
      return std::nullopt;
  }
}

const char* TopView::sortName(SortKey key) {
  switch (key) {
    case SortKey::kIn:
      return "in";
    case SortKey::kOut:
      return "out";
    case SortKey::kDrops:
      return "drops";
    case SortKey::kBacklog:
      return "backlog";
    case SortKey::kLatency:
      return "latency";
    case SortKey::kSession:
      break;
  }
  return "session";
}

// Goes through sortName() so that the names exist in one place. A new SortKey has to be added to
// this list too, or its name is not found.
std::optional<TopView::SortKey> TopView::sortNamed(const std::string& name) {
  for (SortKey key : {SortKey::kSession, SortKey::kIn, SortKey::kOut,
                      SortKey::kDrops, SortKey::kBacklog, SortKey::kLatency}) {
    if (name == sortName(key)) return key;
  }
  return std::nullopt;
}

// `previous` is null for a first screen with totals only. `waits_since` may be older than it, so
// that the percentiles rest on more frames than one interval brings; without it the waits use
// `previous` as well.
std::vector<std::string> TopView::render(
    const ListSessionsResponse* previous, const ListSessionsResponse& current,
    double elapsed_seconds, const Options& options,
    const ListSessionsResponse* waits_since) {
  const std::map<Key, const ChannelState*> before = channelsOf(previous);
  const std::map<Key, const ChannelState*> since =
      channelsOf(waits_since != nullptr ? waits_since : previous);
  const std::vector<double> bounds(current.wait_bucket_bounds_seconds().begin(),
                                   current.wait_bucket_bounds_seconds().end());
  std::vector<ChannelRow> channels;
  std::vector<ClientRow> clients;
  for (const SessionState& s : current.sessions()) {
    for (const ChannelState& c : s.channels()) {
      const Key key(s.session_id(), c.channel_id());
      const auto found = before.find(key);
      const auto base = since.find(key);
      channels.push_back(channelRow(
          s, c, found != before.end() ? found->second : nullptr,
          base != since.end() ? base->second : nullptr, elapsed_seconds, bounds,
          options.now_us, previous != nullptr));
    }
    for (const ClientState& client : s.clients()) {
      clients.push_back(clientRow(s, client, options.now_us));
    }
  }
  sortRows(channels, options.sort);
  // Clamped before the cast, as a negative width would become a huge unsigned one.
  const auto width = static_cast<size_t>(std::max(options.width, 20));
  std::vector<std::string> lines{
      "KavoMesh top | " + options.server + " | " + localClock(options.now_us) +
          " | sort: " + sortName(options.sort) + " (keys s i o d b l, q quits)",
      summaryLine(current, channels, previous != nullptr), ""};
  for (std::string& line : table(channelColumns(), channels, width)) {
    lines.push_back(std::move(line));
  }
  if (channels.empty()) lines.push_back("  no channels");
  lines.push_back("");
  for (std::string& line : table(clientColumns(), clients, width)) {
    lines.push_back(std::move(line));
  }
  if (clients.empty()) lines.push_back("  no clients");
  if (std::any_of(channels.begin(), channels.end(),
                  [](const ChannelRow& r) { return r.waits_since_created; })) {
    lines.push_back(
        "* waits since the channel was created: it delivered "
        "nothing in the last seconds");
  }
  // table() fits only its own lines, and not when a single column is too wide; the title, totals
  // and notes are cut here.
  for (std::string& line : lines) line = cut(line, width);
  const auto height = static_cast<size_t>(std::max(options.height, 0));
  if (height > 3 && lines.size() > height) {
    // 50 lines on a height of 24 keep 23 and report 27 more, so the last line counts the one it
    // replaces. The clients come last and are hidden first.
    const size_t hidden = lines.size() - height + 1;
    lines.resize(height - 1);
    lines.push_back("... " + std::to_string(hidden) + " more lines");
  }
  return lines;
}

}  // namespace kavo
