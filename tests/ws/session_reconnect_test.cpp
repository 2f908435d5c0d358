// How a connection that ends is followed up: close codes, the stability
// rule, the growing back-off and the status shown meanwhile.
#include <gtest/gtest.h>

#include <algorithm>

#include "session_harness.hpp"
#include "support/diag_capture.hpp"

namespace vrn::test {
namespace {

using Kind = ws::Status::Kind;
namespace step = server_step;

ConnectionScript closes_with(std::optional<std::uint16_t> code,
                             std::chrono::milliseconds after = 0ms) {
  return ConnectionScript{.steps = {step::Wait{after}, step::Close{code}}};
}

ConnectionScript stays_open() {
  return ConnectionScript{};
}

// What giving up writes after a connection that ended with `failure`.
std::vector<std::string> gave_up_after(const std::string& failure) {
  return {"session s1: last failure: " + failure, "session s1: gave up"};
}

TEST(SessionReconnect, FinalCloseCodesGiveUpWithIdle) {
  for (std::uint16_t code : {4000, 4002, 4004}) {
    SCOPED_TRACE(code);
    DiagCapture diag;
    WsTestServer server(scripted({closes_with(code, 20ms), stays_open()}));
    SessionHarness run(server.url(), {fast_timing(), {}});
    ASSERT_TRUE(run.wait_finished(3s));
    EXPECT_EQ(run.current(), ws::Status::idle());
    EXPECT_EQ(server.connections().size(), 1u);
    // The block whose send failed is lost, and told as such.
    std::vector<std::string> lines = diag.lines();
    std::erase_if(lines, [](const std::string& line) {
      return line == "You audio: dropping started (no open connection)" ||
             line == "You audio: dropping ended, 0.256 s dropped (no open connection)";
    });
    EXPECT_EQ(lines, gave_up_after("closed by the server with code " + std::to_string(code)));
  }
}

// A close frame that arrives while audio is being sent still decides, even
// when the send in progress fails first.
TEST(SessionReconnect, FinalCloseCodeCountsWhileAudioFlows) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    DiagCapture diag;
    WsTestServer server(scripted({closes_with(4000, 30ms), stays_open()}));
    SessionHarness run(server.url(), {fast_timing(), {}});
    ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
    for (int i = 0; i < 2000 && !run.task_finished(); ++i) {
      run.send(static_cast<std::int16_t>(i));
      std::this_thread::sleep_for(200us);
    }
    ASSERT_TRUE(run.wait_finished(3s));
    EXPECT_EQ(server.connections().size(), 1u);
    // The block whose send failed is lost, and told as such.
    std::vector<std::string> lines = diag.lines();
    std::erase_if(lines, [](const std::string& line) {
      return line == "You audio: dropping started (no open connection)" ||
             line == "You audio: dropping ended, 0.256 s dropped (no open connection)";
    });
    EXPECT_EQ(lines, gave_up_after("closed by the server with code 4000"));
  }
}

TEST(SessionReconnect, CloseWithoutFinalCodeReconnectsAfterTheFirstDelay) {
  ws::SessionTiming timing = fast_timing();
  // Far from the first, so that waiting the second would show on a loaded
  // machine too.
  timing.reconnect_delays[1] = 1s;
  for (std::optional<std::uint16_t> code :
       {std::optional<std::uint16_t>(1000), std::optional<std::uint16_t>(1001),
        std::optional<std::uint16_t>(4003), std::optional<std::uint16_t>()}) {
    SCOPED_TRACE(code ? std::to_string(*code) : "no code");
    DiagCapture diag;
    WsTestServer server(scripted({closes_with(code), stays_open()}));
    SessionHarness run(server.url(), {timing, {}});
    ASSERT_TRUE(
        server.wait_until([](const auto& c) { return c.size() == 2 && c[1].upgraded_at; }, 3s));
    const auto connections = server.connections();
    const auto spacing = connections[1].accepted_at - *connections[0].ending_started_at;
    EXPECT_GE(spacing, timing.reconnect_delays[0]);
    EXPECT_LT(spacing, timing.reconnect_delays[1]);
    EXPECT_TRUE(diag.lines().empty());
    EXPECT_FALSE(run.task_finished());
  }
}

