// The public web root certificates the helper trusts, compiled in at build
// time from the Mozilla set so that the system's trust store is never used.
#pragma once

#include <string_view>

namespace vrn::ws {

// Concatenated PEM certificates.
std::string_view public_web_roots_pem();

}  // namespace vrn::ws
