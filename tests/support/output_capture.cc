/*
 * Wraps GoogleTest's internal stream capture so that it ends exactly once.
 */
#include "support/output_capture.h"

#include <gtest/gtest.h>

namespace kavo::test {

OutputCapture::OutputCapture() {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
}

OutputCapture::~OutputCapture() {
  if (capturing_) finish();
}

CapturedOutput OutputCapture::finish() {
  CapturedOutput captured;
  if (!capturing_) return captured;
  // Cleared before collecting, so a second finish() returns empty strings and the destructor does
  // nothing.
  capturing_ = false;
  captured.out = testing::internal::GetCapturedStdout();
  captured.err = testing::internal::GetCapturedStderr();
  return captured;
}

}  // namespace kavo::test
