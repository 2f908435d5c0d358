// Statistics messages and the echo-canceller watchdog, with a canceller
// whose statistics the test chooses.
#include <gtest/gtest.h>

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

// Flattens the connections in the order the server lists them, so with a single connection the
// message of tick n is at index n - 1. The tests below index the result that way.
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

// Looks at the first connection only, and tests for an empty list first because the predicate can
// run before a client has connected. `count` is the total since that connection opened, not the
// number of further messages.
bool wait_for_stats(const WsTestServer& server, std::size_t count,
                    std::chrono::milliseconds limit) {
  return server.wait_until(
      [count](const auto& c) { return !c.empty() && count_stats(c[0]) >= count; }, limit);
}

class Watchdog : public ::testing::Test {
 protected:
  // The counters and the reset request are process-wide, so what one test leaves in them would
  // show up in the exact message texts and reset counts the next test expects.
  void SetUp() override { runtime::reset_for_new_session(); }
  void TearDown() override { runtime::reset_for_new_session(); }
};

TEST_F(Watchdog, StatisticsEveryPeriodFirstOneAPeriodAfterTheConnectionOpened) {
  const ws::SessionTiming timing = fast_timing();
  auto aec = std::make_shared<FakeAec>();
  aec->set_stats(clean_stats());
  // Set before the session starts, so that the first message already carries them: 3 comes back as
  // gap_fills and 2 as route_rebuilds in the text compared below.
  runtime::GAP_FILLS.store(3);
  runtime::ROUTE_REBUILDS.store(2);
  WsTestServer server(one_open_connection());
  SessionHarness run(server.url(), {timing, {}}, aec);
  ASSERT_TRUE(wait_for_stats(server, 4, 3s));  // no audio at all: paused capture
  const ConnectionRecord record = server.connections()[0];
  std::vector<Clock::time_point> ticks;
  for (const auto& message : record.messages) {
    if (is_stats(message))
      ticks.push_back(message.at);
  }
  // The first period is measured from the upgrade of the connection. The tolerance is 10 ms early
  // and 80 ms late: a period of 100 ms would accept 90 ms up to, but not including, 180 ms.
  EXPECT_GE(ticks[0] - *record.upgraded_at, timing.stats_period - 10ms);
  EXPECT_LT(ticks[0] - *record.upgraded_at, timing.stats_period + 80ms);
  // Starts at 1 because every gap is taken to the message before it; four messages give at least
  // three gaps.
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i] - ticks[i - 1], timing.stats_period - 10ms) << i;
    EXPECT_LT(ticks[i] - ticks[i - 1], timing.stats_period + 80ms) << i;
  }
  // The whole text is compared, which pins the order of the keys, the three decimals of the
  // floating-point figures and the plain integers of the delay and the counters.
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
  // There is no message to wait for, so the test lets four periods pass, in which a session with a
  // canceller would have sent several.
  std::this_thread::sleep_for(timing.stats_period * 4);
  // A block that arrives shows that the connection works, so the empty list below means no
  // statistics rather than a dead socket.
  run.send(1);
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c[0].messages.empty(); }, 3s));
  EXPECT_TRUE(stats_messages(server).empty());
}

TEST_F(Watchdog, MissingAndNonFiniteStatisticsAreNullAndNeverTrigger) {
  auto aec = std::make_shared<FakeAec>();
  // The last figure, 0.99, would meet the echo condition on its own; the missing first one keeps
  // it from holding. Four ticks are twice what a reinitialisation needs.
  aec->set_stats({std::nullopt, std::numeric_limits<double>::infinity(), std::nullopt,
                  std::numeric_limits<double>::quiet_NaN(), 0.99});
  WsTestServer server(one_open_connection());
  SessionHarness run(server.url(), {fast_timing(), {}}, aec);
  ASSERT_TRUE(wait_for_stats(server, 4, 3s));
  // JSON has no literal for infinity or NaN, so both are written as null, just like a figure that
  // is absent.
  EXPECT_EQ(stats_messages(server)[0],
            R"({"type":"aec_stats","erle":null,"erl":null,"delay_ms":null,"residual":null,)"
            R"("residual_max":0.990,"resets":0,"gap_fills":0,"route_rebuilds":0})");
  EXPECT_EQ(aec->reinit_count(), 0);
}

