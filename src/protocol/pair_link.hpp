// Pairing links `vrn://pair?session=…&token=…&host=…` and the meeting socket
// URL built from them. Pure functions: no I/O, no shared state, no logging.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vrn::protocol {

// The three values that identify a paired meeting, decoded UTF-8 texts.
// The token is a credential: keep it in memory only, never write it out.
struct PairParams {
  std::string session;  // non-empty
  std::string token;    // non-empty
  std::string host;     // one of allowed_hosts()

  friend bool operator==(const PairParams&, const PairParams&) = default;
};

// Reads a pairing link. Errors: the URL parser's text for a text that is not
// an absolute URL, "not a vrn://pair link", "missing pair params" or
// "host not allowed: <host>", or 'session and token may not be "." or ".."'
// (a dot segment would move the socket URL's path).
Result<PairParams> parse_pair_url(std::string_view link);

// The meeting socket URL: ws(s)://<host>/ws/meeting/<session>?role=audio&token=<token>,
// "ws" only for a loopback host with an explicit port.
std::string ws_url(const PairParams& params);

}  // namespace vrn::protocol
