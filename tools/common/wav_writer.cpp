/*
 * Builds a RIFF/WAVE file in two moves that repeat for each batch: sample bytes go to the end of
 * the file, then the 44-byte header is rewritten at the start from the running sample count.
 * Creation writes a header for zero samples first, so the first batch lands right behind it. The
 * object owns the open file; a move hands it over and leaves null, so one owner closes it.
 */
#include "common/wav_writer.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace vrn::tools {
namespace {

void put_u32(std::uint8_t* out, std::uint32_t value) {
  // Lowest byte first, as RIFF requires on any host: 16000 is 0x3e80 and becomes 80 3e 00 00.
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

WavWriter::WavWriter(std::FILE* file, std::uint32_t sample_rate_hz)
    : file_(file), sample_rate_hz_(sample_rate_hz) {}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      sample_rate_hz_(other.sample_rate_hz_),
      samples_written_(other.samples_written_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr)
      std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    sample_rate_hz_ = other.sample_rate_hz_;
    samples_written_ = other.samples_written_;
  }
  return *this;
}

WavWriter::~WavWriter() {
  if (file_ != nullptr)
    std::fclose(file_);
}

Result<WavWriter> WavWriter::create(const std::string& path, std::uint32_t sample_rate_hz) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return fail("cannot create " + path + ": " + std::strerror(errno));
  WavWriter writer(file, sample_rate_hz);
  // On failure the local writer's destructor closes the file.
  if (auto written = writer.write_header(); !written)
    return fail(written.error());
  return writer;
}

Result<void> WavWriter::write_header() {
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples_written_ * 2);
  std::array<std::uint8_t, 44> header{};
  std::memcpy(header.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  put_u32(&header[4], 36 + data_bytes);
  std::memcpy(&header[8], "WAVEfmt ", 8);
  put_u32(&header[16], 16);
  put_u16(&header[20], 1);  // PCM
  put_u16(&header[22], 1);  // mono
  put_u32(&header[24], sample_rate_hz_);
  put_u32(&header[28], sample_rate_hz_ * 2);
  put_u16(&header[32], 2);
  put_u16(&header[34], 16);
  std::memcpy(&header[36], "data", 4);
  put_u32(&header[40], data_bytes);
  // The seek back to the end is what makes the next append land after the existing samples.
  if (std::fseek(file_, 0, SEEK_SET) != 0 ||
      std::fwrite(header.data(), 1, header.size(), file_) != header.size() ||
      std::fseek(file_, 0, SEEK_END) != 0 || std::fflush(file_) != 0) {
    return fail("cannot write WAV header");
  }
  return {};
}

Result<void> WavWriter::append(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    put_u16(&bytes[2 * i], static_cast<std::uint16_t>(samples[i]));
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return fail("cannot write WAV samples");
  }
  // Counted only after a full write, because the header's sizes come from this number.
  samples_written_ += samples.size();
  return write_header();
}

}  // namespace vrn::tools
