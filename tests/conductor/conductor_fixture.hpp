// A conductor on the test shell with a real async runtime. Sessions can be
// started for real or put into ACTIVE by hand with a status the test
// publishes, and no capture objects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "conductor/app.hpp"
#include "conductor/idle_clock.hpp"
#include "conductor/menu.hpp"
#include "conductor/session.hpp"
#include "conductor/tray.hpp"
#include "runtime/runtime.hpp"
#include "support/diag_capture.hpp"
#include "support/shell/test_shell.hpp"

namespace vrn::conductor::test {

// The fake wall clock the fixture installs; seconds since the epoch.
inline std::int64_t fake_unix_secs = 1'700'000'000;
inline std::chrono::system_clock::time_point read_fake_clock() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(fake_unix_secs));
}

class ConductorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ACTIVE.reset();
    IDLE_SINCE = 0;
    fake_unix_secs = 1'700'000'000;
    app_.wall_clock = &read_fake_clock;
    ASSERT_TRUE(build_tray(app_, [this](std::string_view id) { handle_menu_event(app_, id); }));
    shell_.run_pending();
    diag_.clear();
  }

  void TearDown() override {
    stop_session(app_);
    runtime_.reset();  // joins the workers before the app and shell go
    IDLE_SINCE = 0;
  }

  // Puts a session with no capture into ACTIVE; the returned publisher
  // drives its status.
  ws::StatusPublisher insert_session(const std::string& id, const ws::Status& status,
                                     bool paused = false) {
    auto [status_tx, status_rx] = ws::make_status_channel();
    status_tx.publish(status);
    auto [audio_tx, audio_rx] = queue::make_audio_queue(4).value();
    ACTIVE.emplace(ActiveSession{
        .generation = NEXT_GENERATION.fetch_add(1),
        .audio_tx = std::move(audio_tx),
        .session_id = id,
        .status_rx = std::move(status_rx),
        .paused = std::make_shared<std::atomic<bool>>(paused),
    });
    return std::move(status_tx);
  }

  std::vector<std::string> lines() { return diag_.lines(); }

  platform::shell::TestShell shell_;
  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>();
  App app_{shell_, *runtime_};
  vrn::test::DiagCapture diag_;
};

}  // namespace vrn::conductor::test
