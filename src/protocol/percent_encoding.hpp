// Percent-encoding and -decoding of byte strings. Which bytes are written as
// `%XX` is chosen by the caller with a predicate (an encode set).
#pragma once

#include <string>
#include <string_view>

namespace vrn::protocol {

// True for a byte that must be written as %XX.
using EncodeSet = bool (*)(unsigned char byte);

// Appends `bytes` to `out`, each byte of `encode` as `%` and two upper-case
// hexadecimal digits.
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet encode);

// `text` with every `%` followed by two hexadecimal digits replaced by that
// byte; any other `%` stays as it is. The result may be invalid UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace vrn::protocol
