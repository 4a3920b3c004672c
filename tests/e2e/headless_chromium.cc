/*
 * Builds the command line that renders one page and waits for Chromium to end, with two minutes as
 * the bound; run() does not look for the program itself, so callers ask available() first.
 */
#include "e2e/headless_chromium.h"

#include <unistd.h>

#include <chrono>

namespace kavo::test {

bool HeadlessChromium::available() { return access(kProgram, X_OK) == 0; }

ProcessResult HeadlessChromium::run(const TempDir& dir,
                                    const std::string& profile,
                                    const std::string& mode,
                                    const std::string& url,
                                    const std::string& window_size) {
  ProcessOptions options;
  options.program = kProgram;
  options.args = {
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
      "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + dir.file(profile), "--window-size=" + window_size,
      // Lets the page's first refreshes run before the output.
      "--virtual-time-budget=3000", mode, url};
  // Files that Chromium puts under the home directory land in the test's directory, not the
  // user's.
  options.env["HOME"] = dir.path();
  return runProcess(options, std::chrono::seconds(120));
}

}  // namespace kavo::test
