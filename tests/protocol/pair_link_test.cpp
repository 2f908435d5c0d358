/*
 * Follows a pairing link to the socket URL: parse_pair_url extracts session, token and host or
 * reports one error, and ws_url builds the address from the result. Links and expected texts carry
 * a {domain} mark that with_domain fills in, so the tables hold for whichever service domain the
 * build sets. The last two tests carry decoded separators and newlines onward, into the URL path
 * and into a diagnostic line.
 */
#include "protocol/pair_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/diag.hpp"
#include "protocol/service_hosts.hpp"
#include "support/diag_capture.hpp"

namespace vrn::protocol {
namespace {

const std::string& apex() {
  return allowed_hosts()[0];
}

// `text` with every "{domain}" replaced by the service domain of the build.
std::string with_domain(std::string text) {
  // Each search starts again from the front, so the loop ends only if the domain does not itself
  // contain the mark. The 8 below is the length of the mark.
  for (auto at = text.find("{domain}"); at != std::string::npos; at = text.find("{domain}")) {
    text.replace(at, 8, apex());
  }
  return text;
}

// The order of the list matters as well as its content, because apex() takes element 0 as the bare
// domain.
TEST(ServiceHosts, AreTheDomainAndItsWwwAndApiSubdomains) {
  EXPECT_EQ(apex(), VRN_SERVICE_DOMAIN);
  EXPECT_EQ(allowed_hosts()[1], "www." + apex());
  EXPECT_EQ(allowed_hosts()[2], "api." + apex());
  EXPECT_EQ(dashboard_url(), "https://" + apex() + "/dashboard");
}

// The link and host may contain the {domain} mark; session and token are compared exactly as
// written here.
struct Accepted {
  const char* link;
  const char* session;
  const char* token;
  const char* host;
};

TEST(ParsePairUrl, AcceptsPairingLinks) {
  // Values are judged after decoding: %61pi.{domain} matches an allowed host only once %61 has
  // become a, and .%2E. is three dots and therefore passes. A raw newline is removed before
  // parsing, whereas an escaped %0A survives as a real newline in the session.
  const Accepted cases[] = {
      {"vrn://pair?session=abc&token=tok&host={domain}", "abc", "tok", "{domain}"},
      {"vrn://pair?session=abc&token=tok&host=www.{domain}", "abc", "tok", "www.{domain}"},
      {"vrn://pair?session=abc&token=tok&host=api.{domain}", "abc", "tok", "api.{domain}"},
      {"VRN://pair?session=abc&token=tok&host={domain}", "abc", "tok", "{domain}"},
      // Port, user information, path and fragment are ignored.
      {"vrn://u:p@pair:9/x/y?session=abc&token=tok&host={domain}#f", "abc", "tok", "{domain}"},
      {"vrn://pair?host={domain}&token=tok&session=abc", "abc", "tok", "{domain}"},
      // The first occurrence of a key wins.
      {"vrn://pair?session=one&session=two&token=tok&host={domain}&host=x", "one", "tok",
       "{domain}"},
      {"vrn://pair?session=a+b&token=c%2Bd&host={domain}", "a b", "c+d", "{domain}"},
      {"vrn://pair?session=abc&token=tok&host=%61pi.{domain}", "abc", "tok", "api.{domain}"},
      {"vrn://pair?&&session=a=b&&token==&host={domain}&", "a=b", "=", "{domain}"},
      {"vrn://pair?session=%C3%A9&token=\xE2\x82\xAC&host={domain}", "\xC3\xA9", "\xE2\x82\xAC",
       "{domain}"},
      // Bytes that are not UTF-8 become U+FFFD, escaped or raw.
      {"vrn://pair?session=%FF%FE&token=\xC3(&host={domain}", "\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD(", "{domain}"},
      // Stray percent signs stay as they are.
      {"vrn://pair?session=%&token=%4g%2&host={domain}", "%", "%4g%2", "{domain}"},
      // Tabs and newlines vanish anywhere; leading and trailing blanks are trimmed.
      {" \x01vr\tn://pa\nir?session=a\r\nb&token=tok&host={domain}\x1f ", "ab", "tok", "{domain}"},
      {"vrn://pair?session=a%0Ab&token=tok&host={domain}", "a\nb", "tok", "{domain}"},
      // Dots are refused only as a whole value.
      {"vrn://pair?session=...&token=.a&host={domain}", "...", ".a", "{domain}"},
      {"vrn://pair?session=.%2E.&token=a..&host={domain}", "...", "a..", "{domain}"},
      {"vrn://pair?session=abc&session=..&token=tok&host={domain}", "abc", "tok", "{domain}"},
  };
  for (const Accepted& c : cases) {
    const std::string link = with_domain(c.link);
    SCOPED_TRACE(link);
    const auto params = parse_pair_url(link);
    // This must be an ASSERT, since the next line dereferences the result and a failed parse has
    // no value to read.
    ASSERT_TRUE(params.ok()) << params.error();
    EXPECT_EQ(*params, (PairParams{c.session, c.token, with_domain(c.host)}));
  }
}

// The error may contain the {domain} mark too, because a refused host is repeated in the message.
struct Rejected {
  const char* link;
  const char* error;
};

// Resolving /ws/meeting/.. as a path would give /ws/, which loses the meeting segment. The token
// gets the same check although ws_url puts it in the query.
constexpr const char* kDotSegment = "session and token may not be \".\" or \"..\"";

// The checks run in this order: URL syntax, the vrn scheme with host pair, presence of the
// parameters, the host, then dot segments. Links that fail two checks pin the order; the last row
// has both a session of two dots and a foreign host, and the host is what gets reported.
TEST(ParsePairUrl, RejectsWithTheFirstFailingCheck) {
  // The scheme matches in any case but the link's own host does not, so PAIR and %70air are
  // refused. An empty session or token counts as missing, while a host key with an empty value
  // counts as present and fails the host check instead. Allowed hosts match exactly, so a port, a
  // final dot or capitals are enough for refusal.
  const Rejected cases[] = {
      {"", "relative URL without a base"},
      {"pair?session=abc&token=tok&host={domain}", "relative URL without a base"},
      {"//pair?session=abc", "relative URL without a base"},
      {"vrn://pair:65536?session=abc&token=tok&host={domain}", "invalid port"},
      {"vrn://pair:9x?session=abc&token=tok&host={domain}", "invalid port"},
      {"vrn://pa ir?session=abc&token=tok&host={domain}", "invalid host"},
      {"vrn://:9?session=abc&token=tok&host={domain}", "missing host"},
      {"vrn://PAIR?session=abc&token=tok&host={domain}", "not a vrn://pair link"},
      {"vrn:pair?session=abc&token=tok&host={domain}", "not a vrn://pair link"},
      {"vrn:///pair?session=abc&token=tok&host={domain}", "not a vrn://pair link"},
      {"vrn://%70air?session=abc&token=tok&host={domain}", "not a vrn://pair link"},
      {"https://pair?session=abc&token=tok&host={domain}", "not a vrn://pair link"},
      {"vrnx://pair?session=abc&token=tok&host={domain}", "not a vrn://pair link"},
      {"vrn://pair", "missing pair params"},
      {"vrn://pair?session=&token=tok&host={domain}", "missing pair params"},
      {"vrn://pair?session=abc&token=&host={domain}", "missing pair params"},
      {"vrn://pair?session&token=tok&host={domain}", "missing pair params"},
      {"vrn://pair?Session=abc&token=tok&host={domain}", "missing pair params"},
      // Presence is checked before the host.
      {"vrn://pair?session=abc&host=evil.example", "missing pair params"},
      {"vrn://pair?session=abc&token=tok", "missing pair params"},
      {"vrn://pair?session=abc&token=tok&host=", "host not allowed: "},
      {"vrn://pair?session=abc&token=tok&host", "host not allowed: "},
      {"vrn://pair?session=abc&token=tok&host={domain}:443", "host not allowed: {domain}:443"},
      {"vrn://pair?session=abc&token=tok&host={domain}.", "host not allowed: {domain}."},
      {"vrn://pair?session=abc&token=tok&host=WWW.{domain}", "host not allowed: WWW.{domain}"},
      {"vrn://pair?session=abc&token=tok&host=evil.{domain}", "host not allowed: evil.{domain}"},
      {"vrn://pair?session=abc&token=tok&host={domain}+", "host not allowed: {domain} "},
      {"vrn://pair?session=abc&token=tok&host=a%0Ab", "host not allowed: a\nb"},
      {"vrn://pair?session=abc&token=tok&host=%FF", "host not allowed: \xEF\xBF\xBD"},
      // A dot segment would move the socket URL's path; checked after the host.
      {"vrn://pair?session=..&token=tok&host={domain}", kDotSegment},
      {"vrn://pair?session=.&token=tok&host={domain}", kDotSegment},
      {"vrn://pair?session=%2E%2E&token=tok&host={domain}", kDotSegment},
      {"vrn://pair?session=.%2e&token=tok&host={domain}", kDotSegment},
      {"vrn://pair?session=abc&token=..&host={domain}", kDotSegment},
      {"vrn://pair?session=abc&token=%2E&host={domain}", kDotSegment},
      {"vrn://pair?session=..&token=tok&host=evil.example", "host not allowed: evil.example"},
  };
  for (const Rejected& c : cases) {
    const std::string link = with_domain(c.link);
    SCOPED_TRACE(link);
    const auto params = parse_pair_url(link);
    ASSERT_FALSE(params.ok());
    // The host in the message is the decoded one, so a trailing plus sign in the link shows up as
    // a trailing space.
    EXPECT_EQ(params.error(), with_domain(c.error));
  }
}

// ws_url does not repeat the checks of parse_pair_url: hosts such as h and a session of two dots
// go straight through, so the caller must have parsed the link first.
TEST(WsUrl, ChoosesSchemeAndEncodesSessionAndToken) {
  const struct {
    PairParams params;
    const char* url;
  } cases[] = {
      {{"abc", "tok", "{domain}"}, "{apex scheme}://{domain}/ws/meeting/abc?role=audio&token=tok"},
      {{"abc", "tok", "www.{domain}"}, "wss://www.{domain}/ws/meeting/abc?role=audio&token=tok"},
      {{"abc", "tok", "api.{domain}"}, "wss://api.{domain}/ws/meeting/abc?role=audio&token=tok"},
      {{"s", "t", "localhost:8765"}, "ws://localhost:8765/ws/meeting/s?role=audio&token=t"},
      {{"s", "t", "127.0.0.1:1"}, "ws://127.0.0.1:1/ws/meeting/s?role=audio&token=t"},
      {{"s", "t", "localhost"}, "wss://localhost/ws/meeting/s?role=audio&token=t"},
      {{"s", "t", "localhost:"}, "ws://localhost:/ws/meeting/s?role=audio&token=t"},
      {{"s", "t", "localhost.evil:1"}, "wss://localhost.evil:1/ws/meeting/s?role=audio&token=t"},
      {{"s", "t", "127.0.0.1"}, "wss://127.0.0.1/ws/meeting/s?role=audio&token=t"},
      // The token: form encoding (space as +); the session: one path segment.
      {{"a/b", "c d/e", "h"}, "wss://h/ws/meeting/a%2Fb?role=audio&token=c+d%2Fe"},
      {{"-._~*+ ?#%", "-._~*+ ?#%&=", "h"},
       "wss://h/ws/meeting/-._~%2A%2B%20%3F%23%25?role=audio&token=-._%7E*%2B+%3F%23%25%26%3D"},
      {{"..", ".", "h"}, "wss://h/ws/meeting/..?role=audio&token=."},
      {{"\xC3\xA9\n", "\xE2\x82\xAC\n", "h"},
       "wss://h/ws/meeting/%C3%A9%0A?role=audio&token=%E2%82%AC%0A"},
  };
  // Builds for a loopback development server use a domain such as localhost:8765.
  const bool loopback_apex = apex().starts_with("localhost:") || apex().starts_with("127.0.0.1:");
  for (const auto& c : cases) {
    // Works on a copy because the table is const; only the host can hold the mark.
    PairParams params = c.params;
    params.host = with_domain(params.host);
    std::string url = with_domain(c.url);
    if (url.starts_with("{apex scheme}"))
      url.replace(0, 13, loopback_apex ? "ws" : "wss");
    EXPECT_EQ(ws_url(params), url);
  }
}

// The session decodes to ../../x?y#z, which passes the dot check because it is not a dot segment
// as a whole. ws_url must therefore escape the slashes, the question mark and the hash again, or
// the session would spread over several segments or end the path early.
TEST(ParsePairUrl, SessionWithSlashesKeepsThreePathSegments) {
  const auto params =
      parse_pair_url(with_domain("vrn://pair?session=..%2F..%2Fx%3Fy%23z&token=t&host={domain}"));
  ASSERT_TRUE(params.ok()) << params.error();
  const std::string url = ws_url(*params);
  // Cuts from /ws/ to the first question mark; an unescaped one in the session would shorten the
  // path and fail the comparison below.
  const std::string path = url.substr(url.find("/ws/"), url.find('?') - url.find("/ws/"));
  EXPECT_EQ(path, "/ws/meeting/..%2F..%2Fx%3Fy%23z");
  EXPECT_EQ(url.find('#'), std::string::npos);
}

// A session id decoded from a link may hold a newline; a diagnostic line that
// names it must stay one line.
TEST(ParsePairUrl, DecodedNewlineStaysOnOneDiagnosticLine) {
  const auto params =
      parse_pair_url(with_domain("vrn://pair?session=abc%0Aforged line%0D&token=t&host={domain}"));
  ASSERT_TRUE(params.ok()) << params.error();
  // Makes sure that the newline and carriage return really came through parsing, since the check
  // on the diagnostic line would otherwise prove nothing.
  ASSERT_EQ(params->session, "abc\nforged line\r");
  // The capture has to exist before the line is written in order to record it.
  test::DiagCapture capture;
  diag::line("re-pair ignored: session " + params->session + " already active");
  ASSERT_EQ(capture.lines().size(), 1u);
  // Each control character is expected as two visible ones, a backslash and a letter.
  EXPECT_EQ(capture.lines()[0], "re-pair ignored: session abc\\nforged line\\r already active");
}

}  // namespace
}  // namespace vrn::protocol
