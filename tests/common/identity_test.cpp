/*
 * Checks that a domain loses its port, has its labels reversed and gets `helper` at the end, so
 * that `a.b.c` becomes `c.b.a.helper`.
 */
#include "common/identity.hpp"

#include <gtest/gtest.h>

namespace vrn::identity {
namespace {

TEST(Identity, BundleIdentifierReversesTheDomain) {
  struct Case {
    const char* domain;
    const char* identifier;
  };
  for (const Case& c :
       {Case{"corvane.example", "example.corvane.helper"},
        Case{"corvane.example:8443", "example.corvane.helper"},
        Case{"localhost:8765", "localhost.helper"}, Case{"a.b.c", "c.b.a.helper"}}) {
    EXPECT_EQ(bundle_identifier_for(c.domain), c.identifier) << c.domain;
  }
}

}  // namespace
}  // namespace vrn::identity
