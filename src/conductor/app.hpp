// What the conductor's steps share: the shell, the async runtime, the socket
// settings and the registered tray. Built once on the main thread and kept
// for the life of the process.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "conductor/tray.hpp"
#include "platform/shell/shell.hpp"
#include "protocol/pair_link.hpp"
#include "ws/session_options.hpp"

// Only a reference is held: runtime.hpp (and Asio with it) stays out of the
// steps that do not spawn tasks.
namespace vrn::runtime {
class Runtime;
}

namespace vrn::conductor {

struct App {
  App(platform::shell::Shell& shell_in, runtime::Runtime& runtime_in)
      : shell(shell_in), runtime(runtime_in) {}

  platform::shell::Shell& shell;
  runtime::Runtime& runtime;
  // How sessions reach the service; the defaults in the helper, a test CA
  // and short timings in tests.
  ws::SessionOptions session_options;
  // The meeting socket URL for a link; tests point it at a loopback server.
  std::function<std::string(const protocol::PairParams&)> socket_url = &protocol::ws_url;
  // Set by build_tray during setup; read-only afterwards, so any thread may
  // read it.
  std::optional<Tray> tray;
  // The wall clock the idle clock reads; tests put their own in its place.
  std::chrono::system_clock::time_point (*wall_clock)() = &std::chrono::system_clock::now;

  // Main-thread state of the dialogs. Their modal loops keep the event loop
  // running, so more links and openings can arrive while one is open.
  // While the switch question is open, links wait here and are judged in
  // order once it closes.
  bool switch_question_open = false;
  std::deque<std::vector<std::string>> links_held;
  // An opening while the reopen dialog shows is answered by that dialog.
  bool reopen_dialog_open = false;
};

}  // namespace vrn::conductor
