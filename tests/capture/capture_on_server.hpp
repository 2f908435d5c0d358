// A test of the helper's capture on the fixture's audio server, with the
// pulse backend installed, fresh counters, a queue and a pause flag.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>

#include "platform/coreaudio/backends/pulse_backend.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "queue/audio_queue.hpp"
#include "runtime/capture_counters.hpp"
#include "support/pulse_server.hpp"

namespace vrn::test {

class CaptureOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!use_shared_pulse_server())
      GTEST_SKIP() << "no private audio server";
    platform::coreaudio::install_backend(platform::coreaudio::make_pulse_backend());
    runtime::reset_for_new_session();
  }
  void TearDown() override { platform::coreaudio::install_backend(nullptr); }

  std::pair<queue::AudioSender, queue::AudioReceiver> queue = queue::make_audio_queue().value();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vrn::test
