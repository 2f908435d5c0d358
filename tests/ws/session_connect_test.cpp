// Opening a connection: upgrade answers, request headers, TLS verification
// and handshakes that stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "session_harness.hpp"
#include "support/diag_capture.hpp"

namespace vrn::test {
namespace {

using Kind = ws::Status::Kind;
using Stall = ConnectionScript::Stall;

ws::SessionOptions fast_options(std::string roots = {}) {
  return {fast_timing(), std::move(roots)};
}

// The two lines of giving up: why the last attempt failed, starting with
// `failure`, then "gave up"; neither names the URL, its host or the token.
void expect_give_up_lines(const std::vector<std::string>& lines, const std::string& failure) {
  // Leaves this helper before lines[0] and lines[1] could be read out of range.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("session s1: last failure: " + failure)) << lines[0];
  EXPECT_EQ(lines[1], "session s1: gave up");
  // Only the first line is searched, because the second has been compared as a whole.
  for (const char* secret : {"secret-token", "token=", "/ws/", "localhost", "127.0.0.1"})
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
}

TEST(SessionConnect, RefusalStatusesEndAtOnceWithPairingRejected) {
  for (unsigned status : {401u, 426u, 451u}) {
    SCOPED_TRACE(status);
    // A new capture for each status, so the lines of one round do not add to the two expected in
    // the next.
    DiagCapture diag;
    // A single script repeats for later connections, so a wrong second attempt would be refused
    // too and show up in the connection count.
    WsTestServer server(scripted({ConnectionScript{.upgrade_status = status, .steps = {}}}));
    SessionHarness run(server.url("/ws/meeting/s1?role=audio&token=secret-token"), fast_options());
    ASSERT_TRUE(run.wait_finished(3s));
    ASSERT_TRUE(run.wait_channel_closed(1s));
    EXPECT_EQ(run.current(), ws::Status::error("Pairing rejected"));
    EXPECT_EQ(server.connections().size(), 1u);  // no second attempt
    expect_give_up_lines(diag.lines(), "upgrade failed: ");
    EXPECT_TRUE(diag.lines()[0].ends_with(" (HTTP " + std::to_string(status) + ")"))
        << diag.lines()[0];
    for (const auto& status_seen : run.status_sequence()) {
      EXPECT_NE(status_seen.kind, Kind::Streaming);
    }
  }
}

TEST(SessionConnect, OtherUpgradeStatusesAreRetried) {
  // 200 is a success in plain HTTP but still not an upgrade, so it has to count as a failed
  // attempt as well.
  for (unsigned status : {403u, 500u, 200u}) {
    SCOPED_TRACE(status);
    WsTestServer server(
        scripted({ConnectionScript{.upgrade_status = status, .steps = {}}, ConnectionScript{}}));
    SessionHarness run(server.url(), fast_options());
    ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
    EXPECT_EQ(server.connections().size(), 2u);
  }
}

TEST(SessionConnect, UpgradeRequestCarriesOnlyTheStandardHeaders) {
  WsTestServer server(scripted({ConnectionScript{}}));
  // The escapes and the plus sign must arrive byte for byte; decoding and encoding the target
  // again could turn `%2F` into a slash or `+` into something else.
  const std::string target = "/ws/meeting/s%2F1?role=audio&token=a+b%2F";
  SessionHarness run(server.url(target), fast_options());
  // upgraded_at is set after the request has been recorded, so the target and headers are complete
  // once it is there. The emptiness check comes first because the condition may run before any
  // connection exists.
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].upgraded_at; }, 3s));
  const ConnectionRecord record = server.connections()[0];
  EXPECT_EQ(record.request_target, target);
  std::vector<std::string> names;
  for (const auto& [name, value] : record.request_headers) {
    std::string lower = name;
    // Header names are case-insensitive, so they are compared in lower case. The unsigned char
    // parameter matters, as std::tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    names.push_back(lower);
    if (lower == "host") {
      EXPECT_EQ(value, "127.0.0.1:" + std::to_string(server.port()));
    }
    if (lower == "sec-websocket-version") {
      EXPECT_EQ(value, "13");
    }
    if (lower == "upgrade") {
      EXPECT_EQ(value, "websocket");
    }
  }
  std::sort(names.begin(), names.end());
  // Compares the whole sorted list, so a missing, additional or repeated header fails whatever the
  // order on the wire.
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
}

