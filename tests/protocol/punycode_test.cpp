/*
 * Runs punycode_decode on labels without their xn-- prefix, with nullopt for a refusal. Text
 * before the last hyphen is copied, and the digits after it insert the other code points.
 */
#include "protocol/punycode.hpp"

#include <gtest/gtest.h>

namespace vrn::protocol {
namespace {

TEST(PunycodeDecode, DecodesLabelsAndRejectsMalformedOnes) {
  // The letter a is digit zero and ends a number at once, giving the first code point, U+0080; b
  // is one and needs another digit.
  const struct {
    std::string_view encoded;
    std::optional<std::u32string> decoded;
  } cases[] = {
      {"", U""},
      {"ls8h", U"\U0001F4A9"},
      {"bcher-kva", U"b\u00FCcher"},
      {"BCHER-KVA", U"B\u00FCCHER"},
      {"ihqwcrb4cv8a8dqg056pqjye", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587"},
      {"-> $1.00 <--", U"-> $1.00 <-"},
      {"abc-", U"abc"},
      {"a!", std::nullopt},  // not a digit
      {"b", std::nullopt},   // ends inside a number
      {"a", U"\u0080"},
      {"\xC3\xBC-kva", std::nullopt},  // non-ASCII basic code point
      {"99999999", std::nullopt},      // overflow
  };
  for (const auto& c : cases)
    EXPECT_EQ(punycode_decode(c.encoded), c.decoded) << c.encoded;
}

}  // namespace
}  // namespace vrn::protocol
