// What a process tap captures: here always the mixed output of all
// processes but those listed, as one channel. Each description has its own
// UUID, by which an aggregate device names the tap it holds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/coreaudio/types.hpp"

namespace vrn::platform::coreaudio {

class TapDescription {
 public:
  // A mono tap of every process's output except `excluded_processes`.
  static TapDescription init_mono_global_tap_but_exclude_processes(
      std::vector<AudioObjectID> excluded_processes);

  bool mono() const { return mono_; }
  bool exclusive() const { return exclusive_; }
  const std::vector<AudioObjectID>& processes() const { return processes_; }
  const std::array<std::uint8_t, 16>& uuid() const { return uuid_; }
  // Upper-case, hyphenated: 8-4-4-4-12 hex digits.
  std::string uuid_string() const;

 private:
  TapDescription() = default;

  bool mono_ = true;
  bool exclusive_ = true;
  std::vector<AudioObjectID> processes_;
  std::array<std::uint8_t, 16> uuid_{};
};

}  // namespace vrn::platform::coreaudio
