/*
 * Builds the aec_stats JSON text by appending one member after another to a fixed opening. The
 * append helpers write their own leading comma, so the opening must end without one. Keys go out
 * unescaped, and the order of the calls is the order in the message.
 */
#include "protocol/aec_stats_message.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vrn::protocol {
namespace {

void append_figure(std::string& out, std::string_view key, std::optional<double> value) {
  out += ",\"";
  out += key;
  out += "\":";
  // JSON has no NaN or infinity, so these become null like an absent value; 12.5 becomes 12.500.
  if (!value || !std::isfinite(*value)) {
    out += "null";
    return;
  }
  // Plain notation of the largest double takes 309 digits before the point.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, *value, std::chars_format::fixed, 3);
  out.append(buffer, result.ptr);
}

template <class Unsigned>
void append_count(std::string& out, std::string_view key, std::optional<Unsigned> value) {
  out += ",\"";
  out += key;
  out += "\":";
  if (!value) {
    out += "null";
    return;
  }
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, *value);
  out.append(buffer, result.ptr);
}

}  // namespace

std::string encode_aec_stats(const AecStatsMessage& stats) {
  std::string out = R"({"type":"aec_stats")";
  append_figure(out, "erle", stats.erle);
  append_figure(out, "erl", stats.erl);
  append_count(out, "delay_ms", stats.delay_ms);
  append_figure(out, "residual", stats.residual);
  append_figure(out, "residual_max", stats.residual_max);
  // Wrapped because Unsigned cannot be deduced from a plain integer.
  append_count(out, "resets", std::optional(stats.resets));
  append_count(out, "gap_fills", std::optional(stats.gap_fills));
  append_count(out, "route_rebuilds", std::optional(stats.route_rebuilds));
  out += '}';
  return out;
}

}  // namespace vrn::protocol