// A forced request is served at the next tick, inside the cool-down; the
// tick's message counts the reset but shows the statistics from before it.
TEST_F(Watchdog, ForcedRequestReinitialisesAtTheNextTickEvenInsideTheCoolDown) {
  DiagCapture diag;
  ws::SessionTiming timing = fast_timing();
  // Far longer than the test runs, so the reinitialisation of the second round can only come from
  // the forced path.
  timing.watchdog_cooldown = 60s;
  auto aec = std::make_shared<FakeAec>();
  aec->set_stats(clean_stats());
  WsTestServer server(one_open_connection());
  SessionHarness run(server.url(), {timing, {}}, aec);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Round 1 waits for message 1, makes the request and reads message 2; round 2 does the same
    // with messages 3 and 4. The index 2 * round - 1 is therefore 1, then 3.
    ASSERT_TRUE(wait_for_stats(server, static_cast<std::size_t>(2 * round - 1), 3s));
    auto after = clean_stats();
    // Differs from the 12.5 of the clean statistics, so a message built from figures read after
    // the reinitialisation would show 30.000 and fail the check below.
    after.erle = 30.0;
    aec->set_stats_after_reinit(after);
    runtime::AEC_RESET_REQUESTED.store(true);
    ASSERT_TRUE(wait_for_stats(server, static_cast<std::size_t>(2 * round), 3s));
    const auto texts = stats_messages(server);
    const std::string& tick = texts[static_cast<std::size_t>(2 * round - 1)];
    EXPECT_NE(tick.find(R"("erle":12.500)"), std::string::npos) << tick;
    // The comma closes the number: without it a count of 10 would also match in round 1.
    EXPECT_NE(tick.find(R"("resets":)" + std::to_string(round) + ","), std::string::npos) << tick;
    // Puts 12.5 back for the next round, whose message is checked for the same figure.
    aec->set_stats(clean_stats());
  }
  EXPECT_EQ(aec->reinit_count(), 2);
  // The tick has to consume the request; a flag left set would reinitialise again at every later
  // tick.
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
  // Tied to the period of the ticks: the four periods from tick 2 to tick 6 must fit inside it,
  // and the fourteen from tick 2 to tick 16 must outlast it once but not twice, or the counts
  // below change.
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
  // The second message already counts the reinitialisation made at its own tick.
  EXPECT_NE(texts[1].find(R"("resets":1,)"), std::string::npos);
}

TEST_F(Watchdog, ACleanTickBetweenEchoTicksStartsTheCountAgain) {
  DiagCapture diag;
  auto aec = std::make_shared<FakeAec>();
  WsTestServer server(one_open_connection());
  aec->set_stats(echo_stats());
  SessionHarness run(server.url(), {fast_timing(), {}}, aec);
  // Each pass waits for message `tick` and then sets what the next tick will read: after 1 clean,
  // after 2 echo, after 3 clean. The change has to land before the next tick, or two echo ticks
  // could follow each other.
  for (std::size_t tick = 1; tick <= 8; ++tick) {
    ASSERT_TRUE(wait_for_stats(server, tick, 3s));
    aec->set_stats(tick % 2 ? clean_stats() : echo_stats());  // echo, clean, echo, clean...
  }
  EXPECT_EQ(aec->reinit_count(), 0);
  EXPECT_TRUE(diag.lines().empty());
}

// The count and the time of the last reset live across connections.
TEST_F(Watchdog, CountAndCoolDownSurviveAReconnection) {
  DiagCapture diag;
  ws::SessionTiming timing = fast_timing();
  // Outlasts the test, so a second reinitialisation would mean that the time of the first was lost
  // with the connection.
  timing.watchdog_cooldown = 60s;
  auto aec = std::make_shared<FakeAec>();
  aec->set_stats(echo_stats());
  WsTestServer::Options options;
  // Two periods and 50 ms leave room for ticks 1 and 2, the second of which reinitialises, before
  // the drop. The second script serves the reconnection.
  options.scripts = {ConnectionScript{.steps = {server_step::Wait{timing.stats_period * 2 + 50ms},
                                                server_step::Drop{}}},
                     ConnectionScript{}};
  WsTestServer server(options);
  SessionHarness run(server.url(), {timing, {}}, aec);
  // Three echo ticks on the new connection are more than the two that would reinitialise again
  // without the cool-down. The size is tested first because c[1] does not exist before the
  // reconnection.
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
  // One period and 50 ms leave room for a single tick before the drop, so the echo count stands at
  // one when the connection ends.
  options.scripts = {ConnectionScript{.steps = {server_step::Wait{timing.stats_period + 50ms},
                                                server_step::Drop{}}},
                     ConnectionScript{}};
  WsTestServer server(options);
  SessionHarness run(server.url(), {timing, {}}, aec);
  ASSERT_TRUE(
      server.wait_until([](const auto& c) { return c.size() == 2 && count_stats(c[1]) >= 1; }, 4s));
  const auto connections = server.connections();
  // Guards the premise: with two ticks on the first connection the reinitialisation would happen
  // there and say nothing about the count being carried over.
  ASSERT_EQ(count_stats(connections[0]), 1u);
  EXPECT_EQ(aec->reinit_count(), 1);  // one echo tick before the drop, one after
  EXPECT_EQ(diag.lines(),
            std::vector<std::string>{"aec watchdog: processor reinitialized (forced=false)"});
}

}  // namespace
}  // namespace vrn::test
