/*
 * Runs hand-built JSON messages through check_message, which either returns an audio or statistics
 * message or an error. Small builders put together the text from raw pieces, so that a test can
 * spoil one detail and leave the rest valid. The tests for accepted messages look at the decoded
 * fields; the rejection tests walk a table of spoiled messages and end with an intact one, which
 * shows that the spoiled detail, and not the builder, caused the failures.
 */
#include "common/wire_check.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <variant>
#include <vector>

namespace vrn::tools {
namespace {

// Standard base64 with padding and no line breaks. The size is rounded up to whole groups: 8192
// bytes give 4 * 2731 = 10924 characters. The encoder's closing NUL falls on the string's
// terminator.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                  static_cast<int>(bytes.size()));
  return text;
}

// Two bytes per sample in a repeating pattern: 5, 42, 79 and so on, modulo 256. As 37 is odd, a
// full frame runs through all 256 byte values.
std::vector<std::uint8_t> frame_bytes(std::size_t samples) {
  std::vector<std::uint8_t> bytes(samples * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 37 + 5);
  return bytes;
}

// Neither argument is checked or escaped, so wrong channels and damaged base64 reach the checker
// unchanged.
std::string audio(std::string_view channel, const std::string& data) {
  return "{\"type\":\"audio_ch\",\"channel\":\"" + std::string(channel) + "\",\"data\":\"" + data +
         "\"}";
}

// A valid payload of exactly one frame, from which the damaged variants are cut or altered.
const std::string kFrame = base64(frame_bytes(kFrameSamples));

// The samples are chosen to expose a wrong byte order or a lost sign: read the other way round, 01
// 00 would be 256 rather than 1, and FE FF without its sign would be 65534 rather than -2.
TEST(WireCheck, AudioFrameDecodesLittleEndianSamples) {
  std::vector<std::uint8_t> bytes(kFrameSamples * 2, 0);
  bytes[0] = 0x01;  // sample 0 = 1
  bytes[2] = 0xfe;  // sample 1 = -2
  bytes[3] = 0xff;
  bytes[4] = 0xff;  // sample 2 = 32767
  bytes[5] = 0x7f;
  auto message = check_message(audio("Them", base64(bytes)));
  // The error text is shown on failure, and the test stops before std::get would be applied to a
  // result that holds no message.
  ASSERT_TRUE(message.ok()) << message.error();
  const auto& frame = std::get<AudioMessage>(*message);
  EXPECT_EQ(frame.channel, Channel::Them);
  ASSERT_EQ(frame.samples.size(), kFrameSamples);
  EXPECT_EQ(frame.samples[0], 1);
  EXPECT_EQ(frame.samples[1], -2);
  EXPECT_EQ(frame.samples[2], 32767);
}

// Each row is something a lenient JSON or base64 reader might let through, such as spaces, another
// key order or missing padding. The checker takes one exact spelling.
TEST(WireCheck, RejectsAudioThatDepartsFromTheTemplate) {
  std::string bad_alphabet = kFrame;
  bad_alphabet[10] = '-';  // URL-safe alphabet
  // The final group carries two bytes, 16 bits, in three characters of six bits, leaving two bits
  // unused. 'B' has the value 1 and so sets one of them; a lenient decoder would ignore it and
  // still return 8192 bytes.
  std::string non_canonical = kFrame;
  // 8192 bytes end in one '=': the third character's two low bits must be 0.
  non_canonical[non_canonical.size() - 2] = 'B';
  // Guards the edit above: if the frame size changed and the payload no longer ended in one '=',
  // another character would be altered and the row would test something else.
  ASSERT_EQ(kFrame.back(), '=');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"lower-case channel", audio("you", kFrame)},
      {"unknown channel", audio("Both", kFrame)},
      {"space after colon",
       "{\"type\": \"audio_ch\",\"channel\":\"You\",\"data\":\"" + kFrame + "\"}"},
      {"keys reordered", "{\"channel\":\"You\",\"type\":\"audio_ch\",\"data\":\"" + kFrame + "\"}"},
      {"trailing newline", audio("You", kFrame) + "\n"},
      {"extra key",
       "{\"type\":\"audio_ch\",\"channel\":\"You\",\"data\":\"" + kFrame + "\",\"seq\":1}"},
      {"short frame", audio("You", base64(frame_bytes(kFrameSamples - 1)))},
      {"long frame", audio("You", base64(frame_bytes(kFrameSamples + 1)))},
      {"empty frame", audio("You", "")},
      {"padding removed", audio("You", kFrame.substr(0, kFrame.size() - 1))},
      {"line break in base64", audio("You", kFrame.substr(0, 76) + "\n" + kFrame.substr(76))},
      {"URL-safe alphabet", audio("You", bad_alphabet)},
      {"non-canonical final bits", audio("You", non_canonical)},
      {"padding in the middle", audio("You", "AA==" + kFrame.substr(4))},
      {"not JSON", "hello"},
      {"unknown type", "{\"type\":\"audio\",\"channel\":\"You\",\"data\":\"\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(check_message(c.text).ok()) << c.name;
  }
  // The unspoiled frame passes, so the rows above fail for the reason they name.
  EXPECT_TRUE(check_message(audio("You", kFrame)).ok());
}

