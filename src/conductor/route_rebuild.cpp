#include "conductor/route_rebuild.hpp"

#include <array>
#include <optional>
#include <string>

#include "common/diag.hpp"
#include "conductor/app.hpp"
#include "conductor/session.hpp"
#include "runtime/capture_counters.hpp"

namespace vrn::conductor {
namespace {

constexpr std::uint8_t kMaxRebuildFailures = 3;

std::array<std::uint64_t, 2> unsent_at_stop() {
  return {runtime::unsent_at_stop(Channel::You).load(std::memory_order_relaxed),
          runtime::unsent_at_stop(Channel::Them).load(std::memory_order_relaxed)};
}

// The part of a frame each replaced capture had not sent yet is gone with
// it: one line per channel that lost some.
void report_loss(const std::array<std::uint64_t, 2>& unsent_before) {
  const auto unsent_after = unsent_at_stop();
  for (const Channel channel : {Channel::You, Channel::Them}) {
    const std::size_t at = channel == Channel::You ? 0 : 1;
    const std::uint64_t lost = unsent_after[at] - unsent_before[at];
    if (lost == 0)
      continue;
    diag::line("route change: " + std::string(wire_name(channel)) + " lost " +
               std::to_string(lost / 16) + " ms of audio with its old capture");
  }
}

void rebuild_capture(App& app, std::uint8_t routes) {
  if (!ACTIVE)
    return;
  ActiveSession& session = *ACTIVE;

  if (replace_captures(session, routes)) {
    session.rebuild_failures = 0;
    runtime::ROUTE_REBUILDS.fetch_add(1, std::memory_order_relaxed);
    diag::line("route change: capture rebuilt");
    return;
  }

  // A start failed; its text is not shown.
  session.rebuild_failures += 1;
  if (session.rebuild_failures < kMaxRebuildFailures) {
    runtime::raise_route_change(routes);  // the same captures, next tick
    return;
  }
  const std::string text = "Mac app lost audio capture after a device change";
  diag::line("route change: rebuild failed 3x \u2014 stopping session");
  diag::line("capture failed: " + text);
  set_status(app, ws::Status::error(text));
  stop_session(app);
}

}  // namespace

bool replace_captures(ActiveSession& session, std::uint8_t routes) {
  // The new captures start next to the old ones, which keep running until
  // every new one is up; a capture whose device did not change is left
  // alone, so its channel loses nothing.
  std::optional<capture::mic::MicStream> mic;
  if (routes & runtime::kInputRoute) {
    auto started = capture::mic::start_mic(session.audio_tx, session.paused, session.echo);
    if (!started)
      return false;
    mic.emplace(std::move(*started));
  }
  std::optional<capture::tap::TapHandle> tap;
  if (routes & runtime::kOutputRoute) {
    auto started = capture::tap::start_tap(session.audio_tx, session.paused, session.echo);
    if (!started)
      return false;  // a new microphone that did start is dropped with `mic`
    tap.emplace(std::move(*started));
  }
  const auto unsent_before = unsent_at_stop();
  if (mic)
    session.mic = std::make_shared<capture::mic::MicStream>(std::move(*mic));
  if (tap) {
    session.tap.reset();
    session.tap.emplace(std::move(*tap));
  }
  report_loss(unsent_before);
  // The echo path the canceller learnt belongs to the old devices; this
  // reset is not one of the watchdog's and is not counted.
  if (session.echo) {
    if (const auto reset = session.echo->canceller().reinitialize(); !reset)
      diag::line("route change: echo canceller reinitialization failed: " + reset.error());
  }
  return true;
}

void route_tick(App& app) {
  if (const std::uint8_t routes = runtime::take_route_change(); routes != 0)
    rebuild_capture(app, routes);
}

}  // namespace vrn::conductor