TEST(SessionConnect, TlsWithTheGivenAuthorityStreams) {
  const TestCertificates certs = make_test_certificates();
  WsTestServer server(scripted({ConnectionScript{}}, certs));
  SessionHarness run(server.url(), fast_options(certs.ca_pem));
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
  // Streaming alone shows only that the connection opened; the sample must also come out of the
  // server's TLS stream unchanged.
  ASSERT_TRUE(run.send(7));
  ASSERT_TRUE(
      server.wait_until([](const auto& c) { return !c.empty() && !c[0].messages.empty(); }, 3s));
  EXPECT_EQ(first_sample(server.connections()[0].messages[0].payload),
            std::optional<std::int16_t>(7));
  // One connection means that verification succeeded on the first attempt, not after a retry.
  EXPECT_EQ(server.connections().size(), 1u);
}

// Failed verification is a failed attempt: retried through the table, then
// given up with Idle (not a refusal).
TEST(SessionConnect, TlsVerificationFailuresAreFailedAttempts) {
  const TestCertificates certs = make_test_certificates();
  // Made for the same names as `certs` but by a separate authority, so in the second case only the
  // trust in the signer is wrong.
  const TestCertificates other_authority = make_test_certificates();
  // The third case trusts this certificate's own authority, which leaves the name as the only
  // reason to fail.
  const TestCertificates wrong_name = make_test_certificates({"other.example"}, {});
  struct Case {
    const char* name;
    // A reference, so the certificates above must outlive the table.
    const TestCertificates& server_certs;
    std::string trusted;  // empty: the compiled-in public roots
    std::string host;
  };
  const Case cases[] = {
      {"public roots do not trust a private authority", certs, "", "localhost"},
      {"another authority", certs, other_authority.ca_pem, "localhost"},
      {"certificate for another name", wrong_name, wrong_name.ca_pem, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    WsTestServer server(scripted({ConnectionScript{}}, c.server_certs));
    SessionHarness run(server.url("/ws/meeting/s1?role=audio&token=secret-token", c.host),
                       fast_options(c.trusted));
    ASSERT_TRUE(run.wait_finished(10s));
    EXPECT_EQ(run.current(), ws::Status::idle());
    // The verification error itself, not only that TLS failed.
    expect_give_up_lines(diag.lines(), "TLS handshake failed: certificate verify failed");
    // TCP is accepted on these attempts, so records exist, but none may get as far as the upgrade.
    for (const auto& record : server.connections())
      EXPECT_FALSE(record.upgraded_at);
    EXPECT_FALSE(run.wait_for_status(Kind::Streaming, 0ms));
  }
}

TEST(SessionConnect, TlsVerifiesAnAddressHostAgainstItsIpName) {
  // The certificate has no DNS names at all, so a session that compared the host only with DNS
  // entries could not connect.
  const TestCertificates certs = make_test_certificates({}, {"127.0.0.1"});
  WsTestServer server(scripted({ConnectionScript{}}, certs));
  SessionHarness run(server.url("/ws/meeting/s1?role=audio&token=t", "127.0.0.1"),
                     fast_options(certs.ca_pem));
  EXPECT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
}

// The handshake limit turns every kind of stall into a failed attempt, and
// the next attempt follows after the back-off delay. The first attempt
// starts after the session is started, so the limit and the delay are a
// lower bound from there.
TEST(SessionConnect, StalledHandshakesCountAsFailedAttempts) {
  const TestCertificates certs = make_test_certificates();
  struct Case {
    const char* name;
    Stall stall;
    bool tls;
  };
  const Case cases[] = {
      {"after TCP accept", Stall::AfterAccept, false},
      {"inside TLS", Stall::InsideTls, true},
      {"before the upgrade answer", Stall::BeforeUpgradeAnswer, false},
      {"before the upgrade answer over TLS", Stall::BeforeUpgradeAnswer, true},
  };
  ws::SessionOptions options = fast_options();
  // Set explicitly because both time bounds below are computed from it.
  options.timing.handshake_limit = 400ms;
  const ws::SessionTiming& timing = options.timing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServer server(
        scripted({ConnectionScript{.stall = c.stall, .steps = {}}, ConnectionScript{}},
                 c.tls ? std::optional(certs) : std::nullopt));
    // `options` is shared by all cases, so the roots are set anew each round and do not carry over
    // from a TLS case to a plain one.
    options.trusted_roots_pem = c.tls ? certs.ca_pem : "";
    const auto started = Clock::now();
    SessionHarness run(server.url(), options);
    ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 5s));
    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_GE(connections[1].accepted_at - started,
              timing.handshake_limit + timing.reconnect_delays[0]);
    // Bounded only from above. The server may note the first accept late, which makes the spacing
    // look shorter than the client's real wait.
    const auto spacing = connections[1].accepted_at - connections[0].accepted_at;
    EXPECT_LT(spacing, timing.handshake_limit + timing.reconnect_delays[0] + 1s);
  }
}

