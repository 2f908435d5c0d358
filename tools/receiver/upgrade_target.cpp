/*
 * Judges an upgrade target in two stages: the path must name the expected session, or the answer
 * is NotFound, and only then is the query's token compared, with Unauthorized for any mismatch.
 * Separators are looked for in the raw text and each value is decoded afterwards, so an escaped
 * separator counts as part of the value.
 */
#include "receiver/upgrade_target.hpp"

#include <optional>

namespace vrn::tools::receiver {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with `plus_is_space` as in form encoding. A malformed
// escape makes the whole text invalid rather than passing through.
std::optional<std::string> decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must be present: "%41" passes, "%4" at the end does not.
      if (i + 2 >= text.size())
        return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0)
        return std::nullopt;
      // For "%41" this is 4 << 4 | 1 = 65, the letter A.
      out.push_back(static_cast<char>(high << 4 | low));
      i += 2;
    } else if (text[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

TargetVerdict judge_target(std::string_view target, std::string_view session,
                           std::string_view token) {
  constexpr std::string_view kPathPrefix = "/ws/meeting/";
  constexpr std::string_view kQueryPrefix = "role=audio&token=";
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (!path.starts_with(kPathPrefix))
    return TargetVerdict::NotFound;
  const std::string_view segment = path.substr(kPathPrefix.size());
  if (segment.find('/') != std::string_view::npos)
    return TargetVerdict::NotFound;
  // A plus sign stays a plus sign in a path; only the token below reads it as a space.
  const auto decoded_session = decode(segment, false);
  if (!decoded_session || *decoded_session != session)
    return TargetVerdict::NotFound;
  if (question == std::string_view::npos)
    return TargetVerdict::Unauthorized;
  const std::string_view query = target.substr(question + 1);
  // The match is exact, so the same parameters in another order are refused.
  if (!query.starts_with(kQueryPrefix))
    return TargetVerdict::Unauthorized;
  const std::string_view encoded_token = query.substr(kQueryPrefix.size());
  // A further parameter or a fragment is refused, while "%26" passes and decodes to an ampersand
  // within the token.
  if (encoded_token.find_first_of("&#") != std::string_view::npos) {
    return TargetVerdict::Unauthorized;
  }
  const auto decoded_token = decode(encoded_token, true);
  if (!decoded_token || decoded_token->empty() || *decoded_token != token) {
    return TargetVerdict::Unauthorized;
  }
  return TargetVerdict::Accept;
}

}  // namespace vrn::tools::receiver
