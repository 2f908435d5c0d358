#include "conductor/tray.hpp"

#include "bundle/assets.hpp"
#include "conductor/app.hpp"
#include "conductor/status_display.hpp"

namespace vrn::conductor {

Result<void> build_tray(App& app, platform::shell::MenuHandler on_menu) {
  using platform::shell::MenuEntry;
  platform::shell::TrayLayout layout{
      .id = std::string(kTrayId),
      .icon_png = bundle::tray_icon_png(),
      .icon_is_template = true,
      .tooltip = tooltip_text(ws::Status::idle(), false),
      .menu =
          {
              MenuEntry{std::string(kStatusItem), status_label(ws::Status::idle()), false},
              platform::shell::separator(),
              MenuEntry{std::string(kPauseItem), "Pause", true},
              MenuEntry{std::string(kDashboardItem), "Open dashboard", true},
              MenuEntry{std::string(kSettingsItem), "Open System Settings", true},
              platform::shell::separator(),
              MenuEntry{std::string(kQuitItem), "Quit", true},
          },
      .on_menu = std::move(on_menu),
      .notice_actions = {std::string(kPauseItem), std::string(kQuitItem)},
  };
  if (auto created = app.shell.create_tray(std::move(layout)); !created) {
    return fail("tray: " + created.error());
  }
  app.tray = Tray{
      .tray = platform::shell::TrayIcon(app.shell, std::string(kTrayId)),
      .status_item = platform::shell::MenuItem(app.shell, std::string(kStatusItem)),
      .pause_item = platform::shell::MenuItem(app.shell, std::string(kPauseItem)),
  };
  return {};
}

}  // namespace vrn::conductor
