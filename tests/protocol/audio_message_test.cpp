/*
 * Checks that encode_frame turns 16-bit samples into little-endian bytes, writes them as padded
 * base64 inside an audio_ch message, and allocates once for the whole result. Short blocks are
 * compared with literal text and long ones with a slow bit-by-bit encoder, while message() builds
 * the expected envelope around both.
 */
#include "protocol/audio_message.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/realtime_probe.hpp"

namespace vrn::protocol {
namespace {

std::string message(const char* channel, const std::string& data) {
  // The data goes in without escaping, since no character of the base64 alphabet needs an escape
  // in a JSON string.
  return std::string(R"({"type":"audio_ch","channel":")") + channel + R"(","data":")" + data +
         R"("})";
}

TEST(EncodeFrame, WritesLittleEndianBytesInPaddedBase64) {
  // One sample is two bytes and leaves one padding sign, two samples are four bytes and leave two,
  // three samples are six bytes and leave none. For 1 and -2 the bytes are 01 00 FE FF.
  const struct {
    std::vector<std::int16_t> samples;
    const char* data;
  } cases[] = {
      {{}, ""},
      {{1}, "AQA="},
      {{1, -2}, "AQD+/w=="},
      {{1, -2, 3}, "AQD+/wMA"},
      {{-1}, "//8="},      // FF FF
      {{32767}, "/38="},   // FF 7F
      {{-32768}, "AIA="},  // 00 80
      {{0, 0, 0, 0}, "AAAAAAAAAAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_frame(Channel::You, c.samples), message("You", c.data));
  }
  EXPECT_EQ(encode_frame(Channel::Them, std::vector<std::int16_t>{1, -2}),
            message("Them", "AQD+/w=="));
}

// Reference base64 written out bit by bit, for blocks longer than one pass of
// the encoder.
std::string reference_base64(const std::vector<std::int16_t>& samples) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  for (std::int16_t s : samples) {
    // The cast to unsigned comes first so that the shift below brings in no sign bits: -2 becomes
    // 0xFFFE and yields FE, then FF.
    bytes.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(s) >> 8));
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // Bytes that the last group lacks stay zero in the 24-bit value, as padded base64 requires.
    std::uint32_t group = bytes[i] << 16;
    if (n > 1)
      group |= bytes[i + 1] << 8;
    if (n > 2)
      group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of n bytes fills n + 1 characters and the rest is padding; with n = 1, k = 0 and 1
      // give letters and k = 2 and 3 give two equals signs.
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

TEST(EncodeFrame, LongBlocksMatchReferenceEncoding) {
  // The fixed seed gives the same samples on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  // 1535, 1536 and 1537 samples leave 1, 0 and 2 bytes over after division by three, which covers
  // each kind of padding on long input.
  for (std::size_t size : {1535u, 1536u, 1537u, 3072u, 4095u, 4096u, 4097u, 10000u}) {
    std::vector<std::int16_t> samples(size);
    for (auto& s : samples)
      s = static_cast<std::int16_t>(sample(random));
    const std::string data = reference_base64(samples);
    // Guards the reference itself: four characters for each started group of three bytes, so 1535
    // samples are 3070 bytes and 4096 characters.
    ASSERT_EQ(data.size(), 4 * ((2 * size + 2) / 3));
    EXPECT_EQ(encode_frame(Channel::Them, samples), message("Them", data)) << size;
  }
}

TEST(EncodeFrame, AllocatesOnlyTheMessage) {
  const std::vector<std::int16_t> samples(4096, 1234);
  // Built after the samples, so that their own allocation is not counted.
  test::RealtimeProbe probe;
  const std::string encoded = encode_frame(Channel::You, samples);
  EXPECT_EQ(probe.allocations(), 1u);
  EXPECT_EQ(encoded.size(), message("You", std::string(4 * ((2 * 4096 + 2) / 3), 'x')).size());
}

}  // namespace
}  // namespace vrn::protocol
