// The session's echo canceller: a shared handle used from four threads (the
// tap's I/O thread, the microphone callback, the socket task and the main
// thread) with no lock of ours; the library instance is safe to call
// concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace vrn::capture::aec {

// Samples per canceller block: 10 ms at 16 kHz mono.
inline constexpr std::size_t kBlockSamples = 160;

struct AecStats {
  std::optional<double> erle;  // echo return loss enhancement, dB
  std::optional<double> erl;   // echo return loss, dB
  std::optional<std::uint32_t> delay_ms;
  std::optional<double> residual;      // residual echo likelihood, 0..1
  std::optional<double> residual_max;  // its recent maximum
};

// The operations the rest of the helper uses. Virtual so that the socket
// session's watchdog can be tested with chosen statistics.
class AecProcessor {
 public:
  virtual ~AecProcessor() = default;

  // Tap I/O thread. Feeds one block of the reference (system audio).
  virtual Result<void> analyze_render(std::span<const float, kBlockSamples> block) = 0;
  // Microphone thread. Echo-cancels one block in place.
  virtual Result<void> process_capture(std::span<float, kBlockSamples> block) = 0;
  // Any thread. The canceller's current statistics.
  virtual AecStats stats() = 0;
  // Any thread. Clears the adaptive state, keeps the configuration.
  virtual void reinitialize() = 0;
};

using AecHandle = std::shared_ptr<AecProcessor>;

// A new canceller, or "AEC processor: <error name>".
Result<AecHandle> new_processor();

}  // namespace vrn::capture::aec
