// Minimal WAV files for the audio tools and benchmarks: reads PCM 16/24/32-bit
// and 32-bit float (plain or extensible), writes 16-bit PCM.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vrn::tools {

// From read_wav, samples holds whole frames only: channel c of frame f is samples[f * channels +
// c].
struct WavAudio {
  std::uint32_t rate_hz = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved, -1 ... 1
};

namespace wav_detail {

inline std::uint32_t le32(const unsigned char* p) {
  // The top byte is widened to unsigned before its shift, since as an int a byte of 128 or more
  // would be shifted into the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace wav_detail

// Loads the whole file, then walks its chunks from byte 12, just after the RIFF header. The first
// data chunk ends the walk, so the format chunk has to come before it and whatever follows is
// ignored.
inline Result<WavAudio> read_wav(const std::string& path) {
  using namespace wav_detail;
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return fail(path + ": cannot open");
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), {});
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail(path + ": not a WAV file");
  }
  WavAudio audio;
  std::uint16_t format = 0;
  std::uint16_t bits = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const unsigned char* chunk = bytes.data() + at;
    const std::size_t size = le32(chunk + 4);
    const std::size_t body = at + 8;
    // Streamed writers (espeak-ng on a pipe) leave the data size open.
    const std::size_t available = std::min(size, bytes.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
      format = le16(chunk + 8);
      audio.channels = le16(chunk + 10);
      audio.rate_hz = le32(chunk + 12);
      bits = le16(chunk + 22);
      // An extensible header keeps the real format code in the first two bytes of its sub-format
      // field, 24 bytes into the chunk body, hence the need for at least 26 bytes.
      if (format == 0xFFFE && available >= 26)
        format = le16(chunk + 32);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (audio.channels == 0 || audio.rate_hz == 0)
        return fail(path + ": data before format");
      const unsigned char* p = chunk + 8;
      const std::size_t width = bits / 8;
      if (width == 0)
        return fail(path + ": bad sample width");
      // A sample cut off by the end of the data is dropped: 7 bytes of 16-bit audio give three
      // samples.
      for (std::size_t i = 0; i + width <= available; i += width) {
        if (format == 3 && bits == 32) {
          float value;
          const std::uint32_t raw = le32(p + i);
          std::memcpy(&value, &raw, sizeof value);
          audio.samples.push_back(value);
        } else if (format == 1 && bits == 16) {
          audio.samples.push_back(static_cast<std::int16_t>(le16(p + i)) / 32768.0f);
        } else if (format == 1 && bits == 24) {
          // The three bytes go into the top of a 32-bit word, so the sign bit lands where int32_t
          // expects it and the 32-bit scale applies. Bytes 00 00 40 become 0x40000000, which is
          // 0.5.
          const std::int32_t value = static_cast<std::int32_t>((p[i] << 8) | (p[i + 1] << 16) |
                                                               (std::uint32_t{p[i + 2]} << 24));
          audio.samples.push_back(static_cast<float>(value / 2147483648.0));
        } else if (format == 1 && bits == 32) {
          audio.samples.push_back(
              static_cast<float>(static_cast<std::int32_t>(le32(p + i)) / 2147483648.0));
        } else {
          return fail(path + ": unsupported sample format");
        }
      }
      // Cuts an incomplete last frame: 7 stereo samples become 6.
      audio.samples.resize(audio.samples.size() / audio.channels * audio.channels);
      return audio;
    }
    // Chunks are padded to an even length that their size field leaves out, so a 5-byte body is
    // followed by the next chunk 6 bytes on. The full size is used here, not the clipped one, so
    // an overlong chunk ends the loop.
    at = body + size + (size & 1);
  }
  return fail(path + ": no audio data");
}

// A mono 16-bit recording at `rate_hz`, as the samples that were written.
inline Result<std::vector<std::int16_t>> read_mono_i16(const std::string& path,
                                                       std::uint32_t rate_hz) {
  auto wav = read_wav(path);
  if (!wav)
    return fail(wav.error());
  if (wav->channels != 1 || wav->rate_hz != rate_hz)
    return fail(path + ": not " + std::to_string(rate_hz) + " Hz mono");
  std::vector<std::int16_t> samples(wav->samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Undoes read_wav's division by 32768, exactly for 16-bit files because a float holds each
    // such value without loss. The clamp matters for the wider formats: a float sample of 1.0
    // scales to 32768 and is stored as 32767.
    samples[i] = static_cast<std::int16_t>(
        std::clamp(std::lround(wav->samples[i] * 32768.0f), -32768L, 32767L));
  }
  return samples;
}

// Writes the 44-byte header first and the samples after it, which works because the length is
// known up front. Samples are expected interleaved, and their number should be a multiple of
// channels. An existing file at the path is replaced.
inline Result<void> write_wav(const std::string& path, std::uint32_t rate_hz,
                              std::uint16_t channels, std::span<const std::int16_t> samples) {
  std::ofstream file(path, std::ios::binary);
  if (!file)
    return fail(path + ": cannot create");
  auto put32 = [&](std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
    file.write(reinterpret_cast<const char*>(b), 4);
  };
  auto put16 = [&](std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    file.write(reinterpret_cast<const char*>(b), 2);
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  file.write("RIFF", 4);
  // The RIFF size counts what follows this field: 4 bytes of WAVE, 24 of format chunk, 8 of data
  // chunk header, and the samples. 16000 mono samples make 32000 data bytes and a RIFF size of
  // 32036.
  put32(36 + data_bytes);
  file.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(channels);
  put32(rate_hz);
  // Bytes per second, then bytes per frame: 16000 Hz mono gives 32000 and 2.
  put32(rate_hz * channels * 2);
  put16(static_cast<std::uint16_t>(channels * 2));
  put16(16);
  file.write("data", 4);
  put32(data_bytes);
  for (std::int16_t sample : samples)
    put16(static_cast<std::uint16_t>(sample));
  if (!file)
    return fail(path + ": write failed");
  return {};
}

}  // namespace vrn::tools
