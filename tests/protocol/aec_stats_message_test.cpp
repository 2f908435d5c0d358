/*
 * Pins the exact JSON text that encode_aec_stats produces for a set of echo figures and counters.
 * The first two tests compare whole messages, so any change of key order or spacing breaks them;
 * the later ones look only at the part they concern, through erle_text or a substring search.
 */
#include "protocol/aec_stats_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vrn::protocol {
namespace {

TEST(EncodeAecStats, WritesKeysInOrderWithoutSpaces) {
  // The values are positional, so they depend on the declaration order of the fields in
  // AecStatsMessage; swapping two fields there would shift figures to the wrong keys here.
  const AecStatsMessage stats{12.5, -3.0, 48u, 0.85, 1.0, 2, 3, 4};
  EXPECT_EQ(encode_aec_stats(stats),
            R"({"type":"aec_stats","erle":12.500,"erl":-3.000,"delay_ms":48,)"
            R"("residual":0.850,"residual_max":1.000,"resets":2,"gap_fills":3,)"
            R"("route_rebuilds":4})");
}

TEST(EncodeAecStats, AbsentOrNonFiniteFiguresAreNull) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // JSON has no spelling for NaN or the infinities, so they must come out the same way as an empty
  // optional. The counters are not optional and stay 0.
  const AecStatsMessage stats{kNan, -kInf, std::nullopt, kInf, std::nullopt, 0, 0, 0};
  EXPECT_EQ(encode_aec_stats(stats),
            R"({"type":"aec_stats","erle":null,"erl":null,"delay_ms":null,)"
            R"("residual":null,"residual_max":null,"resets":0,"gap_fills":0,)"
            R"("route_rebuilds":0})");
}

// The figure as it appears in the message, taken from the `erle` field.
std::string erle_text(double value) {
  // The 7 is the length of the quoted key with its colon, so start is the first character of the
  // figure. The cut at the next comma works because erle is not the last key.
  const std::string message = encode_aec_stats(AecStatsMessage{.erle = value});
  const std::size_t start = message.find("\"erle\":") + 7;
  return message.substr(start, message.find(',', start) - start);
}

TEST(EncodeAecStats, FiguresHaveThreeCorrectlyRoundedDecimals) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.000"},
      {1.0, "1.000"},
      {-3.0, "-3.000"},
      {0.85, "0.850"},
      {0.0005, "0.001"},  // the double is slightly above one half
      {1.0005, "1.000"},  // the double is slightly below one half
      {2.0625, "2.062"},  // exact tie: to even
      {-0.0004, "-0.000"},
      {123456789.9999, "123456790.000"},
      {1e21, "1000000000000000000000.000"},
      {-1e-9, "-0.000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(erle_text(c.value), c.text) << c.value;
  // The largest double has 309 digits before the point, and the point with three decimals adds 4,
  // so the encoder must have room for 313 characters.
  EXPECT_EQ(erle_text(std::numeric_limits<double>::max()).size(), 309u + 4u);
}

TEST(EncodeAecStats, CountersAreFullUnsignedIntegers) {
  // This maximum is far above 2^53, so a counter that passed through a double would lose its last
  // digits.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const AecStatsMessage stats{.delay_ms = std::numeric_limits<std::uint32_t>::max(),
                              .resets = kMax,
                              .gap_fills = 1,
                              .route_rebuilds = 10000000000ull};
  const std::string message = encode_aec_stats(stats);
  EXPECT_NE(message.find(R"("delay_ms":4294967295,)"), std::string::npos) << message;
  EXPECT_NE(message.find(R"("resets":18446744073709551615,"gap_fills":1,)"
                         R"("route_rebuilds":10000000000})"),
            std::string::npos)
      << message;
}

}  // namespace
}  // namespace vrn::protocol
