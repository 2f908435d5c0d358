// Property-list values (text, boolean, array, dictionary) as the hardware
// layer takes them when it creates an aggregate device. A dictionary keeps
// its entries in the order they were added.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vrn::platform::coreaudio {

struct PropertyListValue;
struct PropertyListEntry;
using PropertyListArray = std::vector<PropertyListValue>;
using PropertyListDictionary = std::vector<PropertyListEntry>;

struct PropertyListValue {
  std::variant<std::string, bool, PropertyListArray, PropertyListDictionary> value;
};

struct PropertyListEntry {
  std::string key;
  PropertyListValue value;
};

// The value stored under `key`, or nullptr.
inline const PropertyListValue* find_entry(const PropertyListDictionary& dictionary,
                                           std::string_view key) {
  for (const auto& entry : dictionary) {
    if (entry.key == key)
      return &entry.value;
  }
  return nullptr;
}

// Keys of an aggregate device description.
inline constexpr std::string_view kAudioAggregateDeviceUIDKey = "uid";
inline constexpr std::string_view kAudioAggregateDeviceNameKey = "name";
inline constexpr std::string_view kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr std::string_view kAudioAggregateDeviceTapListKey = "taps";
inline constexpr std::string_view kAudioSubTapUIDKey = "uid";

}  // namespace vrn::platform::coreaudio
