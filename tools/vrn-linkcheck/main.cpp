// vrn-linkcheck: reads pairing links from standard input, one per line, and
// writes for each one JSON object per line: the decoded values and the socket
// URL, or the error text.
//
//   vrn-linkcheck [--escaped]
//
// With --escaped each line is first unescaped (\\, \t, \n, \r, \xHH), so that
// links holding newlines or arbitrary bytes fit on one line.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "protocol/ascii.hpp"
#include "protocol/pair_link.hpp"
#include "protocol/utf8.hpp"

namespace {

// Escapes it does not know are kept as written.
std::string unescape(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out.push_back(line[i]);
      continue;
    }
    const char kind = line[i + 1];
    if (kind == '\\' || kind == 't' || kind == 'n' || kind == 'r') {
      out.push_back(kind == 't' ? '\t' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\\');
      ++i;
    } else if (kind == 'x' && i + 3 < line.size() &&
               vrn::protocol::hex_digit_value(line[i + 2]) >= 0 &&
               vrn::protocol::hex_digit_value(line[i + 3]) >= 0) {
      out.push_back(static_cast<char>(vrn::protocol::hex_digit_value(line[i + 2]) * 16 +
                                      vrn::protocol::hex_digit_value(line[i + 3])));
      i += 3;
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

// A JSON string literal of `text`; invalid UTF-8 is written as U+FFFD so
// that the output is valid JSON for any input.
std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : vrn::protocol::to_valid_utf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string check(std::string_view link) {
  const auto params = vrn::protocol::parse_pair_url(link);
  if (!params)
    return R"({"ok":false,"error":)" + json_string(params.error()) + "}";
  return R"({"ok":true,"session":)" + json_string(params->session) + R"(,"token":)" +
         json_string(params->token) + R"(,"host":)" + json_string(params->host) + R"(,"ws_url":)" +
         json_string(vrn::protocol::ws_url(*params)) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  bool escaped = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--escaped") {
      escaped = true;
    } else {
      std::cerr << "usage: vrn-linkcheck [--escaped] < links\n";
      return 2;
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << check(escaped ? unescape(line) : line) << '\n';
  }
  return 0;
}
