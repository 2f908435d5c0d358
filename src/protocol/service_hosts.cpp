#include "protocol/service_hosts.hpp"

#ifndef VRN_SERVICE_DOMAIN
#error "VRN_SERVICE_DOMAIN must name the service's apex domain"
#endif

namespace vrn::protocol {

std::string_view service_domain() {
  return VRN_SERVICE_DOMAIN;
}

const std::array<std::string, 3>& allowed_hosts() {
  static const std::array<std::string, 3> hosts = {
      std::string(service_domain()),
      "www." + std::string(service_domain()),
      "api." + std::string(service_domain()),
  };
  return hosts;
}

const std::string& dashboard_url() {
  static const std::string url = "https://" + std::string(service_domain()) + "/dashboard";
  return url;
}

}  // namespace vrn::protocol