// 4001 ends the session unless it comes while recovering from a failure.
TEST(SessionReconnect, Code4001DependsOnWhetherTheSessionIsRecovering) {
  const ws::SessionTiming timing = fast_timing();
  struct Case {
    const char* name;
    std::vector<ConnectionScript> scripts;
    std::size_t connections_at_end;
    bool gives_up;
  };
  const std::vector<Case> cases = {
      {"on the very first connection", {closes_with(4001), stays_open()}, 1, true},
      {"after a failed attempt, once stable",
       {ConnectionScript{.upgrade_status = 500, .steps = {}},
        closes_with(4001, timing.stable_connection + 100ms), stays_open()},
       2,
       true},
      {"after a failed attempt, short-lived",
       {ConnectionScript{.upgrade_status = 500, .steps = {}}, closes_with(4001), stays_open()},
       3,
       false},
      {"after a drop, short-lived",
       {ConnectionScript{.steps = {step::Drop{}}}, closes_with(4001), stays_open()},
       3,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    WsTestServer server(scripted(c.scripts));
    SessionHarness run(server.url(), {timing, {}});
    if (c.gives_up) {
      ASSERT_TRUE(run.wait_finished(3s));
      EXPECT_EQ(diag.lines(), gave_up_after("closed by the server with code 4001"));
      EXPECT_EQ(run.current(), ws::Status::idle());
    } else {
      ASSERT_TRUE(server.wait_until(
          [&](const auto& conns) {
            return conns.size() == c.connections_at_end && conns.back().upgraded_at;
          },
          3s));
      EXPECT_FALSE(run.task_finished());
    }
    EXPECT_EQ(server.connections().size(), c.connections_at_end);
  }
}

// Streaming past the stability limit resets the back-off: the next attempt
// comes after the first delay, whatever happened before.
TEST(SessionReconnect, StableConnectionResetsTheBackOff) {
  const ws::SessionTiming timing = fast_timing();
  WsTestServer server(scripted({
      ConnectionScript{.upgrade_status = 500, .steps = {}},
      ConnectionScript{.upgrade_status = 500, .steps = {}},
      ConnectionScript{.upgrade_status = 500, .steps = {}},
      ConnectionScript{.steps = {step::Wait{timing.stable_connection + 200ms}, step::Drop{}}},
      stays_open(),
  }));
  SessionHarness run(server.url(), {timing, {}});
  ASSERT_TRUE(
      server.wait_until([](const auto& c) { return c.size() == 5 && c[4].upgraded_at; }, 5s));
  const auto connections = server.connections();
  const auto spacing = connections[4].accepted_at - *connections[3].ending_started_at;
  EXPECT_GE(spacing, timing.reconnect_delays[0]);
  // Without the reset this wait would be the fourth entry's.
  EXPECT_LT(spacing, timing.reconnect_delays[3]);
}

// Connections that each drop before they are stable walk up the table; the
// sixth short-lived connection in a row gives up. Each wait lasts at least
// its entry (which entry is the policy's, asserted exactly in its own
// tests), and no wait runs a second beyond it.
TEST(SessionReconnect, ShortLivedConnectionsGrowTheDelaysThenGiveUp) {
  DiagCapture diag;
  const ws::SessionTiming timing = fast_timing();
  WsTestServer server(scripted({ConnectionScript{.steps = {step::Wait{20ms}, step::Drop{}}}}));
  SessionHarness run(server.url(), {timing, {}});
  ASSERT_TRUE(run.wait_finished(10s));
  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 6u);
  for (std::size_t i = 1; i < connections.size(); ++i) {
    const auto spacing = connections[i].accepted_at - *connections[i - 1].ending_started_at;
    EXPECT_GE(spacing, timing.reconnect_delays[i - 1]) << i;
    EXPECT_LT(spacing, timing.reconnect_delays[i - 1] + 1s) << i;
  }
  EXPECT_EQ(run.current(), ws::Status::idle());
  EXPECT_EQ(diag.lines(), gave_up_after("connection lost"));
}

// After a drop nothing is published: the status stays Streaming during the
// wait and turns Connecting when the next attempt starts, before its
// handshake completes. Read from the recorded statuses and their times.
TEST(SessionReconnect, StatusStaysStreamingUntilTheNextAttempt) {
  ws::SessionTiming timing = fast_timing();
  timing.reconnect_delays[0] = 400ms;
  constexpr auto kUpgradeHeld = 500ms;
  WsTestServer server(scripted({ConnectionScript{.steps = {step::Wait{30ms}, step::Drop{}}},
                                ConnectionScript{.upgrade_delay = kUpgradeHeld, .steps = {}}}));
  SessionHarness run(server.url(), {timing, {}});
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s, 2));
  EXPECT_EQ(run.current(), ws::Status::streaming());
  ASSERT_TRUE(
      server.wait_until([](const auto& c) { return c.size() == 2 && c[1].upgraded_at; }, 3s));
  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 2u);
  const auto dropped_at = *connections[0].ending_started_at;
  const auto statuses = run.statuses();
  const auto first_streaming = std::find_if(statuses.begin(), statuses.end(), [](const auto& s) {
    return s.status.kind == Kind::Streaming;
  });
  ASSERT_NE(first_streaming, statuses.end());
  ASSERT_LT(first_streaming + 1, statuses.end());
  const PublishedStatus& after_drop = *(first_streaming + 1);
  EXPECT_EQ(after_drop.status, ws::Status::connecting());
  EXPECT_GE(after_drop.at - dropped_at, timing.reconnect_delays[0]);
  EXPECT_LT(after_drop.at, *connections[1].upgraded_at);
  EXPECT_EQ(statuses.back().status, ws::Status::streaming());
}

}  // namespace
}  // namespace vrn::test
