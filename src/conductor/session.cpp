#include "conductor/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <optional>

#include "capture/routes/route_listeners.hpp"
#include "common/diag.hpp"
#include "conductor/app.hpp"
#include "conductor/idle_clock.hpp"
#include "conductor/status_display.hpp"
#include "conductor/switch_consent.hpp"
#include "runtime/capture_counters.hpp"
#include "runtime/runtime.hpp"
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
  // The meeting ended without an error: say so where no tray shows it.
  if (status_rx.current().kind == ws::Status::Kind::Idle)
    (void)app.shell.show_notice(std::string(kMeetingEndedNotice));
  (void)app.shell.post([&app, generation] { stop_generation(app, generation); });
}

// The first link that parses as a pairing link; each one before it that
// does not is logged and shown as "Bad pairing link".
std::optional<protocol::PairParams> first_pairing_link(const App& app,
                                                       const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    auto params = protocol::parse_pair_url(url);
    if (params)
      return std::move(*params);
    diag::line("pair rejected: " + params.error());
    set_status(app, ws::Status::error("Bad pairing link"));
  }
  return std::nullopt;
}

// A meeting the user has running: connecting or streaming, or started so
// recently that its task has not published its first status yet (a second
// link right behind the first must not slip past the question).
bool meeting_running() {
  if (any_session_live())
    return true;
  return ACTIVE && ACTIVE->status_rx.current().kind == ws::Status::Kind::Idle &&
         !ACTIVE->socket_task.finished();
}

void judge_links(App& app, const std::vector<std::string>& urls) {
  const auto params = first_pairing_link(app, urls);
  if (!params)
    return;
  if (is_live_session(params->session)) {
    diag::line("re-pair ignored: session " + params->session + " already active");
    return;
  }
  if (!meeting_running()) {
    start_session(app, *params);
    return;
  }
  // A running meeting moves only with the user's consent, and a pause the
  // user set stays in force for the meeting that replaces it. The session
  // may end while the question is open: keep copies, not references into
  // ACTIVE.
  const std::shared_ptr<std::atomic<bool>> paused = ACTIVE->paused;
  const std::string current_session = ACTIVE->session_id;
  diag::line("asking before switching from session " + current_session + " to session " +
             params->session);
  app.switch_question_open = true;
  const bool switch_now = ask_to_switch(app, current_session, *params);
  app.switch_question_open = false;
  if (!switch_now) {
    diag::line("switch to session " + params->session + " declined");
    return;
  }
  start_session(app, *params, paused->load(std::memory_order_relaxed));
}

}  // namespace

void pair_from_urls(App& app, const std::vector<std::string>& urls) {
  if (app.switch_question_open) {
    app.links_held.push_back(urls);
    return;
  }
  judge_links(app, urls);
  while (!app.links_held.empty()) {
    const std::vector<std::string> next = std::move(app.links_held.front());
    app.links_held.pop_front();
    judge_links(app, next);
  }
}

void start_session(App& app, const protocol::PairParams& params, bool start_paused) {
  stop_session(app);
  runtime::reset_for_new_session();
  capture::routes::install_route_listeners();

  auto queue = queue::make_audio_queue(queue::kAudioQueueCapacity);
  if (!queue) {
    report_capture_failure(app, "Mac app couldn't start audio capture: " + queue.error());
    return;
  }
  auto [audio_tx, audio_rx] = std::move(*queue);
  auto paused = std::make_shared<std::atomic<bool>>(start_paused);

  aec::EchoPathHandle echo;
  if (auto made = aec::new_echo_path(); made) {
    echo = std::move(*made);
  } else {
    diag::line("AEC unavailable \u2014 echo cancellation OFF this session: " + made.error());
  }

  // On a failed start the locals go in reverse order: the microphone stops
  // first, then the echo path, the flag and the queue ends are released.
  auto mic = capture::mic::start_mic(audio_tx, paused, echo);
  if (!mic) {
    report_capture_failure(app, "Mac app couldn't start microphone capture: " + mic.error());
    return;
  }
  auto tap = capture::tap::start_tap(audio_tx, paused, echo);
  if (!tap) {
    diag::line("start_tap failed: " + tap.error());
    report_capture_failure(app, "Mac app couldn't start audio capture");
    return;
  }

  auto [status_tx, status_rx] = ws::make_status_channel();
  std::string url = app.socket_url(params);
  const std::uint64_t generation = NEXT_GENERATION.fetch_add(1);
  runtime::TaskHandle socket_task = app.runtime.spawn(
      ws::run_session(std::move(url), params.session, std::move(audio_rx), std::move(status_tx),
                      echo ? echo->canceller_handle() : nullptr, app.session_options),
      "socket session");
  runtime::TaskHandle watcher_task = spawn_status_watcher(app, status_rx, paused, generation);
  if (app.tray)
    app.tray->pause_item.set_text(start_paused ? "Resume" : "Pause");

  ACTIVE.emplace(ActiveSession{
      .generation = generation,
      .rebuild_failures = 0,
      .echo = std::move(echo),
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

void stop_session(const App& app) {
  if (!ACTIVE)
    return;
  std::optional<ActiveSession> session;
  session.swap(ACTIVE);
  diag::line("session " + session->session_id + " stopped");
  touch_idle(app);
  session->socket_task.cancel();
  session->watcher_task.cancel();
  // Leaving scope releases the fields in their declared release order.
}

void stop_generation(const App& app, std::uint64_t generation) {
  if (ACTIVE && ACTIVE->generation == generation)
    stop_session(app);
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
  return app.runtime.spawn(watch_status(app, std::move(status_rx), std::move(paused), generation),
                           "status watcher");
}

}  // namespace vrn::conductor
