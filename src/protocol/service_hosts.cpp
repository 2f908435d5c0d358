/*
 * Builds the host list and the dashboard address from the one configured domain, each on first
 * call into a function-local static, so returned references stay valid afterwards.
 */
#include "protocol/service_hosts.hpp"

#include "common/identity.hpp"

namespace vrn::protocol {

using identity::service_domain;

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
