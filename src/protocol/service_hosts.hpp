// Where the captioning service lives. The apex domain is compiled in
// (VRN_SERVICE_DOMAIN); pairing links may name only these hosts.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vrn::protocol {

// The service's apex domain, e.g. "corvane.example".
std::string_view service_domain();

// The domain and its `www.` and `api.` subdomains, in that order.
const std::array<std::string, 3>& allowed_hosts();

// The service's dashboard page: https://<domain>/dashboard.
const std::string& dashboard_url();

}  // namespace vrn::protocol
