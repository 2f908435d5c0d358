// Where the captioning service lives, on the apex domain the build serves
// (identity::service_domain); pairing links may name only these hosts.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vrn::protocol {

// The domain and its `www.` and `api.` subdomains, in that order.
const std::array<std::string, 3>& allowed_hosts();

// The service's dashboard page: https://<domain>/dashboard.
const std::string& dashboard_url();

}  // namespace vrn::protocol
