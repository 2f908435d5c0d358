/*
 * Checks that a stretch of dropped audio shows up as one diagnostic line at its start and one at
 * its end, and that the counts stay with their own queue. Tests feed a DropLedger through
 * note_dropped and note_delivered; a DropReporter built on that ledger writes lines when report()
 * runs or when it goes out of scope, and DiagCapture collects them. The capture must outlive the
 * reporter for the closing lines to be seen. The last two tests reach the ledger through the ends
 * of an audio queue.
 */
#include "queue/drop_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "queue/audio_queue.hpp"
#include "support/diag_capture.hpp"
#include "support/realtime_probe.hpp"

namespace vrn::queue {
namespace {

// Samples in one drop. The expected texts work out to 16000 samples a second, so one frame is
// 0.256 s.
constexpr std::size_t kFrame = 4096;

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& line) { return line.find(text) != line.npos; }));
}

TEST(DropLedger, OneLineWhenDroppingStartsAndOneWhenItEnds) {
  test::DiagCapture diag;
  DropLedger ledger;
  DropReporter reporter(ledger);
  // These drops count towards the ending line although the starting line gives no amount: 100 here
  // plus 3 x 100 below are 400 frames, 1638400 samples, 102.400 s.
  for (int i = 0; i < 100; ++i)
    ledger.note_dropped(Channel::Them, DropCause::QueueFullOrClosed, kFrame);
  reporter.report();
  EXPECT_EQ(diag.lines(),
            std::vector<std::string>{"Them audio: dropping started (audio queue full or closed)"});
  for (int round = 0; round < 3; ++round) {  // still dropping: no more lines
    for (int i = 0; i < 100; ++i)
      ledger.note_dropped(Channel::Them, DropCause::QueueFullOrClosed, kFrame);
    reporter.report();
  }
  EXPECT_EQ(diag.lines().size(), 1u);
  ledger.note_delivered(Channel::Them, DropCause::QueueFullOrClosed);
  reporter.report();
  reporter.report();  // nothing new: no more lines
  const auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(),
            "Them audio: dropping ended, 102.400 s dropped (audio queue full or closed)");
}

TEST(DropLedger, ChannelsAndCausesAreToldApart) {
  test::DiagCapture diag;
  DropLedger ledger;
  {
    DropReporter reporter(ledger);
    ledger.note_dropped(Channel::You, DropCause::NoConnection, kFrame);
    ledger.note_dropped(Channel::Them, DropCause::NoConnection, 2 * kFrame);
    // Half a frame, so the three amounts differ (0.256, 0.512 and 0.128 s) and a mix-up of channel
    // or cause changes an expected text.
    ledger.note_dropped(Channel::You, DropCause::QueueFullOrClosed, kFrame / 2);
    reporter.report();
    EXPECT_EQ(count_containing(diag.lines(), "dropping started"), 3u);
    ledger.note_delivered(Channel::You, DropCause::NoConnection);
    ledger.note_delivered(Channel::Them, DropCause::NoConnection);
    ledger.note_delivered(Channel::You, DropCause::QueueFullOrClosed);
    reporter.report();
  }
  const auto lines = diag.lines();
  EXPECT_EQ(count_containing(lines, "You audio: dropping started (no open connection)"), 1u);
  EXPECT_EQ(count_containing(lines, "Them audio: dropping started (no open connection)"), 1u);
  EXPECT_EQ(count_containing(lines, "You audio: dropping started (audio queue full or closed)"),
            1u);
  EXPECT_EQ(
      count_containing(lines, "You audio: dropping ended, 0.256 s dropped (no open connection)"),
      1u);
  EXPECT_EQ(
      count_containing(lines, "Them audio: dropping ended, 0.512 s dropped (no open connection)"),
      1u);
  EXPECT_EQ(count_containing(
                lines, "You audio: dropping ended, 0.128 s dropped (audio queue full or closed)"),
            1u);
  // Three starts and three ends. Them with QueueFullOrClosed never dropped and adds no line, and
  // closing the reporter adds nothing because the stretches had ended.
  EXPECT_EQ(lines.size(), 6u);
  // Totals stay readable after a stretch has ended and been reported; neither step resets them.
  EXPECT_EQ(ledger.dropped_samples(Channel::You, DropCause::NoConnection), kFrame);
  EXPECT_EQ(ledger.dropped_samples(Channel::Them, DropCause::NoConnection), 2 * kFrame);
  EXPECT_EQ(ledger.dropped_samples(Channel::You, DropCause::QueueFullOrClosed), kFrame / 2);
  EXPECT_EQ(ledger.dropped_samples(Channel::Them, DropCause::QueueFullOrClosed), 0u);
}

