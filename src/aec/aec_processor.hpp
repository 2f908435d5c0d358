// The session's echo canceller: a shared handle, held by the session's echo
// path (aec/echo_path.hpp). The microphone thread feeds it (both sides, in
// time order), the socket task reads statistics and may reinitialise it, as
// does the main thread after a capture rebuild; the library instance is safe
// to call concurrently and we add no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "aec/block.hpp"
#include "common/result.hpp"

namespace vrn::aec {

// How far the canceller searches for the echo of its reference: a wired
// speaker's few tens of ms plus a Bluetooth link's 150 to 300 ms, and room
// for the capture's own offsets. Measured (bench/aec_speech): the library's
// default search reached 450 ms and lost a 600 ms path (0.4 dB).
inline constexpr std::int64_t kLongestEchoPathNs = 700'000'000;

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

  // Microphone thread, always before the microphone block it precedes in
  // time (see pipeline/ordered_canceller.hpp). Feeds one block of the
  // reference.
  virtual Result<void> analyze_render(std::span<const float, kBlockSamples> block) = 0;
  // Microphone thread. Echo-cancels one block in place.
  virtual Result<void> process_capture(std::span<float, kBlockSamples> block) = 0;
  // Any thread. The canceller's current statistics.
  virtual AecStats stats() = 0;
  // Any thread. Clears the adaptive state, keeps the configuration; the
  // microphone thread's next call first feeds the canceller 300 ms of
  // silence.
  virtual Result<void> reinitialize() = 0;
};

using AecHandle = std::shared_ptr<AecProcessor>;

// A new canceller, or "AEC processor: <error name>".
Result<AecHandle> new_processor();

}  // namespace vrn::aec
