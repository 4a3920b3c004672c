/*
 * Turns a configuration into comparable text and gives configuration tests a controlled process
 * environment. A test compares two allFields strings, so a mismatch shows up as the differing
 * lines. SetUp and TearDown form a pair around each test: the first remembers the working
 * directory and moves into the temporary one, the second moves back. Working directory and
 * environment belong to the whole process, so tests using the fixture must not run concurrently in
 * one process.
 */
#include "config/test_helpers.h"

#include <sstream>

namespace kavo::test {

// The list is kept by hand: a member added to Config must be added here too, or comparisons will
// not notice a difference in it. Flags print as 1 or 0. An optional prints its number or a word,
// so a limit left unset differs from one set to 0.
std::string allFields(const Config& c) {
  std::ostringstream s;
  s << "grpc_host=" << c.server.grpc_host
    << "\ngrpc_port=" << c.server.grpc_port << "\ngrpc_port_out_of_range="
    << (c.server.grpc_port_out_of_range
            ? std::to_string(*c.server.grpc_port_out_of_range)
            : "none")
    << "\nnum_threads=" << c.server.num_threads
    << "\nmax_connections=" << c.server.max_connections
    << "\nenable_persistence=" << c.database.enable_persistence
    << "\ndb_path=" << c.database.db_path
    << "\ncache_size=" << c.database.cache_size
    << "\ncache_ttl_seconds=" << c.database.cache_ttl_seconds
    << "\nconnection_pool_size=" << c.database.connection_pool_size
    << "\nenable_stats=" << c.stats.enable_stats
    << "\ndb_dir=" << c.stats.db_dir << "\ndb_name=" << c.stats.db_name
    << "\nstats_interval_seconds=" << c.stats.stats_interval_seconds
    << "\nschema_version=" << c.stats.schema_version
    << "\nconsole_output=" << c.stats.console_output
    << "\nlevel=" << c.logging.level << "\noutput=" << c.logging.output
    << "\nlog_file=" << c.logging.log_file
    << "\nbuffer_size=" << c.performance.buffer_size
    << "\nwrite_batch_size=" << c.performance.write_batch_size
    << "\nflush_interval_ms=" << c.performance.flush_interval_ms
    << "\nmax_channels_per_session=" << c.channel.max_channels_per_session
    << "\nmax_queue_size_per_channel=" << c.channel.max_queue_size_per_channel
    << "\ndefault_mode=" << c.channel.default_mode
    << "\nallow_dynamic_subscription=" << c.channel.allow_dynamic_subscription
    << "\noverflow_policy=" << c.channel.overflow_policy
    << "\nchannel_cleanup_interval_ms=" << c.channel.channel_cleanup_interval_ms
    << "\nidle_timeout_seconds=" << c.session.idle_timeout_seconds
    << "\ncleanup_check_interval_seconds="
    << c.session.cleanup_check_interval_seconds
    << "\nenable_session_cleanup=" << c.session.enable_session_cleanup
    << "\nmax_message_bytes=" << c.limits.max_message_bytes
    << "\nmax_response_bytes="
    << (c.limits.max_response_bytes
            ? std::to_string(*c.limits.max_response_bytes)
            : "unset")
    << "\nmax_queue_bytes_per_channel=" << c.limits.max_queue_bytes_per_channel
    << "\nmax_total_queue_bytes=" << c.limits.max_total_queue_bytes
    << "\nmax_queue_bytes_per_session="
    << (c.limits.max_queue_bytes_per_session
            ? std::to_string(*c.limits.max_queue_bytes_per_session)
            : "unset")
    << "\nmax_sessions=" << c.limits.max_sessions
    << "\nmax_clients_per_session=" << c.limits.max_clients_per_session
    << "\nmax_taps_per_session=" << c.limits.max_taps_per_session
    << "\nmax_taps=" << c.limits.max_taps
    << "\nmax_tap_queue_bytes=" << c.limits.max_tap_queue_bytes
    << "\nlist_sessions_page_size=" << c.limits.list_sessions_page_size
    << "\nmax_client_name_bytes=" << c.limits.max_client_name_bytes
    << "\nconnection_idle_timeout_seconds="
    << c.limits.connection_idle_timeout_seconds << "\n";
  return s.str();
}

void ConfigDirectoryTest::SetUp() {
  // Must be read before the next line changes the directory, or TearDown would return to the
  // temporary one.
  saved_cwd_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  env_.set("HOME", "/home/u");
  // A value inherited from the shell that runs the tests would otherwise reach them.
  env_.unset("KAVO_CONFIG_FILE");
}

// GoogleTest calls this before it destroys the fixture, so the process has left the temporary
// directory by the time dir_ is destroyed.
void ConfigDirectoryTest::TearDown() {
  std::filesystem::current_path(saved_cwd_);
}

}  // namespace kavo::test
