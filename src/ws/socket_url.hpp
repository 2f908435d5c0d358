// The parts of a ws:// or wss:// URL that a connection needs.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vrn::ws {

struct SocketUrl {
  bool tls = false;
  std::string host;       // name or address to resolve, IPv6 without brackets
  std::string port;       // explicit, or 80 / 443 by scheme
  std::string authority;  // host[:port] as written, for the Host header
  std::string target;     // path and query, at least "/"
};

// Splits `url`. Error texts never repeat the URL: it carries the token.
Result<SocketUrl> parse_socket_url(std::string_view url);

}  // namespace vrn::ws
