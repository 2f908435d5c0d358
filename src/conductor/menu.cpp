#include "conductor/menu.hpp"

#include <string>
#include <vector>

#include "conductor/app.hpp"
#include "conductor/session.hpp"
#include "conductor/status_display.hpp"
#include "conductor/tray.hpp"
#include "protocol/service_hosts.hpp"

namespace vrn::conductor {
namespace {

using platform::shell::kOpenCommand;

// Starts `program` with `args` and forgets it; a failure shows nothing.
void start_and_forget(App& app, std::string program, std::vector<std::string> args) {
  (void)app.shell.start_detached(std::move(program), std::move(args));
}

#ifdef __APPLE__
void open_capture_settings(App& app) {
  start_and_forget(
      app, std::string(kOpenCommand),
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture"});
}
#else
// Linux has no audio-capture privacy pane; the closest place is the
// desktop's sound settings, where the capture devices are chosen. The first
// one installed is opened; with none, nothing happens.
struct SoundSettings {
  std::string_view program;
  std::vector<std::string> args;
};

void open_capture_settings(App& app) {
  const SoundSettings candidates[] = {
      {"pavucontrol", {}},
      {"gnome-control-center", {"sound"}},
      {"systemsettings", {"kcm_pulseaudio"}},
      {"kcmshell5", {"kcm_pulseaudio"}},
  };
  for (const auto& candidate : candidates) {
    if (auto path = app.shell.find_executable(candidate.program)) {
      start_and_forget(app, *path, candidate.args);
      return;
    }
  }
}
#endif

}  // namespace

void handle_menu_event(App& app, std::string_view item_id) {
  if (item_id == kQuitItem) {
    stop_session(app);
    app.shell.exit(0);
  } else if (item_id == kPauseItem) {
    toggle_pause(app);
  } else if (item_id == kSettingsItem) {
    open_capture_settings(app);
  } else if (item_id == kDashboardItem) {
    start_and_forget(app, std::string(kOpenCommand), {protocol::dashboard_url()});
  }
}

void toggle_pause(App& app) {
  if (!ACTIVE)
    return;
  const bool now_paused = !ACTIVE->paused->load(std::memory_order_relaxed);
  ACTIVE->paused->store(now_paused, std::memory_order_relaxed);
  const ws::Status status = ACTIVE->status_rx.current();
  if (app.tray)
    app.tray->pause_item.set_text(now_paused ? "Resume" : "Pause");
  apply_status(app, status, now_paused);
}

}  // namespace vrn::conductor
