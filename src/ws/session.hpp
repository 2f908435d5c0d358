// The meeting socket task: connects to the service, streams the audio queue,
// sends echo-canceller statistics, runs the canceller watchdog, reconnects
// with back-off and publishes the session's Status.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "aec/aec_processor.hpp"
#include "queue/audio_queue.hpp"
#include "ws/status_channel.hpp"

namespace vrn::ws {

inline constexpr std::array<std::uint32_t, 5> RECONNECT_DELAYS_MS{500, 1500, 3000, 6000, 10000};

// Every duration the task uses. Production uses the defaults; tests shrink
// them to run the same steps quickly.
struct SessionTiming {
  std::array<std::chrono::milliseconds, RECONNECT_DELAYS_MS.size()> reconnect_delays{
      std::chrono::milliseconds(RECONNECT_DELAYS_MS[0]),
      std::chrono::milliseconds(RECONNECT_DELAYS_MS[1]),
      std::chrono::milliseconds(RECONNECT_DELAYS_MS[2]),
      std::chrono::milliseconds(RECONNECT_DELAYS_MS[3]),
      std::chrono::milliseconds(RECONNECT_DELAYS_MS[4])};
  // A connection that streamed this long resets the back-off.
  std::chrono::milliseconds stable_connection{3000};
  std::chrono::milliseconds stats_period{10000};
  std::chrono::milliseconds watchdog_cooldown{60000};
  // TCP connect, TLS and the upgrade together; an expiry is a failed attempt.
  std::chrono::milliseconds handshake_limit{30000};
  // A send that has not completed by then drops the connection.
  std::chrono::milliseconds send_limit{15000};
  // Nothing received for this long (a ping goes out halfway) drops the
  // connection; also bounds the closing handshake.
  std::chrono::milliseconds idle_limit{20000};
};

struct SessionOptions {
  SessionTiming timing;
  // PEM root certificates that verify the service; empty means the
  // compiled-in public web roots.
  std::string trusted_roots_pem;
};

// Runs one meeting session until it gives up, the audio queue closes, or the
// awaiting task is cancelled. Must run on a strand (runtime::Runtime::spawn
// gives every task one): the socket's reader and timers share it. Releases `audio_rx` (closing the
// queue for the producers), `status_tx` (closing the channel) and `aec` when it ends.
boost::asio::awaitable<void> run_session(std::string url, std::string session,
                                         queue::AudioReceiver audio_rx, StatusPublisher status_tx,
                                         aec::AecHandle aec);

boost::asio::awaitable<void> run_session(std::string url, std::string session,
                                         queue::AudioReceiver audio_rx, StatusPublisher status_tx,
                                         aec::AecHandle aec, SessionOptions options);

}  // namespace vrn::ws
