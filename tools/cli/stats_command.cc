/*
 * Loads the whole statistics history from the database, then renders it either as text tables on
 * the console or as an HTML report that replaces the file named in the settings.
 */
#include "cli/stats_command.h"

#include <fstream>
#include <string>

#include "common/console.h"
#include "report/history_html.h"
#include "report/history_table.h"
#include "stats/stats_history_reader.h"

namespace kavo {
namespace {

int fail(const std::string& what) {
  Console::err("kavomesh-cli: error: " + what);
  return 1;
}

}  // namespace

int StatsCommand::run(const CliSettings& settings) {
  StatsHistory history;
  std::string error;
  if (!StatsHistoryReader::read(settings.stats_db, &history, &error)) {
    return fail(error);
  }
  // An empty output path selects the tables.
  if (settings.html_out.empty()) {
    std::string text;
    for (const std::string& line :
         HistoryTable::render(history, settings.stats_db)) {
      text += line + "\n";
    }
    Console::outText(text);
    return 0;
  }
  std::ofstream file(settings.html_out, std::ios::binary | std::ios::trunc);
  file << HistoryHtml::render(history, settings.stats_db);
  file.close();
  // Checked after close, which flushes: a failed open, write or flush leaves the stream in a
  // failed state, so one test covers all three.
  if (!file) return fail("cannot write the report to " + settings.html_out);
  Console::out("wrote the statistics report of " + settings.stats_db + " to " +
               settings.html_out);
  return 0;
}

}  // namespace kavo
