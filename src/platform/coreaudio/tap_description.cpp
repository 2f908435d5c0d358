/*
 * Builds the description of a mono tap with a fresh random UUID and writes that UUID out as text.
 * The bytes are fixed when the factory runs, so copies of a description share one UUID.
 */
#include "platform/coreaudio/tap_description.hpp"

#include <sys/random.h>

#include <random>
#include <utility>

namespace vrn::platform::coreaudio {
namespace {

// A random (version 4) UUID.
std::array<std::uint8_t, 16> random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  // A short or failed read discards what arrived and fills all 16 bytes from std::random_device
  // instead.
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::random_device device;
    for (auto& byte : bytes)
      byte = static_cast<std::uint8_t>(device());
  }
  // The high four bits become the version, 4: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

}  // namespace

TapDescription TapDescription::init_mono_global_tap_but_exclude_processes(
    std::vector<AudioObjectID> excluded_processes) {
  TapDescription description;
  description.mono_ = true;
  description.exclusive_ = true;
  // An empty list leaves no process out.
  description.processes_ = std::move(excluded_processes);
  description.uuid_ = random_uuid();
  return description;
}

std::string TapDescription::uuid_string() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid_.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which makes 32 digits and 4 hyphens, the 36
    // characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text.push_back('-');
    text.push_back(kHex[uuid_[i] >> 4]);
    text.push_back(kHex[uuid_[i] & 0xf]);
  }
  return text;
}

}  // namespace vrn::platform::coreaudio
