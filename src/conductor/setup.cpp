#include "conductor/setup.hpp"

#include "conductor/app.hpp"
#include "conductor/idle.hpp"
#include "conductor/idle_clock.hpp"
#include "conductor/menu.hpp"
#include "conductor/session.hpp"
#include "conductor/tray.hpp"
#include "protocol/url.hpp"
#include "runtime/runtime.hpp"

namespace vrn::conductor {

Result<void> setup(App& app) {
  // Linux desktops show no dock entry for a program without windows, so
  // there is no activation policy to set here.
  if (auto built = build_tray(app, [&app](std::string_view id) { handle_menu_event(app, id); });
      !built) {
    return built;
  }
  touch_idle(app);
  (void)app.runtime.spawn(tick_loop(app), "tick loop");
  app.shell.set_open_urls_handler(
      [&app](std::vector<std::string> urls) { pair_from_urls(app, urls); });
  if (auto links = app.shell.launch_links())
    pair_from_urls(app, *links);
  return {};
}

void forward_second_start(App& app, const platform::shell::SecondStart& start) {
  for (const auto& argument : start.arguments) {
    if (argument.size() < 6 || !argument.starts_with("vrn://"))
      continue;
    if (protocol::parse_url(argument)) {
      (void)app.shell.post([&app, link = argument] { pair_from_urls(app, {link}); });
    }
    return;
  }
  // Opened again from the desktop's application list: the user is looking
  // for the running helper.
  (void)app.shell.post([&app] { on_reopen(app); });
}

}  // namespace vrn::conductor
