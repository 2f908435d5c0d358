// The session conductor: turns pairing links into the one running meeting
// session and tears it down again. Everything here runs on the main thread
// except the status watcher, which runs on the async runtime and reaches
// back only by posting to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aec/echo_path.hpp"
#include "capture/mic/mic.hpp"
#include "capture/tap/tap.hpp"
#include "protocol/pair_link.hpp"
#include "queue/audio_queue.hpp"
#include "runtime/task_handle.hpp"
#include "ws/status_channel.hpp"

namespace vrn::conductor {

struct App;

// Everything that belongs to the running session. The fields are declared
// in the reverse of their release order, so that destruction stops the
// microphone first, then destroys the tap, lets the task handles go, and
// releases the flag, the status receiver, the id, the queue sender and the
// echo path last.
struct ActiveSession {
  std::uint64_t generation = 0;
  std::uint8_t rebuild_failures = 0;  // consecutive failed capture rebuilds
  aec::EchoPathHandle echo{};         // null when the canceller could not be made
  queue::AudioSender audio_tx;        // kept to rebuild capture after a route change
  std::string session_id;
  ws::StatusReceiver status_rx;
  std::shared_ptr<std::atomic<bool>> paused{};
  runtime::TaskHandle watcher_task{};
  runtime::TaskHandle socket_task{};
  std::optional<capture::tap::TapHandle> tap{};
  std::shared_ptr<capture::mic::MicStream> mic{};
};

// The one active session. Main thread only.
inline std::optional<ActiveSession> ACTIVE;

// Numbers sessions 1, 2, 3, … in start order; a start that fails before its
// tasks are spawned takes no number.
inline std::atomic<std::uint64_t> NEXT_GENERATION{1};

// Uses the first link that parses as a pairing link; each one that does not
// is logged and shown as "Bad pairing link". Starts a session for it unless
// the same session is already connecting or streaming. While another
// session is connecting or streaming, the user is asked first (switch_consent)
// and only a yes replaces it, keeping its pause; links that arrive while the
// question is open are judged in order after it closes.
void pair_from_urls(App& app, const std::vector<std::string>& urls);

// Replaces any active session with a new one for `params`, paused when
// `start_paused` (the Pause item then reads "Resume").
void start_session(App& app, const protocol::PairParams& params, bool start_paused = false);

// Takes the active session out of ACTIVE and tears it down; restarts the
// idle clock. Nothing happens when no session is active.
void stop_session(const App& app);

// Posted by a session's watcher when its status channel closes: stops that
// session if it is still the active one.
void stop_generation(const App& app, std::uint64_t generation);

bool is_live_session(std::string_view session_id);
bool any_session_live();

// Shows `status` in the tray with the active session's pause state. Never
// writes into a session's status channel.
void set_status(const App& app, const ws::Status& status);

// Mirrors the session's status into the tray until its channel closes, then
// posts stop_generation(generation). A cancelled watcher posts nothing.
runtime::TaskHandle spawn_status_watcher(App& app, ws::StatusReceiver status_rx,
                                         std::shared_ptr<std::atomic<bool>> paused,
                                         std::uint64_t generation);

}  // namespace vrn::conductor
