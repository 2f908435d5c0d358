// UTF-8 decoding that never fails: every byte sequence that is not valid
// UTF-8 becomes U+FFFD, one replacement per maximal invalid subpart, as web
// browsers decode text. Texts taken from outside (links, query values) pass
// through it so that everything downstream holds valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vrn::protocol {

// `bytes` with each invalid subpart replaced by U+FFFD (EF BF BD).
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vrn::protocol
