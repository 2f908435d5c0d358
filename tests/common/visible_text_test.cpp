/*
 * Runs strip_invisible over one table of UTF-8 strings and compares every result byte for byte.
 * Invisible and reordering characters vanish, visible text and C0 controls pass through, and bytes
 * that are not valid UTF-8 come out as U+FFFD.
 */
#include "common/visible_text.hpp"

#include <gtest/gtest.h>

namespace vrn {
namespace {

// A session id shown in a dialog must read as what it is: each invisible
// character that could make one meeting's name look like another's is gone.
TEST(VisibleText, InvisibleCharactersAreRemovedAndTheRestKept) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Malformed input gives one U+FFFD for each bad byte, not one for the whole sequence: the two
  // bytes left of an unfinished three-byte character give two. The literal with \xff is split
  // because a hex escape would take the following b as another digit.
  const Case cases[] = {
      {"plain ASCII", "team-sync-42", "team-sync-42"},
      {"letters beyond ASCII", "r\u00e9union-\u4f1a\u8b70-\U0001F3A4",
       "r\u00e9union-\u4f1a\u8b70-\U0001F3A4"},
      {"right-to-left override reversing the tail", "sales\u202e2202-qer", "sales2202-qer"},
      {"isolates and pop", "a\u2066b\u2067c\u2068d\u2069e", "abcde"},
      {"embeddings and marks", "\u202a\u202b\u202c\u202d\u200e\u200f\u061cx", "x"},
      {"zero-width space, joiners, word joiner", "a\u200bb\u200cc\u200dd\u2060e", "abcde"},
      {"byte order mark and soft hyphen", "\ufeffab\u00adc", "abc"},
      {"line and paragraph separators", "one\u2028two\u2029three", "onetwothree"},
      {"C1 control", "a\u0085b\u009bc", "abc"},
      {"tag characters spelling hidden text", "id\U000E0001\U000E0041\U000E007F", "id"},
      {"interlinear annotation", "a\ufff9b\ufffbc", "abc"},
      {"C0 controls stay for the escaper", "a\tb", "a\tb"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\ufffd"
       "b"},
      {"truncated sequence", "a\xe2\x80", "a\ufffd\ufffd"},
      {"overlong encoding of a slash", "a\xc0\xaf", "a\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"empty", "", ""},
  };
  // The row name is printed on failure because two strings that differ only in invisible
  // characters look the same in the output.
  for (const auto& c : cases)
    EXPECT_EQ(strip_invisible(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace vrn
