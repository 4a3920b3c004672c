#ifndef KAVO_TESTS_SUPPORT_OUTPUT_CAPTURE_H_
#define KAVO_TESTS_SUPPORT_OUTPUT_CAPTURE_H_

#include <string>

namespace kavo::test {

// What was written to standard output and standard error.
struct CapturedOutput {
  std::string out;
  std::string err;
};

// Captures standard output and standard error of the whole process from
// construction until finish(); the destructor ends a capture that was not
// finished and drops what it held, so an exception or a failed ASSERT in
// between leaves both streams as they were. One capture at a time.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Ends the capture and returns what was written since construction.
  CapturedOutput finish();

 private:
  bool capturing_ = true;
};

// Runs `body` with both streams captured and returns what it wrote.
template <typename Body>
CapturedOutput captureOutput(Body&& body) {
  OutputCapture capture;
  body();
  return capture.finish();
}

// Runs `body` with both streams captured and dropped: for set-up steps whose
// lines the test does not check.
template <typename Body>
void quietly(Body&& body) {
  captureOutput(body);
}

}  // namespace kavo::test

#endif  // KAVO_TESTS_SUPPORT_OUTPUT_CAPTURE_H_
