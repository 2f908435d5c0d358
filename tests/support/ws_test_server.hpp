// An in-process, scriptable WebSocket server on loopback, plain or TLS, for
// tests of anything that talks to the service. Each accepted connection
// follows the next script (the last one repeats); everything the server
// sees is recorded with its arrival time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "support/test_certificates.hpp"

namespace vrn::test {

using Clock = std::chrono::steady_clock;

namespace server_step {
struct Wait {
  std::chrono::milliseconds duration;
};
// Waits until this connection has received `count` messages in all.
struct AwaitMessages {
  std::size_t count;
};
struct SendText {
  std::string text;
};
struct SendBinary {
  std::string bytes;
};
struct SendPing {};
// Raw bytes written past the WebSocket framing.
struct SendGarbage {
  std::string bytes;
};
// A close frame, with a status code or without one.
struct Close {
  std::optional<std::uint16_t> code;
};
// Closes the TCP connection without a close frame.
struct Drop {};
}  // namespace server_step

using ServerStep =
    std::variant<server_step::Wait, server_step::AwaitMessages, server_step::SendText,
                 server_step::SendBinary, server_step::SendPing, server_step::SendGarbage,
                 server_step::Close, server_step::Drop>;

struct ConnectionScript {
  enum class Stall {
    None,
    AfterAccept,          // TCP accepted, nothing read or written
    InsideTls,            // the client hello is read, never answered
    BeforeUpgradeAnswer,  // the upgrade request is read, never answered
  };
  Stall stall = Stall::None;
  unsigned upgrade_status = 101;               // anything else is answered and closed
  std::chrono::milliseconds upgrade_delay{0};  // before answering the upgrade
  bool read_messages = true;                   // false: never read after the upgrade
  std::vector<ServerStep> steps;               // after the upgrade; then the server reads on
};

struct ReceivedMessage {
  Clock::time_point at;
  bool text = true;
  std::string payload;
};

struct ConnectionRecord {
  Clock::time_point accepted_at;
  std::optional<Clock::time_point> upgraded_at;
  std::string request_target;
  std::vector<std::pair<std::string, std::string>> request_headers;  // in order
  std::vector<ReceivedMessage> messages;
  bool close_received = false;  // a close frame came from the client
  std::optional<std::uint16_t> close_code;
  std::optional<Clock::time_point> ended_at;
  // When the server's Close or Drop step began: the client cannot have seen
  // the end before, so waits measured from here are lower bounds.
  std::optional<Clock::time_point> ending_started_at;
};

class WsTestServer {
 public:
  struct Options {
    std::vector<ConnectionScript> scripts{ConnectionScript{}};
    // TLS with these certificates when set.
    std::optional<TestCertificates> tls;
    std::string listen_address = "127.0.0.1";
  };

  explicit WsTestServer(Options options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const { return port_; }

  // ws://127.0.0.1:<port><target>, or wss://<tls_host>:<port><target>.
  std::string url(const std::string& target = "/ws/meeting/s1?role=audio&token=t",
                  const std::string& tls_host = "localhost") const;

  std::vector<ConnectionRecord> connections() const;

  // Messages received over all connections; cheap, unlike connections().
  std::size_t message_count() const;

  // Waits until `condition` holds for the records, at most `limit`.
  bool wait_until(const std::function<bool(const std::vector<ConnectionRecord>&)>& condition,
                  std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vrn::test
