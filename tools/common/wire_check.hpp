// Strict reading of the helper's outbound messages, as the service expects
// them byte for byte: fixed key order, no spaces, padded standard base64 of
// exactly one frame, numbers with exactly three decimals or `null`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"

namespace vrn::tools {

// Samples per `audio_ch` message: the helper's frame size.
inline constexpr std::size_t kFrameSamples = 4096;

struct AudioMessage {
  Channel channel;
  std::vector<std::int16_t> samples;
};

// Optional fields are absent where the message says `null`. Real values are
// kept as the text that was sent, so nothing is lost in a round trip.
struct StatsMessage {
  std::optional<std::string> erle;
  std::optional<std::string> erl;
  std::optional<std::uint64_t> delay_ms;
  std::optional<std::string> residual;
  std::optional<std::string> residual_max;
  std::uint64_t resets = 0;
  std::uint64_t gap_fills = 0;
  std::uint64_t route_rebuilds = 0;
};

using WireMessage = std::variant<AudioMessage, StatsMessage>;

// One text message; the error says what was wrong where.
Result<WireMessage> check_message(std::string_view text);

// Padded standard base64 (RFC 4648) with canonical final bits; no line breaks.
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace vrn::tools
