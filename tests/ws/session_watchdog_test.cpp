// Statistics messages and the echo-canceller watchdog, with a canceller
// whose statistics the test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "runtime/capture_counters.hpp"
#include "session_harness.hpp"
#include "support/diag_capture.hpp"

namespace vrn::test {
namespace {

using Kind = ws::Status::Kind;

WsTestServer::Options one_open_connection() {
  return WsTestServer::Options{};
}

std::vector<std::string> stats_messages(const WsTestServer& server) {
  std::vector<std::string> texts;
  for (const auto& connection : server.connections()) {
    for (const auto& message : connection.messages) {
      if (is_stats(message))
        texts.push_back(message.payload);
    }
  }
  return texts;
}

bool wait_for_stats(const WsTestServer& server, std::size_t count,
                    std::chrono::milliseconds limit) {
  return server.wait_until(
      [count](const auto& c) { return !c.empty() && count_stats(c[0]) >= count; }, limit);
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override { runtime::reset_for_new_session(); }
  void TearDown() override { runtime::reset_for_new_session(); }
};

// The n-th tick cannot leave before n periods after the connection opened
// (the server accepted the connection before that), so those are exact lower
// bounds; ticks come every period, not at a multiple of it, which the median
// spacing shows even when single messages are late on a loaded machine.
TEST_F(Watchdog, StatisticsEveryPeriodFirstOneAPeriodAfterTheConnectionOpened) {
  const ws::SessionTiming timing = fast_timing();
  auto aec = std::make_shared<FakeAec>();
  aec->set_stats(clean_stats());
  runtime::GAP_FILLS.store(3);
  runtime::ROUTE_REBUILDS.store(2);
  WsTestServer server(one_open_connection());
  SessionHarness run(server.url(), {timing, {}}, aec);
  ASSERT_TRUE(wait_for_stats(server, 7, 3s));  // no audio at all: paused capture
  const ConnectionRecord record = server.connections()[0];
  std::vector<Clock::time_point> ticks;
  for (const auto& message : record.messages) {
    if (is_stats(message))
      ticks.push_back(message.at);
  }
  std::vector<Clock::duration> spacings;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i] - record.accepted_at, timing.stats_period * static_cast<int>(i + 1)) << i;
    if (i > 0)
      spacings.push_back(ticks[i] - ticks[i - 1]);
  }
  std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
  EXPECT_LT(spacings[spacings.size() / 2], timing.stats_period * 3 / 2);
  EXPECT_EQ(stats_messages(server)[0],
            R"({"type":"aec_stats","erle":12.500,"erl":-3.000,"delay_ms":40,"residual":0.100,)"
            R"("residual_max":0.200,"resets":0,"gap_fills":3,"route_rebuilds":2})");
  EXPECT_EQ(aec->reinit_count(), 0);
}

TEST_F(Watchdog, WithoutACancellerThereAreNoStatistics) {
  const ws::SessionTiming timing = fast_timing();
  WsTestServer server(one_open_connection());
  SessionHarness run(server.url(), {timing, {}}, nullptr);
  ASSERT_TRUE(run.wait_for_status(Kind::Streaming, 3s));
  std::this_thread::sleep_for(timing.stats_period * 4);
  run.send(1);
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c[0].messages.empty(); }, 3s));
  EXPECT_TRUE(stats_messages(server).empty());
}

TEST_F(Watchdog, MissingAndNonFiniteStatisticsAreNullAndNeverTrigger) {
  auto aec = std::make_shared<FakeAec>();
  aec->set_stats({std::nullopt, std::numeric_limits<double>::infinity(), std::nullopt,
                  std::numeric_limits<double>::quiet_NaN(), 0.99});
  WsTestServer server(one_open_connection());
  SessionHarness run(server.url(), {fast_timing(), {}}, aec);
  ASSERT_TRUE(wait_for_stats(server, 4, 3s));
  EXPECT_EQ(stats_messages(server)[0],
            R"({"type":"aec_stats","erle":null,"erl":null,"delay_ms":null,"residual":null,)"
            R"("residual_max":0.990,"resets":0,"gap_fills":0,"route_rebuilds":0})");
  EXPECT_EQ(aec->reinit_count(), 0);
}

// A forced request is served at a tick inside the cool-down; that tick's
// message counts the reset but shows the statistics from before it. The
// next tick after the request is the exact one in the rule's own tests; here
// the request is taken by some tick after it was raised, never twice.
TEST_F(Watchdog, ForcedRequestReinitialisesAtTheNextTickEvenInsideTheCoolDown) {
  DiagCapture diag;
  ws::SessionTiming timing = fast_timing();
  timing.watchdog_cooldown = 60s;
  auto aec = std::make_shared<FakeAec>();
  aec->set_stats(clean_stats());
  WsTestServer server(one_open_connection());
  SessionHarness run(server.url(), {timing, {}}, aec);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_for_stats(server, static_cast<std::size_t>(2 * round - 1), 3s));
    const std::size_t before_request = stats_messages(server).size();
    auto after = clean_stats();
    after.erle = 30.0;
    aec->set_stats_after_reinit(after);
    runtime::AEC_RESET_REQUESTED.store(true);
    const std::string counted = R"("resets":)" + std::to_string(round) + ",";
    ASSERT_TRUE(server.wait_until(
        [&](const auto& c) {
          for (const auto& message : c[0].messages) {
            if (is_stats(message) && message.payload.find(counted) != std::string::npos)
              return true;
          }
          return false;
        },
        3s));
    const auto texts = stats_messages(server);
    const auto tick = std::find_if(texts.begin(), texts.end(), [&](const std::string& text) {
      return text.find(counted) != std::string::npos;
    });
    EXPECT_GE(static_cast<std::size_t>(tick - texts.begin()), before_request);
    EXPECT_NE(tick->find(R"("erle":12.500)"), std::string::npos) << *tick;
    aec->set_stats(clean_stats());
  }
  EXPECT_EQ(aec->reinit_count(), 2);
  EXPECT_FALSE(runtime::AEC_RESET_REQUESTED.load());
  EXPECT_EQ(runtime::RESETS.load(), 2u);
  EXPECT_EQ(diag.lines(),
            (std::vector<std::string>{"aec watchdog: processor reinitialized (forced=true)",
                                      "aec watchdog: processor reinitialized (forced=true)"}));
}

