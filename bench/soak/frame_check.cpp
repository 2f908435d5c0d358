/*
 * Reduces each sent frame to a 64-bit checksum, then searches a recording for those checksums in
 * sending order. Only checksums are kept, so a comparison yields counts and not the differing
 * samples. When it succeeds, matched plus missing equals the frames sent, and matched plus
 * unexpected equals the frames received.
 */
#include "soak/frame_check.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include "queue/audio_queue.hpp"

namespace vrn::bench::soak {
namespace {

constexpr std::size_t kWavHeaderBytes = 44;

}  // namespace

// FNV-1a over the samples' bytes.
std::uint64_t frame_checksum(std::span<const std::int16_t> samples) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::int16_t sample : samples) {
    // Unsigned first, so that the shift brings no sign bits: -2 becomes 0xfffe and is hashed as
    // 0xfe, then 0xff.
    const auto bits = static_cast<std::uint16_t>(sample);
    for (std::uint16_t byte :
         {static_cast<std::uint16_t>(bits & 0xff), static_cast<std::uint16_t>(bits >> 8)}) {
      hash ^= byte;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

std::size_t SentFrames::repeated_checksums() const {
  // Sorting a copy puts equal checksums side by side and leaves the sending order intact. Each
  // member of a group counts: 5, 7, 5 gives 2.
  std::vector<std::uint64_t> sorted = checksums_;
  std::sort(sorted.begin(), sorted.end());
  std::size_t repeated = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const bool same_as_previous = i > 0 && sorted[i] == sorted[i - 1];
    const bool same_as_next = i + 1 < sorted.size() && sorted[i] == sorted[i + 1];
    repeated += same_as_previous || same_as_next;
  }
  return repeated;
}

Result<SentFrames::Comparison> SentFrames::compare_with_recording(
    const std::string& wav_path) const {
  std::ifstream wav(wav_path, std::ios::binary);
  std::array<char, kWavHeaderBytes> header{};
  if (!wav.read(header.data(), header.size()))
    return fail(wav_path + ": no WAV header");
  // The receiver writes 16-bit little-endian samples, as this machine stores them.
  std::array<std::int16_t, queue::kFrameSamples> frame{};
  const auto frame_bytes = static_cast<std::streamsize>(sizeof frame);
  Comparison result;
  std::size_t next = 0;  // the first sent frame the next received one may be
  while (wav.read(reinterpret_cast<char*>(frame.data()), frame_bytes)) {
    ++result.received;
    const std::uint64_t checksum = frame_checksum(frame);
    // Sent A B C D and received A C B give matched 2, missing 2 (B and D) and unexpected 1 (the
    // late B).
    const auto found = std::find(checksums_.begin() + static_cast<std::ptrdiff_t>(next),
                                 checksums_.end(), checksum);
    // next stays put, so an altered frame uses up no sent frame; its original is counted as
    // missing later.
    if (found == checksums_.end()) {
      ++result.unexpected;
      continue;
    }
    const auto at = static_cast<std::size_t>(found - checksums_.begin());
    result.missing += at - next;
    ++result.matched;
    next = at + 1;
  }
  // A clean end reads zero bytes; leftover bytes are a partial frame.
  if (wav.gcount() != 0)
    return fail(wav_path + ": ends inside a frame");
  result.missing += checksums_.size() - next;
  return result;
}

}  // namespace vrn::bench::soak
