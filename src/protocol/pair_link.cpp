#include "protocol/pair_link.hpp"

#include <algorithm>
#include <optional>

#include "protocol/ascii.hpp"
#include "protocol/form_urlencoded.hpp"
#include "protocol/percent_encoding.hpp"
#include "protocol/service_hosts.hpp"
#include "protocol/url.hpp"

namespace vrn::protocol {
namespace {

// The first value of `name`, or nothing when the name does not occur.
std::optional<std::string> first_value(const FormPairs& pairs, std::string_view name) {
  const auto found = std::find_if(pairs.begin(), pairs.end(),
                                  [&](const auto& pair) { return pair.first == name; });
  if (found == pairs.end())
    return std::nullopt;
  return found->second;
}

// Everything but the unreserved characters, so that a session cannot add
// path segments, a query or a fragment.
bool in_path_segment_encode_set(unsigned char byte) {
  return !(is_ascii_alphanumeric(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~');
}

// "." and ".." are path segments of their own: a URL parser or proxy on the
// way would resolve them and send the connection to another path.
bool is_dot_segment(std::string_view value) {
  return value == "." || value == "..";
}

bool is_loopback_with_port(std::string_view host) {
  return host.size() >= 10 && (host.starts_with("localhost:") || host.starts_with("127.0.0.1:"));
}

}  // namespace

Result<PairParams> parse_pair_url(std::string_view link) {
  auto url = parse_url(link);
  if (!url)
    return Error{url.error()};
  if (url->scheme != "vrn" || url->host != "pair")
    return fail("not a vrn://pair link");

  const FormPairs pairs = parse_form_urlencoded(url->query.value_or(""));
  auto session = first_value(pairs, "session");
  auto token = first_value(pairs, "token");
  auto host = first_value(pairs, "host");
  if (!session || !token || !host || session->empty() || token->empty()) {
    return fail("missing pair params");
  }
  const auto& hosts = allowed_hosts();
  if (std::find(hosts.begin(), hosts.end(), *host) == hosts.end()) {
    return fail("host not allowed: " + *host);
  }
  if (is_dot_segment(*session) || is_dot_segment(*token))
    return fail("session and token may not be \".\" or \"..\"");
  return PairParams{std::move(*session), std::move(*token), std::move(*host)};
}

std::string ws_url(const PairParams& params) {
  std::string url = is_loopback_with_port(params.host) ? "ws://" : "wss://";
  url += params.host;
  url += "/ws/meeting/";
  append_percent_encoded(url, params.session, in_path_segment_encode_set);
  url += "?role=audio&token=";
  url += form_urlencode(params.token);
  return url;
}

}  // namespace vrn::protocol
