/*
 * Checks a message by walking it once with a cursor that compares fixed text and picks out the
 * values between. The opening text selects the audio or the statistics path, and each path
 * continues from the position where that text ended. Helpers advance the shared cursor as they
 * succeed, so the order of calls is the order of keys the format demands. The first mismatch ends
 * the check with an error, for which the cursor's position supplies the byte offset. Audio data
 * then goes through the base64 decoder and is reassembled into samples.
 */
#include "common/wire_check.hpp"

#include <array>
#include <charconv>

namespace vrn::tools {
namespace {

// Reads a message left to right; every step either consumes what it expects
// or reports where the text departed from the format.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    // A remainder shorter than the expected text compares unequal. A mismatch leaves the position
    // alone, so callers can try one alternative after another.
    if (text_.substr(at_, expected.size()) != expected)
      return false;
    at_ += expected.size();
    return true;
  }

  // Digits of an unsigned decimal without a leading zero (except "0" itself).
  std::optional<std::string_view> digits() {
    std::size_t end = at_;
    while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9')
      ++end;
    // Rejects an empty run and forms such as "007", while "0" passes because its length is 1.
    if (end == at_ || (text_[at_] == '0' && end - at_ > 1))
      return std::nullopt;
    std::string_view found = text_.substr(at_, end - at_);
    at_ = end;
    return found;
  }

