// How a session status is shown: the first menu item carries the status
// label, the tooltip carries the label or, while paused, the paused text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"
#include "ws/status.hpp"

namespace vrn::conductor {

struct App;

// The name the user sees in the tooltip and the dialogs.
inline constexpr std::string_view kProductTitle = "Corvane Helper";
inline constexpr std::string_view kPausedTooltip = "Paused \u2014 the meeting clock keeps running.";

// "Idle", "Connecting…", "Streaming ●" or "Error: {text}".
std::string status_label(const ws::Status& status);

// What a desktop notification says of `status` where no tray shows it: the
// label of a streaming or failed meeting; nothing for the steps between.
std::optional<std::string> notice_text(const ws::Status& status);

// The notification's text when a meeting ended by itself.
inline constexpr std::string_view kMeetingEndedNotice = "Meeting ended";

// "Corvane Helper — {label}", or the paused text while paused.
std::string tooltip_text(const ws::Status& status, bool paused);

// Any thread. Shows `status` in the tray (and in a notification where there
// is no tray); the shell applies the change on the main thread, the last
// request winning. Failures leave the old texts.
void apply_status(const App& app, const ws::Status& status, bool paused);

}  // namespace vrn::conductor
