// A certificate authority and a server certificate made in memory at test
// time, so TLS tests never depend on files or on the system trust store.
#pragma once

#include <string>
#include <vector>

namespace vrn::test {

struct TestCertificates {
  std::string ca_pem;           // the authority's certificate, to trust
  std::string server_cert_pem;  // leaf signed by the authority
  std::string server_key_pem;
};

// A fresh authority and a server certificate for the given DNS names and IP
// addresses (subject alternative names). P-256 keys, valid for a day.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names = {"localhost"},
                                        const std::vector<std::string>& ip_addresses = {"127.0.0.1",
                                                                                        "::1"});

}  // namespace vrn::test
