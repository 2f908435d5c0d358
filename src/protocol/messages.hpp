// Outbound message texts. Temporary local version until the protocol module
// lands; same names and results.
#pragma once

#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/channel.hpp"

namespace vrn::protocol {

// The optionals start absent, but the counters have no default: set them all or create the object
// with {}, which zeroes them.
struct AecStatsMessage {
  std::optional<double> erle, erl;
  std::optional<std::uint32_t> delay_ms;
  std::optional<double> residual, residual_max;
  std::uint64_t resets, gap_fills, route_rebuilds;
};

// Lays each sample out low byte first, whatever the host's byte order: -2 is 0xFFFE and becomes FE
// FF.
inline std::string encode_frame(Channel channel, std::span<const std::int16_t> samples) {
  std::vector<unsigned char> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<unsigned char>(value & 0xff);
    bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
  }
  // Padded base64 takes 4 characters for each started group of 3 bytes: 2 samples are 4 bytes, so
  // 4 * (6 / 3) = 8 characters.
  std::string data(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    // EVP_EncodeBlock adds a NUL after its output, which falls on the string's own terminator.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(data.data()), bytes.data(),
                    static_cast<int>(bytes.size()));
  }
  return std::string(R"({"type":"audio_ch","channel":")") + std::string(wire_name(channel)) +
         R"(","data":")" + data + R"("})";
}

// An absent delay_ms is written as null, while the three counters are always numbers.
inline std::string encode_aec_stats(const AecStatsMessage& message) {
  auto real = [](std::optional<double> value) {
    // NaN and infinity have no JSON form, so they become null as well.
    if (!value || !std::isfinite(*value))
      return std::string("null");
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", *value);
    return std::string(text);
  };
  std::string delay = message.delay_ms ? std::to_string(*message.delay_ms) : "null";
  return R"({"type":"aec_stats","erle":)" + real(message.erle) + R"(,"erl":)" + real(message.erl) +
         R"(,"delay_ms":)" + delay + R"(,"residual":)" + real(message.residual) +
         R"(,"residual_max":)" + real(message.residual_max) + R"(,"resets":)" +
         std::to_string(message.resets) + R"(,"gap_fills":)" + std::to_string(message.gap_fills) +
         R"(,"route_rebuilds":)" + std::to_string(message.route_rebuilds) + "}";
}

}  // namespace vrn::protocol
