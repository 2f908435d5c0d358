// Proof that every frame handed to the audio queue reached the receiver at
// most once, in order, unaltered: a checksum of each frame as it was offered,
// compared with the frames of the receiver's recording of that channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vrn::bench::soak {

std::uint64_t frame_checksum(std::span<const std::int16_t> samples);

// One channel's offered frames, oldest first.
class SentFrames {
 public:
  // Room for `expected` frames is reserved now, so that recording them does
  // not grow the process while its memory is watched.
  explicit SentFrames(std::size_t expected) { checksums_.reserve(expected); }

  void add(std::span<const std::int16_t> frame) { checksums_.push_back(frame_checksum(frame)); }
  std::size_t size() const { return checksums_.size(); }

  // Sent frames whose checksum another sent frame shares: those could not
  // be told apart in the recording.
  std::size_t repeated_checksums() const;

  struct Comparison {
    std::size_t received = 0;    // whole frames in the recording
    std::size_t matched = 0;     // received frames found among the sent ones, in order
    std::size_t missing = 0;     // sent frames the recording skipped
    std::size_t unexpected = 0;  // received frames matching no later sent frame
  };
  // Walks the recording and the sent frames together: each received frame
  // must be a later sent frame than the one before it. A frame received twice,
  // out of order or altered counts as unexpected.
  Result<Comparison> compare_with_recording(const std::string& wav_path) const;

 private:
  std::vector<std::uint64_t> checksums_;
};

}  // namespace vrn::bench::soak
