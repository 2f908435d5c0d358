/*
 * Bytes below 0x20 and 0x7f come out as `\n`, `\r`, `\t` or two-digit hex, which keeps a text on
 * one line. Backslashes, quotes and bytes from 0x80 up pass unchanged, even where they are not
 * valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/diag.hpp"

namespace vrn::diag {
namespace {

TEST(DiagEscape, WritesControlCharactersAsEscapes) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x1f\x7f", "\\x1f\\x7f"},
      {"back\\slash \"quote\"", "back\\slash \"quote\""},
      {"\xC3\xA9t\xC3\xA9 \xEF\xBF\xBD", "\xC3\xA9t\xC3\xA9 \xEF\xBF\xBD"},
      {"\xFF\xFE", "\xFF\xFE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escape(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace vrn::diag
