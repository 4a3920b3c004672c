#ifndef KAVO_METRICS_HTTP_REQUEST_HEAD_H_
#define KAVO_METRICS_HTTP_REQUEST_HEAD_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo {

// The head of one HTTP/1.x request (its request line and header fields),
// as the operators' port reads it: the method, the path, the query's
// parameters (percent-decoded) and the header fields. A plain value; any
// thread.
class HttpRequestHead {
 public:
  // Parses `head`: the bytes up to and including the empty line that ends
  // the header fields (CRLF or bare LF line ends). Empty when the request
  // line is not "METHOD TARGET HTTP/1.x" with a target starting with "/",
  // or a header line has no colon.
  static std::optional<HttpRequestHead> parse(std::string_view head);

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  // The first value of the query parameter `name`, or empty.
  std::optional<std::string> param(std::string_view name) const;
  // The value of the first header field named `name` (any case), without
  // the spaces around it; empty when absent.
  std::string header(std::string_view name) const;

 private:
  std::string method_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace kavo

#endif  // KAVO_METRICS_HTTP_REQUEST_HEAD_H_
