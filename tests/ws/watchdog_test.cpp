// The watchdog's rule as tables of ticks: no socket, no clock.
#include "ws/watchdog.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vrn::ws {
namespace {

using namespace std::chrono_literals;
using aec::AecStats;

// The order is erle, erl, delay_ms, residual, residual_max. Only the first and the last decide:
// 0.5 and 0.95 meet the echo condition, while 12.5 and 0.2 in the clean set miss both bounds.
const AecStats kEcho{0.5, 2.0, 40u, 0.9, 0.95};
const AecStats kClean{12.5, -3.0, 40u, 0.1, 0.2};
// Ordered comparisons with NaN are false, so a bound checked in negated form, such as "not above
// 1.0", would take NaN for echo. The two NaN cases below catch that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A wall-clock time well after the epoch.
constexpr WallTime kStart{std::chrono::milliseconds(1'765'000'000'000)};

TEST(WatchdogRule, EchoNeedsBothFiguresPresentAndWithinTheirBounds) {
  struct Case {
    const char* name;
    AecStats stats;
    bool echo;
  };
  // Both bounds are inclusive: 1.0 with 0.85 is echo, while 1.001 or 0.8499 is not. The three
  // figures in between have no influence, present or missing.
  const Case cases[] = {
      {"typical echo", kEcho, true},
      {"clean", kClean, false},
      {"both exactly at their bounds", {1.0, std::nullopt, std::nullopt, std::nullopt, 0.85}, true},
      {"enhancement just above 1 dB", {1.001, 2.0, 40u, 0.9, 0.95}, false},
      {"likelihood just under 0.85", {0.5, 2.0, 40u, 0.9, 0.8499}, false},
      {"no enhancement", {std::nullopt, 2.0, 40u, 0.9, 0.95}, false},
      {"no recent maximum", {0.5, 2.0, 40u, 0.9, std::nullopt}, false},
      {"enhancement NaN", {kNaN, 2.0, 40u, 0.9, 0.95}, false},
      {"recent maximum NaN", {0.5, 2.0, 40u, 0.9, kNaN}, false},
      {"only the other figures missing",
       {-10.0, std::nullopt, std::nullopt, std::nullopt, 1.0},
       true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Watchdog::shows_echo(c.stats), c.echo) << c.name;
}

// One call of on_tick and the answer expected from it. The time is an offset from kStart, not from
// the tick before, so a sequence can also step backwards.
struct Tick {
  AecStats stats;
  bool forced;
  std::chrono::milliseconds after_start;
  bool reinitialises;
};

struct Sequence {
  const char* name;
  std::chrono::milliseconds cooldown;
  std::vector<Tick> ticks;
};

TEST(WatchdogRule, TicksInOrder) {
  // The cool-down runs from the last reinitialisation and its end is inclusive: after one at 10 s
  // with 60 s to wait, 69.999 s is refused and 70 s acts. With the clock gone back, a
  // reinitialisation at 110 s puts the ticks at 50 s and 60 s before it; they count as no time
  // passed, and the next one comes at 110 + 60 = 170 s. A forced one at 10 s likewise moves the
  // next to 70 s.
  const std::vector<Sequence> sequences = {
      {"echo on two consecutive ticks, never reinitialised before",
       60s,
       {{kEcho, false, 0s, false}, {kEcho, false, 10s, true}}},
      {"a clean tick in between starts the count again",
       60s,
       {{kEcho, false, 0s, false},
        {kClean, false, 10s, false},
        {kEcho, false, 20s, false},
        {kClean, false, 30s, false},
        {kEcho, false, 40s, false},
        {kEcho, false, 50s, true}}},
      {"the count starts again after a reinitialisation",
       60s,
       {{kEcho, false, 0s, false},
        {kEcho, false, 10s, true},
        {kEcho, false, 80s, false},
        {kEcho, false, 90s, true}}},
      {"within the cool-down echo keeps counting; the first tick after it acts",
       60s,
       {{kEcho, false, 0s, false},
        {kEcho, false, 10s, true},
        {kEcho, false, 20s, false},
        {kEcho, false, 30s, false},
        {kEcho, false, 40s, false},
        {kEcho, false, 50s, false},
        {kEcho, false, 60s, false},
        {kEcho, false, 69'999ms, false},
        {kEcho, false, 70s, true}}},
      {"after the cool-down a clean tick still breaks the count",
       60s,
       {{kEcho, false, 0s, false},
        {kEcho, false, 10s, true},
        {kEcho, false, 60s, false},
        {kClean, false, 70s, false},
        {kEcho, false, 80s, false},
        {kEcho, false, 90s, true}}},
      {"a forced request ignores the count and the cool-down",
       60s,
       {{kClean, true, 0s, true},
        {kClean, true, 1s, true},
        {kEcho, true, 2s, true},
        {kClean, false, 3s, false}}},
      {"a forced reinitialisation starts the echo count and the cool-down again",
       60s,
       {{kEcho, false, 0s, false},
        {kEcho, true, 10s, true},
        {kEcho, false, 20s, false},
        {kEcho, false, 30s, false},
        {kEcho, false, 70s, true}}},
      {"a wall clock gone back counts as no time passed",
       60s,
       {{kEcho, false, 100s, false},
        {kEcho, false, 110s, true},
        {kEcho, false, 50s, false},
        {kEcho, false, 60s, false},
        {kEcho, false, 169'999ms, false},
        {kEcho, false, 170s, true}}},
      {"the cool-down is the one given",
       1s,
       {{kEcho, false, 0s, false},
        {kEcho, false, 100ms, true},
        {kEcho, false, 200ms, false},
        {kEcho, false, 1099ms, false},
        {kEcho, false, 1100ms, true}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    // A fresh watchdog for each sequence, with no echo counted and no earlier reinitialisation.
    // Within a sequence the state carries over, so an expected answer depends on the ticks before
    // it.
    Watchdog watchdog(sequence.cooldown);
    for (std::size_t i = 0; i < sequence.ticks.size(); ++i) {
      const Tick& tick = sequence.ticks[i];
      // After a first mismatch the later ticks still run, but their answers may differ only as a
      // consequence of it; read the lowest tick number first.
      EXPECT_EQ(watchdog.on_tick(tick.stats, tick.forced, kStart + tick.after_start),
                tick.reinitialises)
          << "tick " << i + 1;
    }
  }
}

}  // namespace
}  // namespace vrn::ws
