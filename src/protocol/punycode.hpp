// Punycode (RFC 3492), the encoding of Unicode labels in `xn--` domain names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrn::protocol {

// The code points that `encoded` (a label without its `xn--` prefix) stands
// for, or nothing when it is not valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace vrn::protocol
