#ifndef KAVO_TESTS_E2E_HEADLESS_CHROMIUM_H_
#define KAVO_TESTS_E2E_HEADLESS_CHROMIUM_H_

#include <string>

#include "support/test_process.h"

namespace kavo::test {

// Headless Chromium for the tests that look at a page as a browser shows
// it: the DOM after the page's scripts ran, or a screenshot.
class HeadlessChromium {
 public:
  static constexpr char kProgram[] = "/usr/bin/chromium";

  // Whether Chromium is installed; tests skip without it.
  static bool available();
  // Runs Chromium on `url` with a fresh profile under `dir`; `mode` is the
  // output flag ("--dump-dom" or "--screenshot=PATH"). The page's scripts
  // get a few seconds of virtual time first.
  static ProcessResult run(const TempDir& dir, const std::string& profile,
                           const std::string& mode, const std::string& url,
                           const std::string& window_size = "1200,700");
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_E2E_HEADLESS_CHROMIUM_H_
