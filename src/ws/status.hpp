// The state of a meeting session as the tray shows it.
#pragma once

#include <string>

namespace vrn::ws {

struct Status {
  enum class Kind { Idle, Connecting, Streaming, Error };

  Kind kind = Kind::Idle;
  std::string error_text;  // only for Kind::Error

  static Status idle() { return {}; }
  static Status connecting() { return {Kind::Connecting, {}}; }
  static Status streaming() { return {Kind::Streaming, {}}; }
  static Status error(std::string text) { return {Kind::Error, std::move(text)}; }

  bool is_live() const { return kind == Kind::Connecting || kind == Kind::Streaming; }
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace vrn::ws