// Values are inserted as raw text, without quotes, which lets a caller pass null, NaN or a number
// in quotes. The counters come as one piece so that a test can drop, reorder or null them.
std::string stats(std::string_view erle, std::string_view erl, std::string_view delay,
                  std::string_view residual, std::string_view residual_max,
                  std::string_view counters = "\"resets\":0,\"gap_fills\":3,\"route_rebuilds\":1") {
  return "{\"type\":\"aec_stats\",\"erle\":" + std::string(erle) + ",\"erl\":" + std::string(erl) +
         ",\"delay_ms\":" + std::string(delay) + ",\"residual\":" + std::string(residual) +
         ",\"residual_max\":" + std::string(residual_max) + "," + std::string(counters) + "}";
}

TEST(WireCheck, StatsKeepTheirTextAndNulls) {
  auto message =
      check_message(stats("12.500", "-3.000", "48", "0.850", "null",
                          "\"resets\":2,\"gap_fills\":18446744073709551615,\"route_rebuilds\":0"));
  ASSERT_TRUE(message.ok()) << message.error();
  const auto& s = std::get<StatsMessage>(*message);
  // The real numbers stay strings with their written decimals, so 12.500 is not shortened to 12.5;
  // the delay and the counters become integers.
  EXPECT_EQ(s.erle, "12.500");
  EXPECT_EQ(s.erl, "-3.000");
  EXPECT_EQ(s.delay_ms, 48u);
  EXPECT_EQ(s.residual, "0.850");
  EXPECT_FALSE(s.residual_max.has_value());
  EXPECT_EQ(s.resets, 2u);
  // The largest 64-bit value, 2^64 - 1, must survive unchanged. One more is refused in the
  // rejection table.
  EXPECT_EQ(s.gap_fills, 18446744073709551615u);
  EXPECT_EQ(s.route_rebuilds, 0u);

  // The five measurements may all be null at once. The counters may not, as the rejection table
  // shows.
  auto all_null = check_message(stats("null", "null", "null", "null", "null"));
  ASSERT_TRUE(all_null.ok()) << all_null.error();
  EXPECT_FALSE(std::get<StatsMessage>(*all_null).delay_ms.has_value());
}

// Real numbers need exactly three decimals, no plus sign, no exponent and no leading zero; the
// delay is a whole number that is not negative; the counters must all be there, in order.
TEST(WireCheck, RejectsStatsThatDepartFromTheTemplate) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"two decimals", stats("12.50", "1.000", "1", "0.000", "0.000")},
      {"four decimals", stats("12.5000", "1.000", "1", "0.000", "0.000")},
      {"integer real", stats("12", "1.000", "1", "0.000", "0.000")},
      {"exponent", stats("1.250e1", "1.000", "1", "0.000", "0.000")},
      {"leading plus", stats("+1.000", "1.000", "1", "0.000", "0.000")},
      {"leading zero", stats("01.000", "1.000", "1", "0.000", "0.000")},
      {"NaN written", stats("NaN", "1.000", "1", "0.000", "0.000")},
      {"quoted number", stats("\"1.000\"", "1.000", "1", "0.000", "0.000")},
      {"fractional delay", stats("1.000", "1.000", "1.000", "0.000", "0.000")},
      {"negative delay", stats("1.000", "1.000", "-1", "0.000", "0.000")},
      {"null counter", stats("1.000", "1.000", "1", "0.000", "0.000",
                             "\"resets\":null,\"gap_fills\":0,\"route_rebuilds\":0")},
      {"counter above 64 bits", stats("1.000", "1.000", "1", "0.000", "0.000",
                                      "\"resets\":18446744073709551616,\"gap_fills\":0,"
                                      "\"route_rebuilds\":0")},
      {"counter missing",
       stats("1.000", "1.000", "1", "0.000", "0.000", "\"resets\":0,\"gap_fills\":0")},
      {"counters reordered", stats("1.000", "1.000", "1", "0.000", "0.000",
                                   "\"gap_fills\":0,\"resets\":0,\"route_rebuilds\":0")},
      {"trailing text", stats("1.000", "1.000", "1", "0.000", "0.000") + " "},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(check_message(c.text).ok()) << c.name;
  }
  EXPECT_TRUE(check_message(stats("1.000", "1.000", "1", "0.000", "0.000")).ok());
}

}  // namespace
}  // namespace vrn::tools
