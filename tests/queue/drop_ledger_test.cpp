/*
 * Checks how noted drops become diagnostic lines. Drops and deliveries are recorded through free
 * functions per channel and cause, a DropReporter polls that record at its interval, and
 * DiagCapture collects what it writes. The capture is created before the reporter in each test
 * that has one, so it outlives it and also holds the lines written as the reporter goes away.
 */
#include "queue/drop_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/diag_capture.hpp"
#include "support/eventually.hpp"
#include "support/realtime_probe.hpp"

namespace vrn::queue {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kFrame = 4096;

// Counts lines, not occurrences: a line that holds the text twice still adds one.
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& line) { return line.find(text) != line.npos; }));
}

// Waits until a line containing `text` was written.
bool wait_for_line(const test::DiagCapture& diag, const std::string& text) {
  return test::eventually([&] { return count_containing(diag.lines(), text) > 0; }, 10s, 5ms);
}

TEST(DropLedger, OneLineWhenDroppingStartsAndOneWhenItEnds) {
  test::DiagCapture diag;
  DropReporter reporter(10ms);
  for (int i = 0; i < 100; ++i)
    note_dropped(Channel::Them, DropCause::QueueFullOrClosed, kFrame);
  ASSERT_TRUE(wait_for_line(diag, "Them audio: dropping started (audio queue full or closed)"));
  for (int i = 0; i < 100; ++i)  // still dropping: no more lines
    note_dropped(Channel::Them, DropCause::QueueFullOrClosed, kFrame);
  // Spans about five 10 ms polls, so a reporter that repeated its start line would be caught by
  // the size check below.
  std::this_thread::sleep_for(50ms);
  note_delivered(Channel::Them, DropCause::QueueFullOrClosed);
  ASSERT_TRUE(wait_for_line(diag, "Them audio: dropping ended"));
  const auto lines = diag.lines();
  EXPECT_EQ(lines.size(), 2u);
  // The total covers drops from before and after the start line: 200 frames of 4096 make 819200,
  // and at 16000 per second that is 51.200 s.
  EXPECT_EQ(lines.back(),
            "Them audio: dropping ended, 51.200 s dropped (audio queue full or closed)");
}

TEST(DropLedger, ChannelsAndCausesAreToldApart) {
  test::DiagCapture diag;
  {
    DropReporter reporter(10ms);
    note_dropped(Channel::You, DropCause::NoConnection, kFrame);
    note_dropped(Channel::Them, DropCause::NoConnection, 2 * kFrame);
    note_dropped(Channel::You, DropCause::QueueFullOrClosed, kFrame / 2);
    ASSERT_TRUE(wait_for_line(diag, "You audio: dropping started (audio queue full or closed)"));
    note_delivered(Channel::You, DropCause::NoConnection);
    note_delivered(Channel::Them, DropCause::NoConnection);
    note_delivered(Channel::You, DropCause::QueueFullOrClosed);
    ASSERT_TRUE(wait_for_line(diag, "You audio: dropping ended, 0.128 s"));
  }
  // Read after the reporter is gone, so its closing report is included: three channel and cause
  // pairs with two lines each make six.
  const auto lines = diag.lines();
  EXPECT_EQ(count_containing(lines, "dropping started"), 3u);
  EXPECT_EQ(
      count_containing(lines, "You audio: dropping ended, 0.256 s dropped (no open connection)"),
      1u);
  EXPECT_EQ(
      count_containing(lines, "Them audio: dropping ended, 0.512 s dropped (no open connection)"),
      1u);
  EXPECT_EQ(lines.size(), 6u);
}

TEST(DropLedger, OnlyStretchesOfTheReportersLifeAreTold) {
  test::DiagCapture diag;
  note_dropped(Channel::You, DropCause::QueueFullOrClosed, kFrame);  // before: not told
  {
    DropReporter reporter(10s);  // never polls on its own: only the closing report runs
    note_dropped(Channel::You, DropCause::QueueFullOrClosed, 3 * kFrame);
  }
  // Ends the stretch with no reporter alive, so it adds no third line.
  note_delivered(Channel::You, DropCause::QueueFullOrClosed);
  const auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "You audio: dropping started (audio queue full or closed)");
  // Three frames are 12288 / 16000 = 0.768 s; counting the frame noted before the reporter existed
  // would give 1.024 s.
  EXPECT_EQ(lines[1], "You audio: dropping ended, 0.768 s dropped (audio queue full or closed)");
}

TEST(DropLedger, CountingNeitherAllocatesNorLocks) {
  test::RealtimeProbe probe;
  for (int i = 0; i < 1000; ++i) {
    note_dropped(Channel::Them, DropCause::QueueFullOrClosed, kFrame);
    note_delivered(Channel::Them, DropCause::QueueFullOrClosed);
  }
  EXPECT_EQ(probe.allocations(), 0u);
  // The lock count is compared just where the probe can observe mutex locks.
  if (test::RealtimeProbe::counts_mutex_locks()) {
    EXPECT_EQ(probe.mutex_locks(), 0u);
  }
}

}  // namespace
}  // namespace vrn::queue
