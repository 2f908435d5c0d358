// The application/x-www-form-urlencoded format of URL queries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrn::protocol {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Name/value pairs of `query` in order: split at `&`, empty pieces skipped,
// each piece split at its first `=`, `+` read as a space, percent-escapes
// decoded, invalid UTF-8 replaced by U+FFFD.
FormPairs parse_form_urlencoded(std::string_view query);

// `bytes` in the form's byte serialization: ASCII alphanumerics and `*-._`
// kept, space as `+`, every other byte as %XX.
std::string form_urlencode(std::string_view bytes);

}  // namespace vrn::protocol