// The echo condition on two consecutive ticks reinitialises (not forced); a
// clean tick in between starts the count again; within the cool-down the
// condition keeps counting and the next reinitialisation waits for it.
TEST_F(Watchdog, EchoConditionOnTwoConsecutiveTicksRespectsCountAndCoolDown) {
  DiagCapture diag;
  ws::SessionTiming timing = fast_timing();
  timing.watchdog_cooldown = 1200ms;
  auto aec = std::make_shared<FakeAec>();
  WsTestServer server(one_open_connection());
  aec->set_stats(echo_stats());
  SessionHarness run(server.url(), {timing, {}}, aec);
  // Ticks 1, 2: echo, echo -> reinitialise (never reinitialised before).
  ASSERT_TRUE(wait_for_stats(server, 2, 3s));
  EXPECT_EQ(aec->reinit_count(), 1);
  // Echo continues inside the cool-down: counted, not acted on.
  ASSERT_TRUE(wait_for_stats(server, 6, 3s));
  EXPECT_EQ(aec->reinit_count(), 1);
  // After the cool-down the first tick that still meets the condition acts.
  ASSERT_TRUE(wait_for_stats(server, 16, 4s));
  EXPECT_EQ(aec->reinit_count(), 2);
  const auto lines = diag.lines();
  EXPECT_EQ(lines,
            (std::vector<std::string>(2, "aec watchdog: processor reinitialized (forced=false)")));
  const auto texts = stats_messages(server);
  EXPECT_NE(texts[1].find(R"("resets":1,)"), std::string::npos);
}

TEST_F(Watchdog, ACleanTickBetweenEchoTicksStartsTheCountAgain) {
  DiagCapture diag;
  auto aec = std::make_shared<FakeAec>();
  WsTestServer server(one_open_connection());
  // Echo, clean, echo, clean...: one snapshot per tick, whatever the timing;
  // the last, clean, then stays.
  std::vector<aec::AecStats> alternating;
  for (int tick = 1; tick <= 8; ++tick)
    alternating.push_back(tick % 2 ? echo_stats() : clean_stats());
  aec->set_stats_sequence(alternating);
  SessionHarness run(server.url(), {fast_timing(), {}}, aec);
  ASSERT_TRUE(wait_for_stats(server, 8, 3s));
  EXPECT_EQ(aec->reinit_count(), 0);
  EXPECT_TRUE(diag.lines().empty());
}

// The count and the time of the last reset live across connections.
TEST_F(Watchdog, CountAndCoolDownSurviveAReconnection) {
  DiagCapture diag;
  ws::SessionTiming timing = fast_timing();
  timing.watchdog_cooldown = 60s;
  auto aec = std::make_shared<FakeAec>();
  aec->set_stats(echo_stats());
  WsTestServer::Options options;
  // Two echo ticks, and so the first reinitialisation, on the first connection.
  options.scripts = {
      ConnectionScript{.steps = {server_step::AwaitMessages{2}, server_step::Drop{}}},
      ConnectionScript{}};
  WsTestServer server(options);
  SessionHarness run(server.url(), {timing, {}}, aec);
  ASSERT_TRUE(
      server.wait_until([](const auto& c) { return c.size() == 2 && count_stats(c[1]) >= 3; }, 4s));
  EXPECT_EQ(aec->reinit_count(), 1);  // the cool-down of the first holds on the second connection
  EXPECT_EQ(diag.lines().size(), 1u);
}

TEST_F(Watchdog, EchoCountContinuesOnTheNextConnection) {
  DiagCapture diag;
  const ws::SessionTiming timing = fast_timing();
  auto aec = std::make_shared<FakeAec>();
  aec->set_stats(echo_stats());
  WsTestServer::Options options;
  // Exactly one echo tick on the first connection.
  options.scripts = {
      ConnectionScript{.steps = {server_step::AwaitMessages{1}, server_step::Drop{}}},
      ConnectionScript{}};
  WsTestServer server(options);
  SessionHarness run(server.url(), {timing, {}}, aec);
  ASSERT_TRUE(
      server.wait_until([](const auto& c) { return c.size() == 2 && count_stats(c[1]) >= 1; }, 4s));
  const auto connections = server.connections();
  ASSERT_EQ(count_stats(connections[0]), 1u);
  EXPECT_EQ(aec->reinit_count(), 1);  // one echo tick before the drop, one after
  EXPECT_EQ(diag.lines(),
            std::vector<std::string>{"aec watchdog: processor reinitialized (forced=false)"});
}

}  // namespace
}  // namespace vrn::test
