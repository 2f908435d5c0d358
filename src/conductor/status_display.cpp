#include "conductor/status_display.hpp"

#include "conductor/app.hpp"

namespace vrn::conductor {

std::string status_label(const ws::Status& status) {
  switch (status.kind) {
    case ws::Status::Kind::Idle:
      return "Idle";
    case ws::Status::Kind::Connecting:
      return "Connecting\u2026";
    case ws::Status::Kind::Streaming:
      return "Streaming \u25cf";
    case ws::Status::Kind::Error:
      return "Error: " + status.error_text;
  }
  // Reached only by a kind outside the listed ones.
  return "Idle";
}

std::optional<std::string> notice_text(const ws::Status& status) {
  switch (status.kind) {
    case ws::Status::Kind::Streaming:
    case ws::Status::Kind::Error:
      return status_label(status);
    case ws::Status::Kind::Idle:
    case ws::Status::Kind::Connecting:
      break;
  }
  return std::nullopt;
}

std::string tooltip_text(const ws::Status& status, bool paused) {
  // Pause hides the status in the tooltip, even an error; the status item set by apply_status
  // still shows it.
  if (paused)
    return std::string(kPausedTooltip);
  return std::string(kProductTitle) + " \u2014 " + status_label(status);
}

void apply_status(const App& app, const ws::Status& status, bool paused) {
  if (!app.tray)
    return;  // registered during setup, before any status is shown
  app.tray->status_item.set_text(status_label(status));
  app.tray->tray.set_tooltip(tooltip_text(status, paused));
  if (auto notice = notice_text(status))
    (void)app.shell.show_notice(std::move(*notice));
}

}  // namespace vrn::conductor
