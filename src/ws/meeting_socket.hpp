// One WebSocket connection to the service, plain or over TLS, as the session
// task uses it: connect with a deadline, send text with a deadline, notice
// the end of the connection, close without a code, drop.
//
// Every member must be called on the executor (strand) of the coroutine that
// connected: the socket, its reader and its timers all run there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "ws/socket_url.hpp"

namespace vrn::ws {

struct ConnectSettings {
  std::chrono::milliseconds handshake_limit;  // TCP, TLS and upgrade together
  std::chrono::milliseconds send_limit;       // one send
  std::chrono::milliseconds idle_limit;       // nothing received; closing handshake
  std::string_view trusted_roots_pem;         // verifies wss servers
};

// Why a connection could not be opened. `upgrade_status` is set when the
// server answered the upgrade request with an HTTP status other than 101.
struct ConnectFailure {
  std::optional<unsigned> upgrade_status;
  std::string text;  // never contains the URL
};

// How an open connection ended.
struct ConnectionEnd {
  bool close_frame = false;                 // the server sent a close frame
  std::optional<std::uint16_t> close_code;  // its status code, when it carried one
};

namespace detail {
class Connection;
}

// Owns the connection: dropping it closes the socket without a close frame.
class MeetingSocket {
 public:
  MeetingSocket(MeetingSocket&&) noexcept;
  MeetingSocket& operator=(MeetingSocket&&) noexcept;
  MeetingSocket(const MeetingSocket&) = delete;
  MeetingSocket& operator=(const MeetingSocket&) = delete;
  ~MeetingSocket();

  // Opens a connection to `url` on the calling coroutine's executor.
  static boost::asio::awaitable<std::variant<MeetingSocket, ConnectFailure>> connect(
      const SocketUrl& url, const ConnectSettings& settings);

  // Sends one text message; completes once it has been written. Fails when
  // the connection broke or the send did not finish within the send limit.
  boost::asio::awaitable<Result<void>> send_text(std::string_view text);

  // Sends a close frame without code or reason and waits, within the idle
  // limit, for the server's answer. The outcome does not matter to callers.
  boost::asio::awaitable<void> close_without_code();

  // Set once the connection has ended (close frame, read error, end of
  // stream, idle timeout); the same value after that.
  std::optional<ConnectionEnd> ended() const;

  // Completes when `ended()` is set, or when the awaiting operation is
  // cancelled. One waiter at a time.
  boost::asio::awaitable<void> wait_ended();

  // Takes over a connection that has just been opened.
  static MeetingSocket adopt(std::shared_ptr<detail::Connection> connection);

 private:
  explicit MeetingSocket(std::shared_ptr<detail::Connection> connection);

  std::shared_ptr<detail::Connection> connection_;
};

}  // namespace vrn::ws
