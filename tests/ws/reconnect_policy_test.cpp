// The reconnect and give-up rule as tables: no socket, no clock. The policy
// is built from the production timing, so these are the real figures.
#include "ws/reconnect_policy.hpp"

#include <gtest/gtest.h>

#include "ws/session.hpp"

namespace vrn::ws {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

ReconnectPolicy production_policy() {
  const SessionTiming timing;
  return ReconnectPolicy(timing.reconnect_delays, timing.stable_connection);
}

constexpr std::optional<milliseconds> kFailedAttempt = std::nullopt;
constexpr std::optional<std::uint16_t> kNoCode = std::nullopt;

TEST(ReconnectPolicy, RefusalStatusesAreExactlyTheThree) {
  for (unsigned status : {401u, 426u, 451u})
    EXPECT_TRUE(ReconnectPolicy::refuses_pairing(status)) << status;
  for (unsigned status : {101u, 200u, 400u, 403u, 404u, 425u, 427u, 450u, 452u, 500u, 503u})
    EXPECT_FALSE(ReconnectPolicy::refuses_pairing(status)) << status;
}

// A server that cannot be reached: six attempts, waits of 0.5, 1.5, 3, 6 and
// 10 seconds between them, then giving up.
TEST(ReconnectPolicy, FailedAttemptsWalkTheTableThenGiveUp) {
  const ReconnectPolicy policy = production_policy();
  std::vector<milliseconds> waits;
  std::size_t attempt = 0;
  while (auto retry = policy.after_connection_end(kNoCode, attempt, kFailedAttempt)) {
    ASSERT_EQ(retry->attempt, attempt + 1);
    waits.push_back(retry->delay);
    attempt = retry->attempt;
    ASSERT_LE(waits.size(), 10u);
  }
  EXPECT_EQ(waits, (std::vector<milliseconds>{500ms, 1500ms, 3000ms, 6000ms, 10000ms}));
}

TEST(ReconnectPolicy, EndsOfAConnectionOrAttempt) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> close_code;
    std::size_t attempt;
    std::optional<milliseconds> connected_for;
    std::optional<Retry> expected;  // nothing: give up
  };
  const Case cases[] = {
      {"failed first attempt", kNoCode, 0, kFailedAttempt, Retry{500ms, 1}},
      {"fifth failure in a row", kNoCode, 4, kFailedAttempt, Retry{10000ms, 5}},
      {"sixth failure in a row", kNoCode, 5, kFailedAttempt, std::nullopt},
      // The stability rule: 3 s of streaming starts the table again.
      {"drop after 5 s, late in the table", kNoCode, 4, 5000ms, Retry{500ms, 1}},
      {"drop after exactly 3 s", kNoCode, 5, 3000ms, Retry{500ms, 1}},
      {"drop just short of 3 s", kNoCode, 2, 2999ms, Retry{3000ms, 3}},
      {"short drop with the table used up", kNoCode, 5, 100ms, std::nullopt},
      {"wall clock gone back counts as short", kNoCode, 3, 0ms, Retry{6000ms, 4}},
      // Close codes that end the meeting, whatever came before.
      {"4000 on a stable connection", 4000, 0, 10000ms, std::nullopt},
      {"4002 after failures", 4002, 3, 100ms, std::nullopt},
      {"4004 on the first connection", 4004, 0, 100ms, std::nullopt},
      // 4001 ends it unless the session is recovering from a failure.
      {"4001 on the very first connection", 4001, 0, 100ms, std::nullopt},
      {"4001 on a stable connection after failures", 4001, 2, 3000ms, std::nullopt},
      {"4001 short-lived after a failure", 4001, 1, 100ms, Retry{1500ms, 2}},
      {"4001 short-lived with the table used up", 4001, 5, 100ms, std::nullopt},
      // Any other close goes by the table.
      {"1000 first", 1000, 0, 100ms, Retry{500ms, 1}},
      {"1001 after a stable connection", 1001, 4, 4000ms, Retry{500ms, 1}},
      {"4003 short-lived", 4003, 2, 100ms, Retry{3000ms, 3}},
      {"close without a code", kNoCode, 1, 100ms, Retry{1500ms, 2}},
  };
  const ReconnectPolicy policy = production_policy();
  for (const Case& c : cases) {
    EXPECT_EQ(policy.after_connection_end(c.close_code, c.attempt, c.connected_for), c.expected)
        << c.name;
  }
}

TEST(ReconnectPolicy, TheTableAndTheStabilityLimitAreTheOnesGiven) {
  const std::vector<milliseconds> delays{50ms, 150ms};
  const ReconnectPolicy policy(delays, 300ms);
  EXPECT_EQ(policy.after_connection_end(kNoCode, 0, kFailedAttempt), (Retry{50ms, 1}));
  EXPECT_EQ(policy.after_connection_end(kNoCode, 1, 299ms), (Retry{150ms, 2}));
  EXPECT_EQ(policy.after_connection_end(kNoCode, 2, 299ms), std::nullopt);
  EXPECT_EQ(policy.after_connection_end(kNoCode, 2, 300ms), (Retry{50ms, 1}));
  const ReconnectPolicy no_retries({}, 300ms);
  EXPECT_EQ(no_retries.after_connection_end(kNoCode, 0, kFailedAttempt), std::nullopt);
}

}  // namespace
}  // namespace vrn::ws
