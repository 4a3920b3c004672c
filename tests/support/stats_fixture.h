#ifndef KAVO_TESTS_SUPPORT_STATS_FIXTURE_H_
#define KAVO_TESTS_SUPPORT_STATS_FIXTURE_H_

#include <string>

namespace kavo::test {

// Writes a small statistics database at `dir`/kavo_stats.db with the
// server's own schema and returns its path. Session 5: "arm" and "viewer"
// joined at 1700000000 and 1700000001; snapshots at 1700000010
// (2023-11-14 22:13:30 UTC) and 1700000020, channel 1 (queue 2 then 0,
// frames in 20/18 then 6/8) and channel 2 (queue 0, 10/10 then 4/1),
// 1 pause of 3 cycles in the first interval; channel_latency rows for both
// cycles (channel 1: 3 dropped and a backlog of 2, p50/p99 1.5/40 ms then
// 1.2/250 ms; channel 2: 0.8/2 ms, then no delivery); cleaned at
// 1700000050 after 30 s idle.
std::string writeStatsFixture(const std::string& dir);

}  // namespace kavo::test

#endif  // KAVO_TESTS_SUPPORT_STATS_FIXTURE_H_
