// The service this build serves, and the helper's bundle identifier derived
// from its domain: the domain's labels in reverse order followed by "helper",
// so "corvane.example" gives "example.corvane.helper". A ":port" part of the
// domain is not part of the identity.
#pragma once

#include <string>
#include <string_view>

namespace vrn::identity {

// The service's apex domain, compiled in (VRN_SERVICE_DOMAIN), e.g.
// "corvane.example".
std::string_view service_domain();

std::string bundle_identifier_for(std::string_view service_domain);

// For the domain this build serves.
std::string bundle_identifier();

}  // namespace vrn::identity
