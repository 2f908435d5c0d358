/*
 * Writes and reads 16-bit mono PCM WAV files, converting each number byte by byte. The writer owns
 * its file handle and puts a header in place on creation; each append adds samples and then
 * rewrites that header with the new sizes, so no closing step is needed to complete the file.
 * read_wav loads the whole file and walks its chunks up to the audio data, which must come after
 * the format.
 */
#include "common/wav.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vrn::tools {
namespace {

// Shifting fixes the order as lowest byte first whatever the host uses: 0x01020304 is stored as 04
// 03 02 01.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}
// Each byte is widened to unsigned before its shift, so a high top byte cannot reach the sign bit
// of an int.
std::uint32_t get_u32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}
std::uint16_t get_u16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | in[1] << 8);
}

}  // namespace

// Takes over the handle, which the destructor closes. No header exists until create calls
// write_header.
WavWriter::WavWriter(std::FILE* file, std::uint32_t sample_rate_hz)
    : file_(file), sample_rate_hz_(sample_rate_hz) {}

// Clearing the source handle keeps its destructor from closing the file that now belongs here. The
// sample count has to move too, because the header sizes are computed from it.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      sample_rate_hz_(other.sample_rate_hz_),
      samples_written_(other.samples_written_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  // Without this test a self-move would close the file and then keep the dead handle.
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
  // On failure the local writer closes the file as it goes out of scope.
  if (auto written = writer.write_header(); !written)
    return fail(written.error());
  return writer;
}

Result<void> WavWriter::write_header() {
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples_written_ * 2);
  std::array<std::uint8_t, 44> header{};
  std::memcpy(header.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, hence 36 of the 44 header bytes: 16000 samples
  // give 32000 data bytes and 32036 here.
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
  // The seek back to the end matters: without it the next append would start at byte 44 and
  // overwrite the earlier samples.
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
  // Counted only after a full write, so the header does not claim samples whose write was reported
  // as failed.
  samples_written_ += samples.size();
  return write_header();
}

Result<WavData> read_wav(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return fail("cannot open " + path + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk;
  while (std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file)) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  std::fclose(file);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(&bytes[8], "WAVE", 4) != 0) {
    return fail(path + ": not a WAV file");
  }
  WavData wav;
  bool have_format = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = get_u32(&bytes[at + 4]);
    const std::size_t body = at + 8;
    // The declared size may exceed what the file holds, so reads are limited to the bytes present.
    std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
    // A recorder stopped before it could finish the header leaves 0 or the
    // maximum as the data size: the samples run to the end of the file.
    if (std::memcmp(&bytes[at], "data", 4) == 0 && (size == 0 || size == 0xffffffffu)) {
      available = bytes.size() - body;
    }
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && available >= 16) {
      // Format tag 1 is PCM; the other two fields are the channel count and the bits per sample.
      if (get_u16(&bytes[body]) != 1 || get_u16(&bytes[body + 2]) != 1 ||
          get_u16(&bytes[body + 14]) != 16) {
        return fail(path + ": not 16-bit mono PCM");
      }
      wav.sample_rate_hz = get_u32(&bytes[body + 4]);
      have_format = true;
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      if (!have_format)
        return fail(path + ": data before format");
      // An odd last byte is dropped.
      wav.samples.resize(available / 2);
      for (std::size_t i = 0; i < wav.samples.size(); ++i) {
        wav.samples[i] = static_cast<std::int16_t>(get_u16(&bytes[body + 2 * i]));
      }
      return wav;
    }
    // Chunks are padded to an even length: one at 12 with size 5 has its body at 20, and the next
    // begins at 26.
    at = body + size + (size & 1);
  }
  return fail(path + ": no audio data");
}

}  // namespace vrn::tools
