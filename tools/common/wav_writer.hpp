// A 16-bit mono PCM WAV file written as samples arrive (the receiver's
// recordings); read it back with read_wav from wav.hpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "common/result.hpp"

namespace vrn::tools {

// Appends samples to a WAV file and keeps its header's sizes current, so the
// file is valid after every `append` even if the writer dies later.
class WavWriter {
 public:
  static Result<WavWriter> create(const std::string& path, std::uint32_t sample_rate_hz);
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  Result<void> append(std::span<const std::int16_t> samples);
  std::uint64_t samples_written() const { return samples_written_; }

 private:
  WavWriter(std::FILE* file, std::uint32_t sample_rate_hz);
  Result<void> write_header();

  std::FILE* file_ = nullptr;
  std::uint32_t sample_rate_hz_ = 0;
  std::uint64_t samples_written_ = 0;
};

}  // namespace vrn::tools
