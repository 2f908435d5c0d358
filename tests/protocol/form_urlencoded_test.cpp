/*
 * Fixes byte by byte how form-encoded text is parsed and written, and how invalid UTF-8 is
 * repaired. Parsing leaves malformed escapes as they are and turns decoded bytes that are not
 * UTF-8 into U+FFFD, whereas writing escapes raw bytes without such a repair.
 */
#include "protocol/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include "protocol/utf8.hpp"

namespace vrn::protocol {
namespace {

TEST(ParseFormUrlencoded, SplitsAndDecodesPairs) {
  // A pair splits at its first equals sign only, and empty pieces between ampersands vanish, yet a
  // lone equals sign is a pair of empty strings. Plus signs must become spaces before escapes are
  // decoded, or the %2B in the fifth row would end up as a space.
  const struct {
    const char* query;
    FormPairs pairs;
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a", {{"a", ""}}},
      {"=", {{"", ""}}},
      {"a=b=c&d", {{"a", "b=c"}, {"d", ""}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"%61=%zz%4%", {{"a", "%zz%4%"}}},
      {"a=%00%0a", {{"a", std::string("\0\n", 2)}}},
      {"a=b&a=c", {{"a", "b"}, {"a", "c"}}},
      {"k=%C3%A9%FF%C3", {{"k", "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_form_urlencoded(c.query), c.pairs) << c.query;
}

TEST(FormUrlencode, KeepsUnreservedAndWritesSpaceAsPlus) {
  EXPECT_EQ(form_urlencode(""), "");
  EXPECT_EQ(form_urlencode("azAZ09*-._"), "azAZ09*-._");
  EXPECT_EQ(form_urlencode("a b/~+%"), "a+b%2F%7E%2B%25");
  // The explicit length keeps the leading NUL, which would otherwise end the string.
  EXPECT_EQ(form_urlencode(std::string("\0\xFF", 2)), "%00%FF");
}

TEST(ToValidUtf8, ReplacesEachMaximalInvalidSubpart) {
  // E0 80 can begin no valid sequence, so each of its bytes is replaced alone, while F0 9F 98 is a
  // correct beginning cut short and counts as one unit.
  const struct {
    std::string bytes;
    std::string valid;
  } cases[] = {
      {"", ""},
      {"ascii \x7F", "ascii \x7F"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // a byte order mark is kept
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},  // truncated: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_valid_utf8(c.bytes), c.valid);
}

}  // namespace
}  // namespace vrn::protocol
