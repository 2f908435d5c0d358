// What follows the end of an attempt or of an open connection: another
// attempt after the next delay of the back-off table, or giving up. The
// caller says how it ended and for how long the connection was open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vrn::ws {

// The next attempt starts `delay` from now; `attempt` is the count to pass
// in when that one ends.
struct Retry {
  std::chrono::milliseconds delay;
  std::size_t attempt;
  bool operator==(const Retry&) const = default;
};

class ReconnectPolicy {
 public:
  // `delays`: the wait before each further attempt, in order; once they are
  // used up the next end gives up. A connection open for at least
  // `stable_connection` starts the table again.
  ReconnectPolicy(std::span<const std::chrono::milliseconds> delays,
                  std::chrono::milliseconds stable_connection);

  // `close_code`: the status code of the server's close frame, if one came
  // with a code. `attempt`: the count returned by the previous Retry (0 at
  // the start). `connected_for`: how long the connection was open, empty
  // when the attempt failed before one was open. Nothing means give up.
  std::optional<Retry> after_connection_end(
      std::optional<std::uint16_t> close_code, std::size_t attempt,
      std::optional<std::chrono::milliseconds> connected_for) const;

  // The server's answer to the upgrade refuses this pairing: give up at once.
  static bool refuses_pairing(unsigned upgrade_status);

 private:
  std::vector<std::chrono::milliseconds> delays_;
  std::chrono::milliseconds stable_connection_;
};

}  // namespace vrn::ws
