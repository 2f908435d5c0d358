/*
 * Builds the bundle identifier by peeling labels off the end of the compiled-in domain and
 * appending each with a dot.
 */
#include "common/identity.hpp"

#ifndef VRN_SERVICE_DOMAIN
#error "VRN_SERVICE_DOMAIN must name the service's apex domain"
#endif

namespace vrn::identity {

std::string_view service_domain() {
  return VRN_SERVICE_DOMAIN;
}

std::string bundle_identifier_for(std::string_view service_domain) {
  // Without a colon find() gives npos, and substr then keeps the whole text.
  std::string_view host = service_domain.substr(0, service_domain.find(':'));
  std::string identifier;
  identifier.reserve(host.size() + 8);
  while (!host.empty()) {
    std::size_t dot = host.rfind('.');
    std::string_view label = dot == std::string_view::npos ? host : host.substr(dot + 1);
    // Empty labels from a leading, trailing or doubled dot add nothing, so "a..b" gives
    // "b.a.helper".
    if (!label.empty()) {
      identifier.append(label);
      identifier.push_back('.');
    }
    host = dot == std::string_view::npos ? std::string_view() : host.substr(0, dot);
  }
  identifier.append("helper");
  return identifier;
}

std::string bundle_identifier() {
  return bundle_identifier_for(service_domain());
}

}  // namespace vrn::identity
