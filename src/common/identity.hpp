// The helper's bundle identifier, derived from the service's domain: the
// domain's labels in reverse order followed by "helper", so
// "corvane.example" gives "example.corvane.helper". A ":port" part of the
// domain is not part of the identity.
#pragma once

#include <string>
#include <string_view>

namespace vrn::identity {

std::string bundle_identifier_for(std::string_view service_domain);

// For the domain this build serves (VRN_SERVICE_DOMAIN).
std::string bundle_identifier();

}  // namespace vrn::identity
