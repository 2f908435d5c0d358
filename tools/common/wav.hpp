// 16-bit PCM WAV files, mono: the receiver writes what it was sent, the
// report reads it back. Only the plain 44-byte RIFF layout is produced; reading
// accepts any chunk order but only 16-bit mono PCM.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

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

struct WavData {
  std::uint32_t sample_rate_hz = 0;
  std::vector<std::int16_t> samples;
};

Result<WavData> read_wav(const std::string& path);

}  // namespace vrn::tools
