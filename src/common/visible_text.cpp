/*
 * Filters a UTF-8 string one code point at a time for display. strip_invisible drives the loop:
 * decode reads a code point and moves the position, invisible looks it up in a sorted range table,
 * and the original bytes are copied, dropped or, when malformed, replaced through append_utf8. No
 * state is kept between calls.
 */
#include "common/visible_text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace vrn {
namespace {

struct Range {
  char32_t first, last;
};

// Unicode 15's format characters (Cf), C1 controls, U+2028 and U+2029.
constexpr Range kInvisible[] = {
    {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// Binary search, so kInvisible must stay sorted with ranges that do not overlap. For U+200D the
// search stops at the range starting 0x2028, and the one before it, 0x200B to 0x200F, contains the
// value.
bool invisible(char32_t c) {
  const auto* after =
      std::upper_bound(std::begin(kInvisible), std::end(kInvisible), c,
                       [](char32_t value, const Range& r) { return value < r.first; });
  return after != std::begin(kInvisible) && c <= std::prev(after)->last;
}

// The code point starting at `at`, advancing `at`; nothing for a byte that
// does not start a valid, shortest-form sequence (then `at` moves one byte).
std::optional<char32_t> decode(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  }
  // A stray continuation byte leaves length at 0; a sequence cut off by the end of the text is
  // refused before its missing bytes would be read.
  if (length == 0 || at + length > text.size()) {
    ++at;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return std::nullopt;
    }
    c = c << 6 | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past Unicode's end: C0 AF decodes to 0x2F, below
  // the minimum of 0x80.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return std::nullopt;
  }
  at += length;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string strip_invisible(std::string_view utf8) {
  std::string shown;
  shown.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t start = at;
    const auto c = decode(utf8, at);
    if (!c) {
      // One replacement per rejected byte, so a cut-off E2 82 at the end shows two.
      append_utf8(shown, 0xFFFD);
    } else if (!invisible(*c)) {
      shown.append(utf8.substr(start, at - start));
    }
  }
  return shown;
}

}  // namespace vrn
