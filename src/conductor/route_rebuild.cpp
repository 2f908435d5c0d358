#include "conductor/route_rebuild.hpp"

#include <string>

#include "common/diag.hpp"
#include "conductor/app.hpp"
#include "conductor/session.hpp"
#include "runtime/capture_counters.hpp"

namespace vrn::conductor {
namespace {

constexpr std::uint8_t kMaxRebuildFailures = 3;

void rebuild_capture(App& app) {
  if (!ACTIVE)
    return;
  ActiveSession& session = *ACTIVE;

  // The new captures start next to the old ones, which keep running until
  // both new ones are up.
  auto mic = capture::mic::start_mic(session.audio_tx, session.paused, session.aec);
  if (mic) {
    auto tap = capture::tap::start_tap(session.audio_tx, session.paused, session.aec);
    if (tap) {
      session.mic = std::make_shared<capture::mic::MicStream>(std::move(*mic));
      session.tap.reset();
      session.tap.emplace(std::move(*tap));
      session.rebuild_failures = 0;
      if (session.aec) {
        if (const auto reset = session.aec->reinitialize(); !reset)
          diag::line("route change: echo canceller reinitialization failed: " + reset.error());
      }
      runtime::ROUTE_REBUILDS.fetch_add(1, std::memory_order_relaxed);
      diag::line("route change: capture rebuilt");
      return;
    }
  }

  // Either start failed; its text is not shown. A new microphone that did
  // start is dropped when `mic` goes out of scope.
  session.rebuild_failures += 1;
  if (session.rebuild_failures < kMaxRebuildFailures) {
    runtime::ROUTE_CHANGED.store(true, std::memory_order_relaxed);  // retry next tick
    return;
  }
  const std::string text = "Mac app lost audio capture after a device change";
  diag::line("route change: rebuild failed 3x \u2014 stopping session");
  diag::line("capture failed: " + text);
  set_status(app, ws::Status::error(text));
  stop_session();
}

}  // namespace

void route_tick(App& app) {
  if (runtime::ROUTE_CHANGED.exchange(false, std::memory_order_relaxed))
    rebuild_capture(app);
}

}  // namespace vrn::conductor
