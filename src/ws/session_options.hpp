// How a meeting session connects and how long it waits at each step; apart
// from the session itself (ws/session.hpp) so that code which only carries
// the settings needs no Asio.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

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

}  // namespace vrn::ws
