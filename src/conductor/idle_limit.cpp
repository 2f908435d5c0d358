/*
 * Reads the idle limit from the environment, falling back to the default on malformed text instead
 * of reporting it.
 */
#include "conductor/idle_limit.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace vrn::conductor {

std::uint64_t idle_quit_secs() {
  const char* raw = std::getenv("VRN_IDLE_QUIT_SECS");
  if (raw == nullptr)
    return kDefaultIdleQuitSecs;
  std::string_view digits(raw);
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Only one plus was removed, so "++5" fails here, as do "-5", "5s" and a lone "+".
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    return kDefaultIdleQuitSecs;
  }
  std::uint64_t secs = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  // With digits alone left, this catches overflow.
  if (error != std::errc() || end != digits.data() + digits.size())
    return kDefaultIdleQuitSecs;
  return secs;
}

}  // namespace vrn::conductor