TEST(SessionConnect, UnreachableServerGivesUpAfterSixAttempts) {
  DiagCapture diag;
  std::string url;
  {
    // Lives just long enough to obtain a URL with a port that was really assigned; leaving the
    // scope closes the listener, and connecting is then refused.
    WsTestServer closed(scripted({ConnectionScript{}}));
    url = closed.url("/ws/meeting/s1?role=audio&token=secret-token");
  }  // nothing listens on that port any more
  const auto started = Clock::now();
  SessionHarness run(url, fast_options());
  ASSERT_TRUE(run.wait_finished(5s));
  const ws::SessionTiming timing = fast_timing();
  // Every delay in the table is waited out before giving up, so their sum is the least time the
  // session can take.
  std::chrono::milliseconds total{0};
  for (auto delay : timing.reconnect_delays)
    total += delay;
  EXPECT_GE(Clock::now() - started, total);
  EXPECT_EQ(run.current(), ws::Status::idle());
  expect_give_up_lines(diag.lines(), "TCP connect failed: Connection refused");
  const auto sequence = run.status_sequence();
  // Needed before back(), which is undefined on an empty vector.
  ASSERT_FALSE(sequence.empty());
  // Every status but the last must be Connecting. Writing `i + 1 < size` leaves the last one to
  // the check after the loop.
  for (std::size_t i = 0; i + 1 < sequence.size(); ++i)
    EXPECT_EQ(sequence[i].kind, Kind::Connecting);
  EXPECT_EQ(sequence.back(), ws::Status::idle());
}

// The real back-off table, end to end: six attempts at 0.5, 1.5, 3, 6 and
// 10 seconds after each failure, then giving up. Each wait ends before the
// next entry's would (the entries are at least a second apart).
TEST(SessionConnect, RealBackOffTableAgainstAServerThatAnswers503) {
  DiagCapture diag;
  WsTestServer server(scripted({ConnectionScript{.upgrade_status = 503, .steps = {}}}));
  // Default options, so the production delays apply: 0.5 + 1.5 + 3 + 6 + 10 makes 21 seconds of
  // waiting, within the 40 allowed below.
  SessionHarness run(server.url(), ws::SessionOptions{});
  ASSERT_TRUE(run.wait_finished(40s));
  const auto connections = server.connections();
  // Also keeps the index below in range: six connections have five gaps, one for each entry of the
  // table.
  ASSERT_EQ(connections.size(), 6u);
  for (std::size_t i = 1; i < connections.size(); ++i) {
    // The gap before connection i uses entry i - 1. For i = 1 it must be at least 500 ms and under
    // 1500 ms, for i = 5 at least 10 s and under 11 s.
    const auto expected = std::chrono::milliseconds(ws::RECONNECT_DELAYS_MS[i - 1]);
    const auto spacing = connections[i].accepted_at - connections[i - 1].accepted_at;
    EXPECT_GE(spacing, expected) << "attempt " << i + 1;
    EXPECT_LT(spacing, expected + 1s) << "attempt " << i + 1;
  }
  EXPECT_EQ(run.current(), ws::Status::idle());
  expect_give_up_lines(diag.lines(), "upgrade failed: ");
  // The status in the line shows that the last attempt failed on the server's answer and not on a
  // timeout or a lost connection.
  EXPECT_TRUE(diag.lines()[0].ends_with(" (HTTP 503)")) << diag.lines()[0];
}

}  // namespace
}  // namespace vrn::test
