/*
 * Publishes five optional statistics as one consistent snapshot. The writer makes the sequence
 * odd, stores the words and a presence mask, then makes it even; a reader keeps its copy only if
 * the sequence was even and unchanged across the loads. Two writers at once would break this,
 * because the sequence is advanced by a separate load and store.
 */
#include "aec/stats_slot.hpp"

#include <bit>

namespace vrn::aec {
namespace {

enum Field : std::size_t { kErle, kErl, kDelay, kResidual, kResidualMax };

std::uint64_t bits_of(double value) {
  return std::bit_cast<std::uint64_t>(value);
}
double double_of(std::uint64_t bits) {
  return std::bit_cast<double>(bits);
}

}  // namespace

void StatsSlot::publish(const AecStats& stats) {
  const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  // Keeps the stores below from being seen without the odd sequence; otherwise a reader could mix
  // old and new values and still accept them.
  std::atomic_thread_fence(std::memory_order_release);

  std::uint32_t present = 0;
  // The mask tells a missing value from a real zero: erle and delay_ms alone give 1 + 4 = 5.
  auto put = [&](Field field, bool has, std::uint64_t bits) {
    if (has)
      present |= 1u << field;
    values_[field].store(has ? bits : 0, std::memory_order_relaxed);
  };
  put(kErle, stats.erle.has_value(), bits_of(stats.erle.value_or(0)));
  put(kErl, stats.erl.has_value(), bits_of(stats.erl.value_or(0)));
  put(kDelay, stats.delay_ms.has_value(), stats.delay_ms.value_or(0));
  put(kResidual, stats.residual.has_value(), bits_of(stats.residual.value_or(0)));
  put(kResidualMax, stats.residual_max.has_value(), bits_of(stats.residual_max.value_or(0)));
  present_.store(present, std::memory_order_relaxed);

  sequence_.store(sequence + 2, std::memory_order_release);
}

std::optional<AecStats> StatsSlot::read() const {
  for (;;) {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before % 2 == 1)
      continue;
    const std::uint32_t present = present_.load(std::memory_order_relaxed);
    std::array<std::uint64_t, kFields> values;
    for (std::size_t i = 0; i < kFields; ++i)
      values[i] = values_[i].load(std::memory_order_relaxed);
    // Keeps the second sequence load behind the value loads, so a write that overlapped them is
    // noticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != before)
      continue;
    if (before == 0)
      return std::nullopt;

    auto has = [&](Field field) { return (present & (1u << field)) != 0; };
    AecStats stats;
    if (has(kErle))
      stats.erle = double_of(values[kErle]);
    if (has(kErl))
      stats.erl = double_of(values[kErl]);
    if (has(kDelay))
      stats.delay_ms = static_cast<std::uint32_t>(values[kDelay]);
    if (has(kResidual))
      stats.residual = double_of(values[kResidual]);
    if (has(kResidualMax))
      stats.residual_max = double_of(values[kResidualMax]);
    return stats;
  }
}

}  // namespace vrn::aec