  // Exactly `count` decimal digits, leading zeros allowed.
  std::optional<std::string_view> fixed_digits(std::size_t count) {
    // The subtraction cannot wrap, since the position never passes the end of the text.
    if (text_.size() - at_ < count)
      return std::nullopt;
    std::string_view found = text_.substr(at_, count);
    if (found.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    at_ += count;
    return found;
  }

  // Takes the text before the stop character and leaves that character unread for the next
  // literal. If it does not occur, the rest of the text is taken and that next literal fails.
  std::string_view until(char stop) {
    std::size_t end = text_.find(stop, at_);
    if (end == std::string_view::npos)
      end = text_.size();
    std::string_view found = text_.substr(at_, end - at_);
    at_ = end;
    return found;
  }

  bool at_end() const { return at_ == text_.size(); }
  std::size_t offset() const { return at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

Error error_at(const Cursor& cursor, std::string_view what) {
  return fail("at byte " + std::to_string(cursor.offset()) + ": expected " + std::string(what));
}

std::optional<std::uint64_t> parse_unsigned(Cursor& cursor) {
  auto text = cursor.digits();
  if (!text)
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, status] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Digits alone do not guarantee a fit: 18446744073709551616 is one above the 64-bit maximum and
  // is refused here.
  if (status != std::errc() || end != text->data() + text->size())
    return std::nullopt;
  return value;
}

// `null`, or an optional minus sign, integer digits, '.', exactly 3 digits.
Result<std::optional<std::string>> parse_real(Cursor& cursor, std::string_view key) {
  // An empty optional inside a successful result stands for null, which keeps it apart from a
  // parse error.
  if (cursor.literal("null"))
    return std::optional<std::string>{};
  std::string text;
  if (cursor.literal("-"))
    text = "-";
  auto whole = cursor.digits();
  if (!whole)
    return error_at(cursor, std::string(key) + " as a number or null");
  text += *whole;
  if (!cursor.literal("."))
    return error_at(cursor, std::string(key) + " with three decimals");
  auto decimals = cursor.fixed_digits(3);
  if (!decimals)
    return error_at(cursor, std::string(key) + " with exactly three decimals");
  // Joined from the pieces without any conversion: "-", "12" and "345" give "-12.345".
  return std::optional<std::string>{text + "." + std::string(*decimals)};
}

Result<std::uint64_t> parse_counter(Cursor& cursor, std::string_view key) {
  auto value = parse_unsigned(cursor);
  if (!value)
    return error_at(cursor, std::string(key) + " as an unsigned integer");
  return *value;
}

Result<WireMessage> check_audio(Cursor& cursor) {
  Channel channel;
  if (cursor.literal("You")) {
    channel = Channel::You;
  } else if (cursor.literal("Them")) {
    channel = Channel::Them;
  } else {
    return error_at(cursor, "channel \"You\" or \"Them\"");
  }
  // The closing quote is part of this literal, so a channel such as "Your" matches "You" above and
  // fails here.
  if (!cursor.literal("\",\"data\":\""))
    return error_at(cursor, "\",\"data\":\"");
  // Kept because the cursor has moved past the data by the time decoding can fail.
  const std::size_t data_offset = cursor.offset();
  std::string_view data = cursor.until('"');
  if (!cursor.literal("\"}") || !cursor.at_end())
    return error_at(cursor, "\"} at the end");
  auto bytes = decode_base64_strict(data);
  if (!bytes)
    return fail("data at byte " + std::to_string(data_offset) + ": " + bytes.error());
  // One frame is 4096 samples of 2 bytes, so exactly 8192 bytes must come out; empty data decodes
  // without error and is refused here.
  if (bytes->size() != kFrameSamples * 2) {
    return fail("data holds " + std::to_string(bytes->size()) + " bytes, expected " +
                std::to_string(kFrameSamples * 2));
  }
  AudioMessage audio{channel, std::vector<std::int16_t>(kFrameSamples)};
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    // Low byte first: fe ff combine to 0xfffe, which becomes -2 as a signed sample.
    audio.samples[i] = static_cast<std::int16_t>((*bytes)[2 * i] | (*bytes)[2 * i + 1] << 8);
  }
  return WireMessage{std::move(audio)};
}

Result<WireMessage> check_stats(Cursor& cursor) {
  StatsMessage stats;
  // Reads one key with its real value. The prefix holds the comma and the key's quotes, so a
  // missing, renamed or reordered key fails before its value is read.
  auto real = [&](std::string_view prefix, std::string_view key,
                  std::optional<std::string>& out) -> Result<void> {
    if (!cursor.literal(prefix))
      return error_at(cursor, prefix);
    auto value = parse_real(cursor, key);
    if (!value)
      return fail(value.error());
    out = std::move(*value);
    return {};
  };
  if (auto r = real(",\"erle\":", "erle", stats.erle); !r)
    return fail(r.error());
  if (auto r = real(",\"erl\":", "erl", stats.erl); !r)
    return fail(r.error());
  if (!cursor.literal(",\"delay_ms\":"))
    return error_at(cursor, ",\"delay_ms\":");
  // For null the field stays empty, as it was constructed.
  if (!cursor.literal("null")) {
    auto delay = parse_unsigned(cursor);
    if (!delay)
      return error_at(cursor, "delay_ms as an unsigned integer or null");
    stats.delay_ms = *delay;
  }
  if (auto r = real(",\"residual\":", "residual", stats.residual); !r)
    return fail(r.error());
  if (auto r = real(",\"residual_max\":", "residual_max", stats.residual_max); !r) {
    return fail(r.error());
  }
  struct CounterField {
    std::string_view prefix;
    std::string_view key;
    std::uint64_t* out;
  };
  // Array order is message order. The pointers aim into the local stats object, so it may be moved
  // out only after the loop.
  const std::array<CounterField, 3> counters{{
      {",\"resets\":", "resets", &stats.resets},
      {",\"gap_fills\":", "gap_fills", &stats.gap_fills},
      {",\"route_rebuilds\":", "route_rebuilds", &stats.route_rebuilds},
  }};
  for (const CounterField& counter : counters) {
    if (!cursor.literal(counter.prefix))
      return error_at(cursor, counter.prefix);
    auto value = parse_counter(cursor, counter.key);
    if (!value)
      return fail(value.error());
    *counter.out = *value;
  }
  if (!cursor.literal("}") || !cursor.at_end())
    return error_at(cursor, "} at the end");
  return WireMessage{std::move(stats)};
}

// Maps a character to its 6-bit value, or -1 outside the alphabet. That includes '=', which the
// decoder must handle before calling this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail("base64 length is not a multiple of 4");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    std::array<int, 4> values{};
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[group + i];
      // Padding may fill only the last two places of the final group; elsewhere '=' falls through
      // to the alphabet check and is refused.
      if (c == '=' && last && i >= 2) {
        ++padding;
        values[i] = 0;
        continue;
      }
      // Once padding has begun, a further data character is an error, so "QQ=A" fails.
      if (padding > 0 || (values[i] = base64_value(c)) < 0) {
        return fail("bad base64 character at " + std::to_string(group + i));
      }
    }
    // Four 6-bit values form 24 bits, the first one highest. "TWE=" gives 0x4d6100 and yields 4d
    // 61; "TWF=" gives 0x4d6140, whose low byte is not zero, so it is refused below.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    // Bits below the last encoded byte must be zero, or two texts would
    // decode to the same bytes.
    if ((padding == 1 && (bits & 0xff) != 0) || (padding == 2 && (bits & 0xffff) != 0)) {
      return fail("base64 padding leaves non-zero bits");
    }
    bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (padding < 2)
      bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (padding < 1)
      bytes.push_back(static_cast<std::uint8_t>(bits));
  }
  return bytes;
}

Result<WireMessage> check_message(std::string_view text) {
  Cursor cursor(text);
  if (cursor.literal("{\"type\":\"audio_ch\",\"channel\":\""))
    return check_audio(cursor);
  // The failed attempt above consumed nothing, so this one also starts at byte 0.
  if (cursor.literal("{\"type\":\"aec_stats\""))
    return check_stats(cursor);
  return error_at(cursor, "{\"type\":\"audio_ch\",\"channel\":\" or {\"type\":\"aec_stats\"");
}

}  // namespace vrn::tools
