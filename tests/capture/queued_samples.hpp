// What the capture paths put into an audio queue, for the capture tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/channel.hpp"
#include "queue/audio_queue.hpp"

namespace vrn::test {

// Takes every frame waiting in `receiver` and returns their samples in
// order; each frame must carry `expected`.
inline std::vector<std::int16_t> drain_samples(queue::AudioReceiver& receiver, Channel expected) {
  std::vector<std::int16_t> samples;
  while (auto item = receiver.try_receive()) {
    EXPECT_EQ(item->channel(), expected);
    samples.insert(samples.end(), item->samples().begin(), item->samples().end());
  }
  return samples;
}

}  // namespace vrn::test
