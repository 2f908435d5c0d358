// What the tray menu's items do. Main thread.
#pragma once

#include <string_view>

namespace vrn::conductor {

struct App;

// Acts on the chosen item's id: "quit", "pause", "dashboard", "settings";
// any other id does nothing.
void handle_menu_event(App& app, std::string_view item_id);

// Pauses or resumes the active session's audio; nothing without a session.
void toggle_pause(App& app);

}  // namespace vrn::conductor
