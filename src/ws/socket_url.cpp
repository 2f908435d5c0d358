/*
 * Splits a ws or wss URL into the parts needed to connect and to send the upgrade request. It cuts
 * views from left to right: scheme, authority, target, then host and port inside the authority.
 * The first broken rule ends parsing with an error that names the part but does not quote the URL.
 */
#include "ws/socket_url.hpp"

#include <algorithm>

namespace vrn::ws {

Result<SocketUrl> parse_socket_url(std::string_view url) {
  SocketUrl parts;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    parts.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("socket URL: scheme is not ws or wss");
  }

  // Without a delimiter the search gives npos, so the minimum makes the authority run to the end.
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = rest.substr(authority_end);
  if (const std::size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return fail("socket URL: bad authority");
  }

  std::string_view host = authority;
  std::string_view port;
  // Colons inside an IPv6 literal are not port separators: "[::1]:8080" gives host "::1" and port
  // "8080", while the authority keeps the brackets.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return fail("socket URL: bad authority");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return fail("socket URL: bad authority");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty())
      return fail("socket URL: bad port");
  }
  if (host.empty())
    return fail("socket URL: bad authority");
  if (!port.empty()) {
    const bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Order matters: std::stoul runs only on one to five digits, so it cannot throw.
    if (!digits || port.size() > 5 || std::stoul(std::string(port)) > 65535) {
      return fail("socket URL: bad port");
    }
  }

  parts.host = std::string(host);
  parts.port = port.empty() ? (parts.tls ? "443" : "80") : std::string(port);
  parts.authority = std::string(authority);
  // A query without a path asks for the root.
  if (target.empty() || target.front() == '?') {
    parts.target = std::string("/").append(target);
  } else {
    parts.target = std::string(target);
  }
  return parts;
}

}  // namespace vrn::ws
