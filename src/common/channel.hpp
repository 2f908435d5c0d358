// Which capture source a block of samples belongs to.
#pragma once

#include <string_view>

namespace vrn {

enum class Channel { You, Them };

// The name the service knows the channel by.
constexpr std::string_view wire_name(Channel channel) {
  return channel == Channel::You ? "You" : "Them";
}

}  // namespace vrn