// Dropping that began before the reporter is not told; a stretch still open
// when it closes is told with what it dropped so far, and nothing after.
TEST(DropLedger, OnlyStretchesOfTheReportersLifeAreTold) {
  test::DiagCapture diag;
  DropLedger ledger;
  ledger.note_dropped(Channel::You, DropCause::QueueFullOrClosed, kFrame);  // before: not told
  {
    DropReporter reporter(ledger);  // never asked to report: only the closing report runs
    // 12288 samples make the 0.768 s below; with the earlier frame included it would read 1.024 s.
    ledger.note_dropped(Channel::You, DropCause::QueueFullOrClosed, 3 * kFrame);
  }
  ledger.note_delivered(Channel::You, DropCause::QueueFullOrClosed);
  const auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "You audio: dropping started (audio queue full or closed)");
  EXPECT_EQ(lines[1], "You audio: dropping ended, 0.768 s dropped (audio queue full or closed)");
}

// The counts belong to one queue: both of its ends and every copy of its
// sender see them, another queue does not.
TEST(DropLedger, EachQueueKeepsItsOwnCounts) {
  auto [sender, receiver] = make_audio_queue().value();
  auto [other_sender, other_receiver] = make_audio_queue().value();
  // A const copy is enough to count: drops() gives a writable ledger even from a const sender.
  const AudioSender copy = sender;
  copy.drops().note_dropped(Channel::Them, DropCause::QueueFullOrClosed, kFrame);
  // Written from the other end with another cause and amount, so the reads below show sharing in
  // both directions and tell the two writes apart.
  receiver.drops().note_dropped(Channel::Them, DropCause::NoConnection, 2 * kFrame);
  EXPECT_EQ(sender.drops().dropped_samples(Channel::Them, DropCause::QueueFullOrClosed), kFrame);
  EXPECT_EQ(sender.drops().dropped_samples(Channel::Them, DropCause::NoConnection), 2 * kFrame);
  EXPECT_EQ(receiver.drops().dropped_samples(Channel::Them, DropCause::QueueFullOrClosed), kFrame);
  for (const DropCause cause : {DropCause::QueueFullOrClosed, DropCause::NoConnection}) {
    EXPECT_EQ(other_sender.drops().dropped_samples(Channel::Them, cause), 0u);
    EXPECT_EQ(other_receiver.drops().dropped_samples(Channel::Them, cause), 0u);
  }
  test::DiagCapture diag;
  {
    DropReporter reporter(other_receiver.drops());
    sender.drops().note_dropped(Channel::You, DropCause::QueueFullOrClosed, kFrame);
    reporter.report();
  }
  EXPECT_TRUE(diag.lines().empty());
}

TEST(DropLedger, CountingNeitherAllocatesNorLocks) {
  // Made before the probe, so building the queue falls outside what is measured.
  auto [sender, receiver] = make_audio_queue().value();
  test::RealtimeProbe probe;
  // Each round starts and ends a stretch, so the change between dropping and delivering is
  // measured too, not just repeated adding.
  for (int i = 0; i < 1000; ++i) {
    sender.drops().note_dropped(Channel::Them, DropCause::QueueFullOrClosed, kFrame);
    sender.drops().note_delivered(Channel::Them, DropCause::QueueFullOrClosed);
  }
  EXPECT_EQ(probe.allocations(), 0u);
  // A lock count of zero means something only where the probe can count locks; the allocation
  // check runs regardless.
  if (test::RealtimeProbe::counts_mutex_locks()) {
    EXPECT_EQ(probe.mutex_locks(), 0u);
  }
}

}  // namespace
}  // namespace vrn::queue
