/*
 * Checks parse_url with one table of accepted URLs, compared component by component, and one of
 * refused input, compared by error text. Much depends on the scheme: for http, https, ws, wss and
 * file the host is decoded, lower-cased and tried as an IPv4 address, while for others it is
 * opaque and mostly kept as written. No base URL is involved, so input without a valid scheme is
 * refused.
 */
#include "protocol/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrn::protocol {
namespace {

struct Parsed {
  const char* input;
  const char* scheme;
  const char* username;
  // The first colon ends the username and the last at sign ends the password, so a:b:c@d@h gives
  // user a, password b:c@d and host h, with the inner separators stored as %3A and %40.
  const char* password;
  std::optional<std::string> host;
  // Empty both when no port is written and when it is the default of the scheme: wss drops 443,
  // but ws keeps it.
  std::optional<std::uint16_t> port;
  // Dot segments are already resolved, so /x/./y/../z is /x/z, and they cannot climb above a drive
  // letter. With no path in the input, special schemes give a single slash and the others an empty
  // string.
  const char* pathname;
  std::optional<std::string> query;
  // Stored without the hash and with its own escaping rules: a backtick becomes %60 here but stays
  // as it is in a query.
  std::optional<std::string> fragment;
};

TEST(ParseUrl, SplitsAbsoluteUrlsIntoComponents) {
  const auto none = std::nullopt;
  // One host literal is split in two after \xAD because the letter b that follows is a hex digit
  // and would be read as part of the escape.
  const Parsed cases[] = {
      {"vrn://pair?a=b", "vrn", "", "", "pair", none, "", "a=b", none},
      {"VRN://Pair:09/x/./y/../z?q#f", "vrn", "", "", "Pair", 9, "/x/z", "q", "f"},
      {" \x01vr\tn://p\na\rir \x1f", "vrn", "", "", "pair", none, "", none, none},
      {"vrn:pair?x", "vrn", "", "", none, none, "pair", "x", none},
      {"vrn:/pair", "vrn", "", "", none, none, "/pair", none, none},
      {"vrn:///pair", "vrn", "", "", "", none, "/pair", none, none},
      {"a+b-c.9://h", "a+b-c.9", "", "", "h", none, "", none, none},
      // Opaque hosts keep their case and percent-encode C0 controls and non-ASCII.
      {"sc://H%4fSt\x01\xC3\xB1/", "sc", "", "", "H%4fSt%01%C3%B1", none, "/", none, none},
      {"sc://!\"$%&'()*+,-.;=_`{}~/", "sc", "", "", "!\"$%&'()*+,-.;=_`{}~", none, "/", none, none},
      // Every `@` but the last belongs to the user information.
      {"sc://a:b:c@d@h:0/", "sc", "a", "b%3Ac%40d", "h", 0, "/", none, none},
      {"sc://:@h/", "sc", "", "", "h", none, "/", none, none},
      {"sc://u\"<>^@h/", "sc", "u%22%3C%3E%5E", "", "h", none, "/", none, none},
      {"sc://[1:2:0:0:5:0:0:0]:80/", "sc", "", "", "[1:2:0:0:5::]", 80, "/", none, none},
      {"sc://[::ffff:1.2.3.4]/", "sc", "", "", "[::ffff:102:304]", none, "/", none, none},
      {"sc://[0:0:1:0:0:0:0:0]/", "sc", "", "", "[0:0:1::]", none, "/", none, none},
      // Query and fragment percent-encode sets; `'` only in special schemes.
      {"sc://h?a b\"#<>'\xC3\xA9`#c d\"<>`", "sc", "", "", "h", none, "", "a%20b%22",
       "%3C%3E'%C3%A9%60#c%20d%22%3C%3E%60"},
      {"sc://h?\"<>'`", "sc", "", "", "h", none, "", "%22%3C%3E'`", none},
      {"https://h?'", "https", "", "", "h", none, "/", "%27", none},
      // Special schemes: default ports dropped, hosts lower-cased and decoded.
      {"HTTP://EXAMPLE.com:80", "http", "", "", "example.com", none, "/", none, none},
      {"wss://h:443\\a\\..\\b", "wss", "", "", "h", none, "/b", none, none},
      {"ws://h:443/", "ws", "", "", "h", 443, "/", none, none},
      {"http:example.com", "http", "", "", "example.com", none, "/", none, none},
      {"http://%41.com/", "http", "", "", "a.com", none, "/", none, none},
      {"http://0x7f.1/", "http", "", "", "127.0.0.1", none, "/", none, none},
      {"http://4294967295/", "http", "", "", "255.255.255.255", none, "/", none, none},
      {"http://0x/", "http", "", "", "0.0.0.0", none, "/", none, none},
      {"http://09.com/", "http", "", "", "09.com", none, "/", none, none},
      {"http://\xEF\xBC\xA1.b/", "http", "", "", "a.b", none, "/", none, none},
      {"http://a\xC2\xAD"
       "b\xEF\xBB\xBF/",
       "http", "", "", "ab", none, "/", none, none},
      {"http://XN--LS8H.example/", "http", "", "", "xn--ls8h.example", none, "/", none, none},
      {"file://localhost/x", "file", "", "", "", none, "/x", none, none},
      {"file:///C|/a/../..", "file", "", "", "", none, "/C:/", none, none},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    // Ends the test at the first refused URL, as the checks below read through the result.
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->pathname(), c.pathname);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(ParseUrl, RejectsWhatIsNotAnAbsoluteUrl) {
  // Host checks apply to the decoded form: a%2Fb is refused for its slash, and a lone soft hyphen
  // disappears and leaves nothing. The label xn--abc- is refused because it decodes to plain ASCII
  // and had no need of encoding.
  const struct {
    // A view with a length, not a C string, so that one row can hold a NUL inside its 8
    // characters.
    std::string_view input;
    // A host whose last label is numeric is treated as IPv4 and no longer as a name, so a.0x fails
    // as an address. 09 is read as octal and 9 is no octal digit; 4294967296 is one more than 32
    // bits can hold.
    const char* error;
  } cases[] = {
      {"", "relative URL without a base"},
      {" \t ", "relative URL without a base"},
      {"//h/p", "relative URL without a base"},
      {"1a:b", "relative URL without a base"},
      {"a_b:c", "relative URL without a base"},
      {"\xC3\xA9:x", "relative URL without a base"},
      {"vrn", "relative URL without a base"},
      {"sc://h:65536/", "invalid port"},
      {"sc://h:99999999999999999999999/", "invalid port"},
      {"sc://h:1a/", "invalid port"},
      {"sc://h:-1/", "invalid port"},
      {"sc://:12/", "missing host"},
      {"sc://u@/", "missing host"},
      {"sc://u@:1/", "missing host"},
      {"http://u@/", "missing host"},
      {"https://", "missing host"},
      {"http://:80", "missing host"},
      {"sc://a b/", "invalid host"},
      {"sc://a<b", "invalid host"},
      {"sc://a^b", "invalid host"},
      {"sc://a|b", "invalid host"},
      {std::string_view("sc://a\0b", 8), "invalid host"},
      {"sc://a]b", "invalid host"},
      {"sc://[1::2::3]/", "invalid IPv6 address"},
      {"sc://[::1/", "invalid IPv6 address"},
      {"sc://[]/", "invalid IPv6 address"},
      {"sc://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"sc://[::1.2.3.]/", "invalid IPv6 address"},
      {"sc://[::01.2.3.4]/", "invalid IPv6 address"},
      {"http://a%zz/", "invalid host"},
      {"http://a%2Fb/", "invalid host"},
      {"http://\xFF/", "invalid host"},
      {"http://a\xC2\x80/", "invalid host"},
      {"http://\xC2\xAD/", "invalid host"},
      {"http://xn--/", "invalid host"},
      {"http://xn--a/", "invalid host"},
      {"http://xn--abc-/", "invalid host"},
      {"http://xn--ls8h\xC3\xA9/", "invalid host"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.1.1.1/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://a.0x/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"file://a b/", "invalid host"},
      {"file://u@h/", "invalid host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), c.error);
  }
}

}  // namespace
}  // namespace vrn::protocol
