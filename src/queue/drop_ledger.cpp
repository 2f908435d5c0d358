#include "queue/drop_ledger.hpp"

#include <cstdio>
#include <string>

#include "common/diag.hpp"

namespace vrn::queue {
namespace {

constexpr double kSamplesPerSecond = 16000.0;

// You maps to 0 and 1, the other channel to 2 and 3, with the queue cause first in each pair.
// channel_of and cause_text invert this, so change all three together.
std::size_t slot_index(Channel channel, DropCause cause) {
  return (channel == Channel::You ? 0 : 2) + (cause == DropCause::QueueFullOrClosed ? 0 : 1);
}

Channel channel_of(std::size_t index) {
  return index < 2 ? Channel::You : Channel::Them;
}

const char* cause_text(std::size_t index) {
  return index % 2 == 0 ? "audio queue full or closed" : "no open connection";
}

}  // namespace

void DropLedger::note_dropped(Channel channel, DropCause cause, std::size_t samples) {
  Slot& slot = slots_[slot_index(channel, cause)];
  slot.dropping.store(true, std::memory_order_relaxed);
  slot.samples.fetch_add(samples, std::memory_order_release);
}

void DropLedger::note_delivered(Channel channel, DropCause cause) {
  Slot& slot = slots_[slot_index(channel, cause)];
  if (slot.dropping.load(std::memory_order_relaxed))
    slot.dropping.store(false, std::memory_order_relaxed);
}

std::uint64_t DropLedger::dropped_samples(Channel channel, DropCause cause) const {
  return slots_[slot_index(channel, cause)].samples.load(std::memory_order_acquire);
}

DropReporter::DropReporter(const DropLedger& ledger) : ledger_(ledger) {
  for (std::size_t i = 0; i < DropLedger::kSlots; ++i)
    stretches_[i].reported = ledger_.slots_[i].samples.load(std::memory_order_acquire);
}

DropReporter::~DropReporter() {
  report(true);
}

void DropReporter::report(bool closing) {
  for (std::size_t i = 0; i < DropLedger::kSlots; ++i) {
    const DropLedger::Slot& slot = ledger_.slots_[i];
    Stretch& stretch = stretches_[i];
    const std::uint64_t samples = slot.samples.load(std::memory_order_acquire);
    const bool dropping = slot.dropping.load(std::memory_order_relaxed);
    const std::string channel(wire_name(channel_of(i)));
    if (!stretch.open && samples > stretch.reported) {
      stretch.open = true;
      diag::line(channel + " audio: dropping started (" + cause_text(i) + ")");
    }
    if (stretch.open && (!dropping || closing)) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3f",
                    static_cast<double>(samples - stretch.reported) / kSamplesPerSecond);
      diag::line(channel + " audio: dropping ended, " + seconds + " s dropped (" + cause_text(i) +
                 ")");
      stretch.open = false;
      stretch.reported = samples;
    }
  }
}

}  // namespace vrn::queue
