/*
 * Decides, from how a connection ended and how many delays are used up, whether to try again and
 * when. It keeps no count itself: the caller passes back the one in the last Retry.
 */
#include "ws/reconnect_policy.hpp"

namespace vrn::ws {

namespace {

// The server ended the meeting, whatever came before.
bool is_final_close_code(std::uint16_t code) {
  return code == 4000 || code == 4002 || code == 4004;
}

// Ends the meeting unless it interrupts a recovery from a failure.
constexpr std::uint16_t kCloseUnlessRecovering = 4001;

}  // namespace

ReconnectPolicy::ReconnectPolicy(std::span<const std::chrono::milliseconds> delays,
                                 std::chrono::milliseconds stable_connection)
    : delays_(delays.begin(), delays.end()), stable_connection_(stable_connection) {}

std::optional<Retry> ReconnectPolicy::after_connection_end(
    std::optional<std::uint16_t> close_code, std::size_t attempt,
    std::optional<std::chrono::milliseconds> connected_for) const {
  // Must precede the close code check: a long connection resets the count, so 4001 then ends the
  // meeting.
  if (connected_for && *connected_for >= stable_connection_)
    attempt = 0;
  if (close_code &&
      (is_final_close_code(*close_code) || (*close_code == kCloseUnlessRecovering && attempt == 0)))
    return std::nullopt;
  if (attempt >= delays_.size())
    return std::nullopt;
  // With five delays, attempt 4 gets the last one and returns 5, which gives up next time.
  return Retry{delays_[attempt], attempt + 1};
}

bool ReconnectPolicy::refuses_pairing(unsigned upgrade_status) {
  return upgrade_status == 401 || upgrade_status == 426 || upgrade_status == 451;
}

}  // namespace vrn::ws
