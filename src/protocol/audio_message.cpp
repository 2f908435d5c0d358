#include "protocol/audio_message.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace vrn::protocol {
namespace {

constexpr std::string_view kBeforeChannel = R"({"type":"audio_ch","channel":")";
constexpr std::string_view kBeforeData = R"(","data":")";
constexpr std::string_view kEnd = R"("})";

// Samples laid out per pass; a multiple of 3 bytes, so that only the last
// pass can end in base64 padding.
constexpr std::size_t kChunkSamples = 1536;
static_assert((kChunkSamples * 2) % 3 == 0);

constexpr std::size_t base64_size(std::size_t bytes) {
  return 4 * ((bytes + 2) / 3);
}

char* append(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

std::string encode_frame(Channel channel, std::span<const std::int16_t> samples) {
  const std::string_view name = wire_name(channel);
  const std::size_t data_size = base64_size(samples.size() * 2);
  std::string message;
  message.resize(kBeforeChannel.size() + name.size() + kBeforeData.size() + data_size +
                 kEnd.size());

  char* out = append(message.data(), kBeforeChannel);
  out = append(out, name);
  out = append(out, kBeforeData);
  std::array<unsigned char, kChunkSamples * 2> bytes;
  for (std::size_t first = 0; first < samples.size(); first += kChunkSamples) {
    const std::span<const std::int16_t> chunk =
        samples.subspan(first).first(std::min(kChunkSamples, samples.size() - first));
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const auto sample = static_cast<std::uint16_t>(chunk[i]);
      bytes[2 * i] = static_cast<unsigned char>(sample & 0xFF);
      bytes[2 * i + 1] = static_cast<unsigned char>(sample >> 8);
    }
    // Writes a NUL after its output; it lands on the next pass's first byte
    // or on the closing quote, both written afterwards.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes.data(),
                                        static_cast<int>(chunk.size() * 2));
    out += written;
  }
  append(out, kEnd);
  return message;
}

}  // namespace vrn::protocol
