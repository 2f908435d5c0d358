// System-audio capture (channel `Them`): a mono process tap of every
// process's output, held by a private aggregate device whose I/O procedure
// feeds the tap's channel pipeline.
//
// `start_tap` and the handle's destruction run on the main thread; `io_proc`
// runs on the device's real-time I/O thread and never locks, allocates or
// waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "aec/echo_path.hpp"
#include "capture/gap/gap_rule.hpp"
#include "capture/source/capture_step.hpp"
#include "common/result.hpp"
#include "platform/coreaudio/types.hpp"
#include "queue/audio_queue.hpp"

namespace vrn::capture::tap {

namespace coreaudio = platform::coreaudio;

// Name of the private aggregate device that holds the tap.
inline constexpr const char* kAggregateDeviceName = "VRN Helper Tap";

// Everything `io_proc` needs. Belongs to `io_proc` alone while the device
// runs; its address stays fixed for the life of the handle.
struct TapCtx {
  gap::TapGapState gap;  // `expected`: where the next timed block should start
  source::SourceOutput output;
  std::uint32_t rate;  // nominal, Hz
};

// One running tap capture. Dropping it stops the device and destroys every
// object `start_tap` made, in the reverse order of their making.
class TapHandle {
 public:
  TapHandle(TapHandle&& other) noexcept;
  TapHandle& operator=(TapHandle&& other) noexcept;
  ~TapHandle();

  // For inspection while the device is stopped (tests).
  const TapCtx& ctx() const;

 private:
  // What one tap holds; defined with `start_tap`.
  struct Objects;

  friend Result<TapHandle> start_tap(queue::AudioSender, std::shared_ptr<std::atomic<bool>>,
                                     aec::EchoPathHandle);
  explicit TapHandle(std::unique_ptr<Objects> objects);

  std::unique_ptr<Objects> objects_;
};

// The UID of the tap's aggregate device: the bundle identifier + ".agg".
std::string aggregate_device_uid();

// Creates the tap, its aggregate device and I/O procedure and starts the
// device; on failure nothing of it is left and the three arguments are
// released.
Result<TapHandle> start_tap(queue::AudioSender audio_tx, std::shared_ptr<std::atomic<bool>> paused,
                            aec::EchoPathHandle echo);

// The aggregate device's I/O procedure; `client_data` is the TapCtx.
// Always returns 0 and writes no output.
coreaudio::OSStatus io_proc(coreaudio::AudioObjectID device, const coreaudio::AudioTimeStamp* now,
                            const coreaudio::AudioBufferList* input_data,
                            const coreaudio::AudioTimeStamp* input_time,
                            coreaudio::AudioBufferList* output_data,
                            const coreaudio::AudioTimeStamp* output_time, void* client_data);

}  // namespace vrn::capture::tap
