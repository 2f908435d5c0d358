// The `audio_ch` message that carries one block of 16 kHz mono samples.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/channel.hpp"

namespace vrn::protocol {

// {"type":"audio_ch","channel":"<You|Them>","data":"<base64>"}: the samples as
// little-endian 16-bit bytes in standard, padded base64. One allocation: the
// returned string, sized exactly and written in place.
std::string encode_frame(Channel channel, std::span<const std::int16_t> samples);

}  // namespace vrn::protocol
