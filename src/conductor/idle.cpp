/*
 * Drives the helper's periodic work and its quit decisions. A coroutine timer posts idle_tick to
 * the main thread, where it handles route changes and then compares the idle clock with the limit.
 * Reopening the helper shows a dialog that either stops the session and exits or restarts that
 * clock.
 */
#include "conductor/idle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "common/diag.hpp"
#include "conductor/app.hpp"
#include "conductor/idle_clock.hpp"
#include "conductor/idle_limit.hpp"
#include "conductor/route_rebuild.hpp"
#include "conductor/session.hpp"
#include "conductor/status_display.hpp"

namespace vrn::conductor {

boost::asio::awaitable<void> tick_loop(App& app, std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    (void)app.shell.post([&app] { idle_tick(app); });
  }
}

void idle_tick(App& app) {
  // Runs first because it can stop the session after repeated failed rebuilds, which restarts the
  // idle clock read below.
  route_tick(app);
  const std::uint64_t limit = idle_quit_secs();
  const std::uint64_t now = now_unix_secs(app);
  // A wall clock set back below IDLE_SINCE counts as zero idle time; the unsigned subtraction
  // would otherwise wrap to a huge value and quit.
  const std::uint64_t idle = now < IDLE_SINCE ? 0 : now - IDLE_SINCE;
  if (ACTIVE || IDLE_SINCE == 0 || idle < limit)
    return;
  diag::line("idle " + std::to_string(idle_quit_secs()) +
             "s with no meeting \u2014 quitting (next pairing relaunches)");
  app.shell.exit(0);
}

void on_reopen(App& app) {
  // The dialog's modal loop runs the main thread's queue, so an opening
  // that comes while it is open would stack a second dialog on it; the one
  // on the screen already answers that opening.
  if (app.reopen_dialog_open)
    return;
  const bool live = any_session_live();
  const platform::shell::AlertContent alert =
      live ? platform::shell::AlertContent{std::string(kProductTitle),
                                           "Corvane Helper is capturing a live meeting.\n"
                                           "Quitting stops your captions.",
                                           "Quit", "Keep running"}
           : platform::shell::AlertContent{std::string(kProductTitle),
                                           "Corvane Helper is running (idle).\n"
                                           "It quits itself after 15 minutes without a meeting.",
                                           "Quit now", "Keep running"};
  app.reopen_dialog_open = true;
  const auto answer = app.shell.alert(alert);
  app.reopen_dialog_open = false;
  // A missing answer or the other button keeps the helper running.
  if (answer && *answer == alert.default_button) {
    stop_session(app);
    app.shell.exit(0);
    return;
  }
  // Keeping it running grants a full idle limit again: after 890 idle seconds, the count starts
  // over at 0.
  touch_idle(app);
}

}  // namespace vrn::conductor
