/*
 * Checks that one large read of raw stereo bytes reaches the callback as blocks of bounded size,
 * each with its place from a Timeline. The helper anchors a timeline with one block, delivers
 * floats that count up and records the result, and the first test compares sizes, positions and
 * instants. The second repeats big deliveries and timing reports while a probe counts allocations
 * and, where it can, mutex locks.
 */
#include "platform/pulse/block_cutter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pipeline/channel_pipeline.hpp"
#include "support/realtime_probe.hpp"

namespace vrn::platform::pulse {
namespace {

static_assert(BlockCutter::kMaxBlockSamplesPerChannel <=
                  pipeline::ChannelPipeline::kMaxPushSamplesPerChannel,
              "every block must fit the pipeline's allocation-free push");

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kMs = 1'000'000;

// Sizes count the floats of both channels, positions count samples per channel: a full block of
// 16384 moves the position by 8192.
struct Seen {
  std::vector<std::size_t> samples;
  std::vector<std::uint64_t> first_samples;
  std::vector<std::int64_t> starts;
  std::vector<float> values;
};

// Stereo audio whose samples count up from 0, read at `offset` bytes into a
// buffer (4-byte aligned or not).
Seen cut(std::size_t samples_per_channel, std::size_t offset) {
  std::vector<float> interleaved(samples_per_channel * 2);
  for (std::size_t i = 0; i < interleaved.size(); ++i)
    interleaved[i] = static_cast<float>(i);
  std::vector<unsigned char> bytes(interleaved.size() * sizeof(float) + offset + 3);
  if (!interleaved.empty())  // memcpy from an empty vector's null data is undefined
    std::memcpy(bytes.data() + offset, interleaved.data(), interleaved.size() * sizeof(float));
  Timeline timeline(kRate);
  timeline.on_block(480, 10 * kMs);  // anchored: sample 0 at 0 ns
  BlockCutter cutter(2);
  Seen seen;
  std::function<void(const RecordBlock&)> record = [&](const RecordBlock& block) {
    seen.samples.push_back(block.samples.size());
    seen.first_samples.push_back(block.first_sample);
    seen.starts.push_back(block.start_ns);
    seen.values.insert(seen.values.end(), block.samples.begin(), block.samples.end());
  };
  cutter.deliver(bytes.data() + offset, interleaved.size() * sizeof(float) + 5, timeline,
                 10 * kMs + static_cast<std::int64_t>(samples_per_channel) * 1'000'000'000 / kRate,
                 record);
  EXPECT_EQ(seen.values, interleaved);  // every sample once, in order; the trailing bytes left
  return seen;
}

TEST(BlockCutter, BigReadsAreCutIntoPlacedPieces) {
  for (std::size_t offset : {0u, 1u}) {
    SCOPED_TRACE(offset);
    Seen seen = cut(20000, offset);
    EXPECT_EQ(seen.samples, (std::vector<std::size_t>{16384, 16384, 7232}));
    // The anchoring block took samples 0 to 479, so the pieces start at 480, 480 + 8192 = 8672 and
    // 8672 + 8192 = 16864.
    EXPECT_EQ(seen.first_samples, (std::vector<std::uint64_t>{480, 8672, 16864}));
    EXPECT_EQ(seen.starts,
              (std::vector<std::int64_t>{10 * kMs, 10 * kMs + 8192 * 1'000'000'000LL / kRate,
                                         10 * kMs + 16384 * 1'000'000'000LL / kRate}));
  }
  // An exact fit leaves no empty last block.
  EXPECT_EQ(cut(8192, 0).samples, std::vector<std::size_t>{16384});
  EXPECT_TRUE(cut(0, 0).samples.empty());
}

TEST(BlockCutter, CuttingNeitherAllocatesNorLocks) {
  std::vector<unsigned char> bytes(30000 * 2 * sizeof(float) + 1);
  Timeline timeline(kRate);
  BlockCutter cutter(2);
  std::size_t pieces = 0;
  std::function<void(const RecordBlock&)> count = [&](const RecordBlock&) { ++pieces; };
  std::int64_t now = 0;
  // Created after the buffer, cutter and std::function, so that setting those up stays out of the
  // counts.
  test::RealtimeProbe probe;
  for (int i = 0; i < 50; ++i) {
    // 30000 samples last 625 ms, so each read comes after its audio has ended.
    now += 700 * kMs;
    cutter.deliver(bytes.data() + (i % 2), 30000 * 2 * sizeof(float), timeline, now, count);
    timeline.on_timing(5 * kMs, now);
  }
  // Each read gives three blocks of 8192 and one of 5424 per channel: 4 * 50 = 200.
  EXPECT_EQ(pieces, 200u);
  EXPECT_EQ(probe.allocations(), 0u);
  if (test::RealtimeProbe::counts_mutex_locks()) {
    EXPECT_EQ(probe.mutex_locks(), 0u);
  }
}

}  // namespace
}  // namespace vrn::platform::pulse
