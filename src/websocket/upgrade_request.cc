/*
 * Turns an upgrade's target and two header values into an UpgradeRequest by string work alone.
 * read cuts the target at the first '?', searches the query for the session through decode, then
 * walks the comma-separated subprotocol list for the protocol name and, if the header gave
 * nothing, a token. Malformed input is not reported: it leaves fields empty or unset, and the
 * caller decides what to refuse.
 */
#include "websocket/upgrade_request.h"

#include <cctype>

namespace kavo {
namespace {

std::string_view trim(std::string_view text) {
  // The cast is needed because std::isspace is undefined for negative values, which a plain char
  // above 127 can be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text[0]))) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the percent-encoding of a query value ('+' stands for a space).
std::string decode(std::string_view text) {
  // An escape counts only with two hex digits after the '%': "a%2Fb" becomes "a/b", while "%2" and
  // "%zz" come out unchanged.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() &&
               hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 +
                                      hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

UpgradeRequest UpgradeRequest::read(std::string_view target,
                                    std::string_view authorization,
                                    std::string_view protocols) {
  UpgradeRequest request;
  const size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  std::string_view query = question == std::string_view::npos
                               ? std::string_view()
                               : target.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    const size_t equals = pair.find('=');
    // The name is decoded before the comparison, so "s%65ssion=7" counts too.
    if (decode(pair.substr(0, equals)) != "session") continue;
    // The first one counts, as a proxy hashing the parameter would take it.
    if (!request.session) {
      // A bare "session" gives an empty string, which stays distinct from no session parameter at
      // all.
      request.session = equals == std::string_view::npos
                            ? std::string()
                            : decode(pair.substr(equals + 1));
    }
  }
  // Set before the list is walked: the loop takes a token only while this is empty, so the header
  // wins over an entry.
  request.authorization = std::string(trim(authorization));
  constexpr std::string_view kPrefix = kTokenProtocolPrefix;
  while (!protocols.empty()) {
    const size_t comma = protocols.find(',');
    const std::string_view entry = trim(protocols.substr(0, comma));
    protocols = comma == std::string_view::npos ? std::string_view()
                                                : protocols.substr(comma + 1);
    if (entry == kProtocol) {
      request.speaks_protocol = true;
    } else if (entry.substr(0, kPrefix.size()) == kPrefix &&
               request.authorization.empty()) {
      request.authorization =
          "Bearer " + std::string(entry.substr(kPrefix.size()));
    }
  }
  return request;
}

}  // namespace kavo
