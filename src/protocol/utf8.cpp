/*
 * Turns arbitrary bytes into valid UTF-8: a checker measures the sequence at each position, and
 * the loop either copies it or writes U+FFFD for the bytes reported as bad. Both cases advance by
 * at least one byte, so the walk ends.
 */
#include "protocol/utf8.hpp"

namespace vrn::protocol {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `pos`, or 0 when the bytes there
// are invalid; `*consumed` is then the length of the maximal invalid subpart.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t pos, std::size_t* consumed) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte_at(pos);
  std::size_t needed = 0;
  // Bounds for the next continuation byte. Only the second byte's range depends on the lead, so
  // the loop widens them again after it.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead < 0x80)
    return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0)
      lower = 0xA0;  // overlong
    if (lead == 0xED)
      upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0)
      lower = 0x90;  // overlong
    if (lead == 0xF4)
      upper = 0x8F;  // beyond U+10FFFF
  } else {
    *consumed = 1;
    return 0;
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    const std::size_t at = pos + length;
    // The offending byte is not counted, as it may start a valid sequence: F0 9F 92 41 gives one
    // U+FFFD and then `A`.
    if (at >= bytes.size() || byte_at(at) < lower || byte_at(at) > upper) {
      *consumed = length;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
    ++length;
  }
  return length;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t invalid = 0;
    const std::size_t length = valid_sequence_length(bytes, pos, &invalid);
    if (length == 0) {
      out.append(kReplacement);
      pos += invalid;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

}  // namespace vrn::protocol
