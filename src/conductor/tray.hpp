// The tray icon and its menu, built once during setup.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "platform/shell/shell.hpp"

namespace vrn::conductor {

struct App;

// The tray elements that change while the helper runs.
struct Tray {
  platform::shell::TrayIcon tray;
  platform::shell::MenuItem status_item;
  platform::shell::MenuItem pause_item;
};

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kStatusItem = "status";
inline constexpr std::string_view kPauseItem = "pause";
inline constexpr std::string_view kDashboardItem = "dashboard";
inline constexpr std::string_view kSettingsItem = "settings";
inline constexpr std::string_view kQuitItem = "quit";

// Main thread. Creates the icon with its menu and tooltip, with `on_menu`
// handling the menu's events, and registers `Tray` in `app`. An error is
// fatal to start-up.
Result<void> build_tray(App& app, platform::shell::MenuHandler on_menu);

}  // namespace vrn::conductor
