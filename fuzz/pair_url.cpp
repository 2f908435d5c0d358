// libFuzzer target: any byte string as a pairing link. Beyond the sanitizers'
// checks it traps when an accepted link breaks what callers rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/pair_link.hpp"
#include "protocol/service_hosts.hpp"
#include "protocol/utf8.hpp"

namespace {

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

bool is_valid_utf8(std::string_view text) {
  return vrn::protocol::to_valid_utf8(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  const auto params = vrn::protocol::parse_pair_url(link);
  if (!params) {
    require(!params.error().empty());
    return 0;
  }
  require(!params->session.empty() && !params->token.empty());
  require(is_valid_utf8(params->session) && is_valid_utf8(params->token));
  bool allowed = false;
  for (const std::string& host : vrn::protocol::allowed_hosts())
    allowed |= host == params->host;
  require(allowed);

  // The session is one path segment and the token one query value: nothing
  // they hold may add a segment, a parameter or a fragment.
  const std::string url = vrn::protocol::ws_url(*params);
  const std::string prefix = "/ws/meeting/";
  const std::size_t path = url.find(prefix, url.find("://") + 3);
  require(path != std::string::npos);
  const std::size_t query = url.find('?');
  require(query != std::string::npos && url.find('/', path + prefix.size()) > query);
  require(url.compare(query, 18, "?role=audio&token=") == 0);
  require(url.find_first_of("?&#= ", query + 18) == std::string::npos);
  require(url.find_first_of("#= ", 0) > query);
  return 0;
}
