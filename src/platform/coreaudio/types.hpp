// The audio hardware layer's data types, status codes and property
// addresses, shaped like the operations the capture code calls: objects are
// numbered, calls return an OSStatus, audio comes in buffer lists with time
// stamps. Written for this helper; only what it uses is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vrn::platform::coreaudio {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

// A four-character code as the number the hardware layer uses.
constexpr std::uint32_t four_cc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(four_cc("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(four_cc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError =
    static_cast<OSStatus>(four_cc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError =
    static_cast<OSStatus>(four_cc("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError =
    static_cast<OSStatus>(four_cc("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(four_cc("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(four_cc("!dev"));
inline constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(four_cc("!str"));

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = four_cc("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = four_cc("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = four_cc("outp");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = four_cc("tfmt");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice =
    four_cc("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice =
    four_cc("dIn ");

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

inline constexpr std::uint32_t kAudioFormatLinearPCM = four_cc("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;

struct AudioStreamBasicDescription {
  double mSampleRate;
  std::uint32_t mFormatID;
  std::uint32_t mFormatFlags;
  std::uint32_t mBytesPerPacket;
  std::uint32_t mFramesPerPacket;
  std::uint32_t mBytesPerFrame;
  std::uint32_t mChannelsPerFrame;
  std::uint32_t mBitsPerChannel;
  std::uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioBuffer {
  std::uint32_t mNumberChannels;
  std::uint32_t mDataByteSize;
  void* mData;
};

// A list of `mNumberBuffers` buffers stored one after the other; the storage
// behind a list is as long as its buffer count needs.
struct AudioBufferList {
  std::uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

// The buffers of a list, however many its storage holds.
inline std::span<const AudioBuffer> buffers_of(const AudioBufferList& list) {
  return {list.mBuffers, list.mNumberBuffers};
}

inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1u << 1;

// Sample time counts the device's samples per channel; host time is
// CLOCK_MONOTONIC in ns.
struct AudioTimeStamp {
  double mSampleTime;
  std::uint64_t mHostTime;
  double mRateScalar;
  std::uint64_t mWordClockTime;
  std::uint32_t mFlags;
  std::uint32_t mReserved;
};

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* input_data,
                                       const AudioTimeStamp* input_time,
                                       AudioBufferList* output_data,
                                       const AudioTimeStamp* output_time, void* client_data);

// Names one registration of an I/O procedure on a device.
struct IOProcRegistration;
using AudioDeviceIOProcID = IOProcRegistration*;

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object,
                                                     std::uint32_t address_count,
                                                     const AudioObjectPropertyAddress* addresses,
                                                     void* client_data);

}  // namespace vrn::platform::coreaudio
