// What the conductor's steps share: the shell and the registered tray.
// Built once on the main thread and kept for the life of the process.
#pragma once

#include <optional>

#include "conductor/status_display.hpp"
#include "platform/shell/shell.hpp"

namespace vrn::conductor {

struct App {
  explicit App(platform::shell::Shell& shell_in) : shell(shell_in) {}

  platform::shell::Shell& shell;
  // Set by build_tray during setup; read-only afterwards, so any thread may
  // read it.
  std::optional<Tray> tray;
};

}  // namespace vrn::conductor
