/*
 * Decodes a Punycode label in two parts: characters before the last `-` are copied as they stand,
 * and the digits after it form variable-length numbers that insert one code point apiece. A number
 * advances a combined counter of code point and position, so code points are inserted in ascending
 * order. The digit reader and the bias adjustment serve that loop, and a bad digit, a truncated
 * number or an overflow gives no result.
 */
#include "protocol/punycode.hpp"

#include <cstdint>

namespace vrn::protocol {
namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
constexpr std::uint32_t kMaxInt = 0x7FFFFFFF;

std::optional<std::uint32_t> digit_value(char c) {
  if (c >= 'a' && c <= 'z')
    return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z')
    return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9')
    return static_cast<std::uint32_t>(c - '0' + 26);
  return std::nullopt;
}

// Sets the bias for the next number from the size of the last step, so that the digit thresholds
// suit numbers of similar length.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view encoded) {
  std::u32string output;
  const std::size_t delimiter = encoded.rfind('-');
  std::size_t in = 0;
  if (delimiter != std::string_view::npos) {
    for (char c : encoded.substr(0, delimiter)) {
      if (static_cast<unsigned char>(c) >= 0x80)
        return std::nullopt;
      output.push_back(static_cast<char32_t>(c));
    }
    in = delimiter + 1;
  }
  std::uint32_t n = kInitialN;
  std::uint32_t i = 0;
  std::uint32_t bias = kInitialBias;
  while (in < encoded.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= encoded.size())
        return std::nullopt;
      const auto digit = digit_value(encoded[in++]);
      // The division tests whether `i + digit * w` would pass kMaxInt before it is computed.
      if (!digit || *digit > (kMaxInt - i) / w)
        return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (*digit < t)
        break;
      if (w > kMaxInt / (kBase - t))
        return std::nullopt;
      w *= kBase - t;
    }
    // The counter splits into a code point step and a position. For `bcher-kva` the digits 10, 21
    // and 0 give i = 10 + 21 * 35 = 745; with 6 points, n = 128 + 124 = 252 (U+00FC) goes in at
    // index 1.
    const auto points = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMaxInt - n)
      return std::nullopt;
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF))
      return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

}  // namespace vrn::protocol
