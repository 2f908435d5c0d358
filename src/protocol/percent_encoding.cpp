/*
 * Converts between raw bytes and %XX escapes; the caller's predicate picks the bytes to escape,
 * and must pick % itself if decoding is to give the input back.
 */
#include "protocol/percent_encoding.hpp"

#include "protocol/ascii.hpp"

namespace vrn::protocol {

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet encode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    // char may be signed, and a negative value would index outside kHex; 0xE9 gives E and 9.
    const auto byte = static_cast<unsigned char>(c);
    if (encode(byte)) {
      const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, 3);
    } else {
      out.push_back(c);
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % without two hex digits after it stays as it is. Decoded output is not read again: %2541
    // gives %41, not A.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace vrn::protocol
