/*
 * Checks how the idle limit is read from VRN_IDLE_QUIT_SECS and how touch_idle turns the app's
 * wall clock into the seconds kept in IDLE_SINCE. The first test sets or unsets the variable for
 * each row before calling idle_quit_secs. The second replaces the fixture's clock with one that
 * has milliseconds, since the fixture's moves in whole seconds only.
 */
#include "conductor/idle_limit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "conductor/idle_clock.hpp"
#include "conductor_fixture.hpp"

namespace vrn::conductor {
namespace {

TEST(IdleQuitSecs, ParsesOnlyPlainUnsignedDecimals) {
  // Text that is not accepted gives 900. 18446744073709551616 is one more than 64 bits hold and
  // must not wrap to 0; one less is accepted. A leading zero does not mean octal: 060 is 60, not
  // 48.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 900},
      {"", 900},
      {"abc", 900},
      {"-5", 900},
      {" 60", 900},
      {"60 ", 900},
      {"+", 900},
      {"++60", 900},
      {"1e3", 900},
      {"0x10", 900},
      {"18446744073709551616", 900},
      {"99999999999999999999999", 900},
      {"6\xC3\xA9", 900},
      {"+60", 60},
      {"060", 60},
      {"0", 0},
      {"1", 1},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [value, expected] : cases) {
    if (value) {
      setenv("VRN_IDLE_QUIT_SECS", value->c_str(), 1);
    } else {
      unsetenv("VRN_IDLE_QUIT_SECS");
    }
    EXPECT_EQ(idle_quit_secs(), expected) << (value ? "\"" + *value + "\"" : "unset");
  }
  // The environment belongs to the whole process, so a value left here would reach later tests.
  unsetenv("VRN_IDLE_QUIT_SECS");
}

std::chrono::system_clock::time_point fake_now;
std::chrono::system_clock::time_point read_fake_now() {
  return fake_now;
}

using IdleClock = test::ConductorTest;

TEST_F(IdleClock, TouchRecordsWholeSecondsAndZeroBeforeTheEpoch) {
  using std::chrono::milliseconds;
  app_.wall_clock = &read_fake_now;
  const std::pair<milliseconds, std::uint64_t> cases[] = {
      {milliseconds(1'700'000'000'999), 1'700'000'000},
      {milliseconds(0), 0},
      {milliseconds(-1), 0},
      {milliseconds(-5'000'000), 0},
  };
  for (const auto& [since_epoch, expected] : cases) {
    // A value no row expects, so the rows expecting 0 prove that touch_idle wrote it.
    IDLE_SINCE = 12345;
    fake_now = std::chrono::system_clock::time_point(since_epoch);
    touch_idle(app_);
    EXPECT_EQ(IDLE_SINCE, expected) << since_epoch.count();
  }
}

}  // namespace
}  // namespace vrn::conductor
