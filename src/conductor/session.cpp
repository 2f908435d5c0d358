#include "conductor/session.hpp"

#include <boost/asio/awaitable.hpp>

#include "capture/gap/counters.hpp"
#include "capture/tap/route_listeners.hpp"
#include "common/diag.hpp"
#include "conductor/app.hpp"
#include "conductor/idle_clock.hpp"
#include "ws/session.hpp"

namespace vrn::conductor {
namespace {

void report_capture_failure(const App& app, const std::string& text) {
  diag::line("capture failed: " + text);
  set_status(app, ws::Status::error(text));
}

boost::asio::awaitable<void> watch_status(App& app, ws::StatusReceiver status_rx,
                                          std::shared_ptr<std::atomic<bool>> paused,
                                          std::uint64_t generation) {
  apply_status(app, status_rx.current(), paused->load(std::memory_order_relaxed));
  while (auto status = co_await status_rx.next()) {
    apply_status(app, *status, paused->load(std::memory_order_relaxed));
  }
  (void)app.shell.post([generation] { stop_generation(generation); });
}

}  // namespace

void pair_from_urls(App& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    auto params = protocol::parse_pair_url(url);
    if (!params) {
      diag::line("pair rejected: " + params.error());
      set_status(app, ws::Status::error("Bad pairing link"));
      continue;
    }
    if (is_live_session(params->session)) {
      diag::line("re-pair ignored: session " + params->session + " already active");
      return;
    }
    start_session(app, *params);
    return;
  }
}

void start_session(App& app, const protocol::PairParams& params) {
  stop_session();
  capture::gap::reset_for_new_session();
  capture::tap::install_route_listeners();

  auto [audio_tx, audio_rx] = queue::make_audio_queue(queue::kAudioQueueCapacity);
  auto paused = std::make_shared<std::atomic<bool>>(false);

  capture::aec::AecHandle aec;
  if (auto made = capture::aec::new_processor(); made) {
    aec = std::move(*made);
  } else {
    diag::line("AEC unavailable \u2014 echo cancellation OFF this session: " + made.error());
  }

  // On a failed start the locals go in reverse order: the microphone stops
  // first, then the canceller, the flag and the queue ends are released.
  auto mic = capture::mic::start_mic(audio_tx, paused, aec);
  if (!mic) {
    report_capture_failure(app, "Mac app couldn't start microphone capture: " + mic.error());
    return;
  }
  auto tap = capture::tap::start_tap(audio_tx, paused, aec);
  if (!tap) {
    diag::line("start_tap failed: " + tap.error());
    report_capture_failure(app, "Mac app couldn't start audio capture");
    return;
  }

  auto [status_tx, status_rx] = ws::make_status_channel();
  std::string url = app.socket_url(params);
  const std::uint64_t generation = NEXT_GENERATION.fetch_add(1);
  runtime::TaskHandle socket_task =
      app.runtime.spawn(ws::run_session(std::move(url), params.session, std::move(audio_rx),
                                        std::move(status_tx), aec, app.session_options));
  runtime::TaskHandle watcher_task = spawn_status_watcher(app, status_rx, paused, generation);
  if (app.tray)
    (void)app.tray->pause_item.set_text("Pause");

  ACTIVE.emplace(ActiveSession{
      .generation = generation,
      .rebuild_failures = 0,
      .aec = std::move(aec),
      .audio_tx = std::move(audio_tx),
      .session_id = params.session,
      .status_rx = std::move(status_rx),
      .paused = std::move(paused),
      .watcher_task = std::move(watcher_task),
      .socket_task = std::move(socket_task),
      .tap = std::move(*tap),
      .mic = std::make_shared<capture::mic::MicStream>(std::move(*mic)),
  });
}

void stop_session() {
  if (!ACTIVE)
    return;
  std::optional<ActiveSession> session;
  session.swap(ACTIVE);
  diag::line("session " + session->session_id + " stopped");
  touch_idle();
  session->socket_task.cancel();
  session->watcher_task.cancel();
  // Leaving scope releases the fields in their declared release order.
}

void stop_generation(std::uint64_t generation) {
  if (ACTIVE && ACTIVE->generation == generation)
    stop_session();
}

bool is_live_session(std::string_view session_id) {
  return ACTIVE && ACTIVE->session_id == session_id && ACTIVE->status_rx.current().is_live();
}

bool any_session_live() {
  return ACTIVE && ACTIVE->status_rx.current().is_live();
}

void set_status(const App& app, const ws::Status& status) {
  const bool paused = ACTIVE && ACTIVE->paused->load(std::memory_order_relaxed);
  apply_status(app, status, paused);
}

runtime::TaskHandle spawn_status_watcher(App& app, ws::StatusReceiver status_rx,
                                         std::shared_ptr<std::atomic<bool>> paused,
                                         std::uint64_t generation) {
  return app.runtime.spawn(watch_status(app, std::move(status_rx), std::move(paused), generation));
}

}  // namespace vrn::conductor
