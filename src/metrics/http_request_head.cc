/*
 * Parses a request head into strings of its own and looks values up in it. parse() takes the
 * request line off the front of the text, splits the target at its first "?", then takes header
 * lines until an empty one. The helpers work on views into the caller's bytes and the results are
 * copied, so the bytes may go once parse() has returned. Parameters and headers are kept in the
 * order they came, duplicates included, which is why a lookup returns the first match.
 */
#include "metrics/http_request_head.h"

#include <cctype>

namespace kavo {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded and "+" read as a space, as forms and browsers send them;
// a "%" without two hex digits stays as it is.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
      decoded +=
          static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The next line of `text` (without its CR LF or LF), removed from it.
std::string_view takeLine(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // Without a line end the rest of the text is taken, so the next call returns an empty line and
  // the loop over header lines comes to an end.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::pair<std::string, std::string>> queryParams(
    std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    const size_t equals = pair.find('=');
    // A name without "=" is kept with an empty value, so param() can tell it from an absent one.
    if (equals == std::string_view::npos) {
      params.emplace_back(percentDecoded(pair), "");
    } else {
      params.emplace_back(percentDecoded(pair.substr(0, equals)),
                          percentDecoded(pair.substr(equals + 1)));
    }
  }
  return params;
}

}  // namespace

std::optional<HttpRequestHead> HttpRequestHead::parse(std::string_view head) {
  HttpRequestHead request;
  const std::string_view line = takeLine(head);
  const size_t first = line.find(' ');
  const size_t second =
      first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || first == 0) return std::nullopt;
  // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from 4
  // on.
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  // The version must be "HTTP/1." and one more character. A third space in the line ends up in the
  // version and fails here.
  if (target.empty() || target.front() != '/' ||
      version.substr(0, 7) != "HTTP/1." || version.size() != 8) {
    return std::nullopt;
  }
  request.method_ = std::string(line.substr(0, first));
  const size_t question = target.find('?');
  // The path is kept as sent; percent-decoding is for parameters.
  request.path_ = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    request.params_ = queryParams(target.substr(question + 1));
  }
  for (std::string_view field = takeLine(head); !field.empty();
       field = takeLine(head)) {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    request.headers_.emplace_back(
        std::string(field.substr(0, colon)),
        std::string(trimmed(field.substr(colon + 1))));
  }
  return request;
}

std::optional<std::string> HttpRequestHead::param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string HttpRequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (sameLetters(key, name)) return value;
  }
  return "";
}

}  // namespace kavo
