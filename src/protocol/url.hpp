// A parser for absolute URLs following the WHATWG URL Standard, covering what
// pairing links need: non-special schemes with opaque hosts in full, special
// schemes (http, https, ws, wss, ftp, file) far enough to tell a valid URL
// from an invalid one.
//
// Limits of special-scheme hosts: Unicode domain names are checked with a
// reduced rule set instead of the full IDNA tables: U+FFFD, C1 controls and
// noncharacters fail, fullwidth ASCII and ideographic full stops fold to
// ASCII, ignored code points are dropped, `xn--` labels must decode to a
// non-ASCII label free of those; other Unicode labels are kept as UTF-8
// rather than converted to Punycode. None of this can make a link a pairing
// link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vrn::protocol {

struct Url {
  std::string scheme;  // lower case, without the colon
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialized; may be empty, absent when null
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  bool has_opaque_path = false;
  std::vector<std::string> path;        // one entry holding the whole path when opaque
  std::optional<std::string> query;     // percent-encoded, without `?`
  std::optional<std::string> fragment;  // percent-encoded, without `#`

  // The path as the URL writes it: the opaque text, or `/` before each segment.
  std::string pathname() const;
};

// Parses `input` as an absolute URL (no base). Bytes that are not valid UTF-8
// are read as U+FFFD. The error text names the first fault found.
Result<Url> parse_url(std::string_view input);

}  // namespace vrn::protocol
