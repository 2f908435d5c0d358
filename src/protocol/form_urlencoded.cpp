/*
 * Splits a query into decoded pairs and encodes single texts for use in one. Splitting comes
 * before decoding, so an escaped & or = stays part of its name or value. Repeated names are all
 * kept.
 */
#include "protocol/form_urlencoded.hpp"

#include <algorithm>

#include "protocol/ascii.hpp"
#include "protocol/percent_encoding.hpp"
#include "protocol/utf8.hpp"

namespace vrn::protocol {
namespace {

std::string decode_component(std::string_view text) {
  std::string spaced(text);
  // Done before percent-decoding, so that a+b%2Bc gives "a b+c"; UTF-8 is repaired last because
  // escapes can yield invalid bytes.
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return to_valid_utf8(percent_decode(spaced));
}

bool in_form_encode_set(unsigned char byte) {
  return !(is_ascii_alphanumeric(byte) || byte == '*' || byte == '-' || byte == '.' || byte == '_');
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view query) {
  FormPairs pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty())
      continue;
    // For example, a=1&&b=x=y&c gives (a, 1), (b, x=y) and (c, empty).
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_component(name), decode_component(value));
  }
  return pairs;
}

std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // Space is in the encode set too, so without this branch it would become %20.
    if (c == ' ') {
      out.push_back('+');
    } else {
      append_percent_encoded(out, std::string_view(&c, 1), in_form_encode_set);
    }
  }
  return out;
}

}  // namespace vrn::protocol
