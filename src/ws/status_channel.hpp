// The session's Status watch channel: one value, initially Idle. The socket
// task publishes; any number of receivers read the current value at any time
// or wait for the next change. Every member is safe to call from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "ws/status.hpp"

namespace vrn::ws {

namespace detail {
struct StatusState;
}

// The one writing end. Move-only; releasing it closes the channel.
class StatusPublisher {
 public:
  StatusPublisher(StatusPublisher&&) noexcept = default;
  StatusPublisher& operator=(StatusPublisher&& other) noexcept;
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;
  ~StatusPublisher();

  // Replaces the value and wakes every waiting receiver. Nobody listening is
  // fine: the value is simply kept.
  void publish(Status status);

 private:
  friend std::pair<StatusPublisher, class StatusReceiver> make_status_channel();
  explicit StatusPublisher(std::shared_ptr<detail::StatusState> state) : state_(std::move(state)) {}
  void close();

  std::shared_ptr<detail::StatusState> state_;
};

// A reading end. Copies start with the same values seen as the original.
// One coroutine at a time may wait on one receiver.
class StatusReceiver {
 public:
  // The value as it is now. Does not count as having seen it.
  Status current() const;

  // Waits for a value this receiver has not seen yet and returns it (marking
  // it seen). Returns nothing once the publisher is gone and the last value
  // has been seen. Several publishes between two calls show as the latest.
  // Honours the awaiting coroutine's cancellation.
  boost::asio::awaitable<std::optional<Status>> next();

 private:
  friend std::pair<StatusPublisher, StatusReceiver> make_status_channel();
  explicit StatusReceiver(std::shared_ptr<detail::StatusState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::StatusState> state_;
  std::uint64_t seen_version_ = 0;
};

// A new channel holding Status::idle().
std::pair<StatusPublisher, StatusReceiver> make_status_channel();

}  // namespace vrn::ws
