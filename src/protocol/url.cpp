/*
 * Parses an absolute URL with a state machine over cleaned-up input, filling in scheme,
 * credentials, host, port, path, query and fragment as it goes. The states share a signed cursor,
 * a text buffer and the unfinished result. The driver advances the cursor after each step, so a
 * state that wants its successor to see the same character steps back first. Authority text is
 * read twice, once to find credentials and once for host and port. Host text goes to the IPv6,
 * IPv4, domain or opaque rules, and the first failure ends the parse.
 */
#include "protocol/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "protocol/ascii.hpp"
#include "protocol/percent_encoding.hpp"
#include "protocol/punycode.hpp"
#include "protocol/utf8.hpp"

namespace vrn::protocol {
namespace {

// Lies outside 0..255, so no input byte, not even 0xFF, can be mistaken for the end.
constexpr int kEof = -1;

// Any number larger than every valid URL number, so that long digit strings
// cannot overflow while they are read.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// Percent-encode sets.
bool in_c0_control_set(unsigned char c) {
  // The other sets all build on this one, so every byte of a non-ASCII character is encoded
  // whichever set is used. `%` is in none of them, which lets escapes already in the input pass
  // unchanged.
  return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // The check runs on decoded text, so a `%` here was not part of a plain escape: `%2541` decodes
  // to `%41` and is refused.
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
         (text[1] == ':' || text[1] == '|');
}

// `lower` must already be lower case, as only `text` is folded.
bool equals_ascii_case_insensitive(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (to_ascii_lower(text[i]) != lower[i])
      return false;
  }
  return true;
}

// Paths keep their escapes, so the encoded dot has to be recognised in its written form, in either
// case.
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ascii_case_insensitive(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ascii_case_insensitive(segment, ".%2e") ||
         equals_ascii_case_insensitive(segment, "%2e.") ||
         equals_ascii_case_insensitive(segment, "%2e%2e");
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::string_view input) {
  // Takes the text between the brackets and reads up to eight 16-bit pieces from left to right. A
  // `::` only records its position in `compress`; the pieces after it move to the end once their
  // number is known. The result is the canonical text, brackets included.
  const auto fail_ipv6 = [] { return fail("invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) {
    return i < input.size() ? static_cast<int>(static_cast<unsigned char>(input[i])) : kEof;
  };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':')
      return fail_ipv6();
    pointer += 2;
    // `::` occupies one piece itself, so `compress` is the index just after it, and the limit of
    // eight already counts it.
    compress = ++piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8)
      return fail_ipv6();
    // The colon after a piece is consumed together with that piece, so another one here means
    // `::`. A second one is refused, because the zeros could then be divided in more than one way.
    if (at(pointer) == ':') {
      if (compress)
        return fail_ipv6();
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(pointer) != kEof && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0)
        return fail_ipv6();
      // The digits just read as hexadecimal begin a dotted IPv4 tail, so step back and read them
      // again as decimal. The tail fills two pieces, hence at most six may come before it.
      pointer -= length;
      if (piece_index > 6)
        return fail_ipv6();
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        if (numbers_seen > 0) {
          if (at(pointer) != '.' || numbers_seen >= 4)
            return fail_ipv6();
          ++pointer;
        }
        if (at(pointer) == kEof || !is_ascii_digit(at(pointer)))
          return fail_ipv6();
        std::optional<unsigned> ipv4_piece;
        while (at(pointer) != kEof && is_ascii_digit(at(pointer))) {
          const unsigned number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A further digit after a 0 is a leading zero, as in `01`, which this form does not
            // allow.
            return fail_ipv6();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255)
            return fail_ipv6();
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++piece_index;
      }
      if (numbers_seen != 4)
        return fail_ipv6();
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A lone trailing colon is an error. After `1::` the second colon is still ahead at this
      // point, so that input passes.
      if (at(pointer) == kEof)
        return fail_ipv6();
    } else if (at(pointer) != kEof) {
      return fail_ipv6();
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after `::` to the end, last one first; the zeros they swap with fill the
    // gap. `1::2` is stored as 1, 0, 2 with `compress` 2 and index 3, so a single swap exchanges
    // address[7] and address[2].
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail_ipv6();
  }

  // Serialize: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> zero_run_start;
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0)
      ++end;
    if (end - i > longest) {
      zero_run_start = i;
      longest = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (zero_run_start && i == *zero_run_start) {
      // Past the start, the previous piece has already written one colon, so one more completes
      // `::`. The loop's own increment steps over the last piece of the run.
      out += i == 0 ? "::" : ":";
      i += longest - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // The last digit is exempt, so that a zero piece still prints one `0`.
      if (leading && digit == 0 && shift != 0)
        continue;
      leading = false;
      out.push_back(kHex[digit]);
    }
    if (i != 7)
      out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- IPv4 ----

// A number in decimal, octal (leading 0) or hexadecimal (leading 0x).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty())
    return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // `0x` with nothing after it skips the loop and counts as 0.
  std::uint64_t value = 0;
  for (char c : input) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix)
      return std::nullopt;
    // A value that reaches the cap stays there, above the largest limit `parse_ipv4` uses (2^32),
    // so clamping cannot make a number acceptable.
    value = std::min(value * radix + static_cast<unsigned>(digit), kNumberCap);
  }
  return value;
}

// Returns at least one part even for empty input, which the callers' use of `back()` relies on.
// `a..b` gives `a`, an empty part and `b`. The parts are views into the text behind `input` and
// must not outlive it.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t dot = input.find('.'); dot != std::string_view::npos;
       dot = input.find('.', start)) {
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(input.substr(start));
  return parts;
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last)
    all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
  return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  const auto fail_ipv4 = [] { return fail("invalid IPv4 address"); };
  std::vector<std::string_view> parts = split_dots(input);
  // Only one trailing dot is forgiven; any other empty part fails as a number below.
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return fail_ipv4();
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number)
      return fail_ipv4();
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255)
      return fail_ipv4();
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit)
    return fail_ipv4();
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0)
      out.push_back('.');
  }
  return out;
}

// ---- Domains ----

// Code points that domain names drop (IDNA "ignored").
bool is_ignored_in_domains(char32_t code_point) {
  static constexpr std::pair<char32_t, char32_t> kIgnored[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200B},   {0x2060, 0x2064},   {0x206A, 0x206F},
      {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0100, 0xE01EF},
  };
  for (const auto& [first, last] : kIgnored) {
    if (code_point >= first && code_point <= last)
      return true;
  }
  return false;
}

// The reduced stand-in for IDNA's disallowed code points: see url.hpp.
bool is_disallowed_in_domains(char32_t code_point) {
  // The mask matches the last two code points of every plane, such as U+1FFFE and U+1FFFF.
  const bool noncharacter =
      (code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFE) == 0xFFFE;
  return code_point == 0xFFFD || (code_point >= 0x80 && code_point <= 0x9F) || noncharacter;
}

// Fullwidth ASCII and the ideographic full stops fold to ASCII.
std::optional<char> ascii_fold(char32_t code_point) {
  if (code_point >= 0xFF01 && code_point <= 0xFF5E) {
    // U+FF21 lies 0x20 after the start of the range, so it maps to 0x21 + 0x20 = 0x41, `A`, and
    // then to `a`.
    return to_ascii_lower(static_cast<char>(code_point - 0xFF01 + 0x21));
  }
  if (code_point == 0x3002 || code_point == 0xFF61)
    return '.';
  return std::nullopt;
}

// The code point of the valid UTF-8 sequence at `text[i]`; `*length` is set
// to its byte count.
char32_t decode_code_point(std::string_view text, std::size_t i, std::size_t* length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  *length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (*length == 1)
    return lead;
  // The mask keeps the lead byte's payload bits. For C3 A9 it is 0x1F, which leaves 3, and 3 << 6
  // | 0x29 gives U+00E9.
  char32_t code_point = lead & (0x7F >> *length);
  for (std::size_t k = 1; k < *length; ++k) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return code_point;
}

// An `xn--` label must hold valid Punycode of a label that needed it.
bool is_valid_punycode_label(std::string_view label) {
  for (char c : label) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  // The caller has already matched `xn--`, so four characters are there to drop.
  const auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty())
    return false;
  bool all_ascii = true;
  // Decoded code points have not been through the mapping in `domain_to_ascii`. One that the
  // mapping would change, drop or refuse cannot come from a mapped name, so the label fails.
  for (char32_t code_point : *decoded) {
    all_ascii = all_ascii && code_point < 0x80;
    if ((code_point >= 'A' && code_point <= 'Z') || is_disallowed_in_domains(code_point) ||
        is_ignored_in_domains(code_point) || ascii_fold(code_point)) {
      return false;
    }
  }
  return !all_ascii;
}

// Reduced domain-to-ASCII; see the limits in url.hpp. `domain` is valid UTF-8.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string mapped;
  for (std::size_t i = 0, length = 0; i < domain.size(); i += length) {
    const char32_t code_point = decode_code_point(domain, i, &length);
    if (code_point < 0x80) {
      // ASCII is only lower-cased here. `parse_host` checks for forbidden characters afterwards,
      // and so also catches those that folding produces, such as `/` from U+FF0F.
      mapped.push_back(to_ascii_lower(static_cast<char>(code_point)));
    } else if (is_disallowed_in_domains(code_point)) {
      return fail("invalid host");
    } else if (const auto folded = ascii_fold(code_point)) {
      mapped.push_back(*folded);
    } else if (!is_ignored_in_domains(code_point)) {
      mapped.append(domain.substr(i, length));
    }
  }
  // A name made up of ignored code points alone, such as U+00AD, is as empty as no name.
  if (mapped.empty())
    return fail("invalid host");
  // Splitting after the mapping lets ideographic full stops separate labels and lets `XN--` match
  // in lower case.
  for (std::string_view label : split_dots(mapped)) {
    if (label.starts_with("xn--") && !is_valid_punycode_label(label))
      return fail("invalid host");
  }
  return mapped;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2)
      return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // An opaque host keeps its case and its escapes; nothing is decoded or mapped.
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return fail("invalid host");
      }
    }
    std::string host;
    append_percent_encoded(host, input, in_c0_control_set);
    return host;
  }
  // Decoding comes first because escapes can stand for forbidden characters or for broken UTF-8.
  // The repair turns the latter into U+FFFD, which the mapping refuses, and gives
  // `decode_code_point` the valid text it needs.
  auto ascii = domain_to_ascii(to_valid_utf8(percent_decode(input)));
  if (!ascii)
    return ascii;
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return fail("invalid host");
    }
  }
  // Testing the mapped name means fullwidth digits count as well. A name that ends in a number is
  // either an IPv4 address or an error, never a domain.
  if (ends_in_number(*ascii))
    return parse_ipv4(*ascii);
  return ascii;
}

// Input as the parser reads it: valid UTF-8, without leading and trailing
// C0 controls and spaces, without any tab or newline.
std::string prepare_input(std::string_view raw) {
  const std::string valid = to_valid_utf8(raw);
  // A view into `valid`, which therefore has to stay alive until the copy below is done.
  std::string_view trimmed = valid;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) {
    trimmed.remove_suffix(1);
  }
  std::string prepared;
  prepared.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r')
      prepared.push_back(c);
  }
  return prepared;
}

// The rule that handles the next character. After the scheme, `file` takes the File states and
// other special schemes the SpecialAuthority states; a non-special scheme goes to PathOrAuthority
// if a slash follows and to OpaquePath if not.
enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Good for one run: progress is kept in the members, and `run` moves the result out.
class Parser {
 public:
  explicit Parser(std::string_view raw) : input_(prepare_input(raw)) {}

  Result<Url> run() {
    while (true) {
      // The end of input is passed on as kEof so that states can finish what they hold. If a state
      // steps back at the end, the cursor is below the size again, the loop goes on, and the next
      // state sees the end too.
      auto step = run_state(at(pointer_));
      if (!step)
        return Error{step.error()};
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size()))
        break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  int next() const { return at(pointer_ + 1); }
  // Holds only once `scheme` has met the colon, as `url_.scheme` is empty before that.
  bool special() const { return is_special_scheme(url_.scheme); }
  // A slash, or a backslash where the scheme treats it as one.
  bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || is_slash(c) || c == '?' || c == '#'; }

  Result<void> run_state(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (c == kEof || !is_ascii_alpha(static_cast<unsigned char>(c))) {
          return fail("relative URL without a base");
        }
        buffer_.push_back(to_ascii_lower(static_cast<char>(c)));
        state_ = State::Scheme;
        return {};
      case State::Scheme:
        return scheme(c);
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && next() == '/') {
          ++pointer_;
        } else {
          --pointer_;
        }
        return {};
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --pointer_;
        }
        return {};
      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        return {};
      case State::Authority:
        return authority(c);
      case State::Host:
        return host(c);
      case State::Port:
        return port(c);
      case State::File:
        // A `file` URL without a written host has an empty host, not an absent one.
        url_.host = "";
        state_ = is_slash(c) ? State::FileSlash : State::Path;
        if (state_ == State::Path)
          --pointer_;
        return {};
      case State::FileSlash:
        state_ = is_slash(c) ? State::FileHost : State::Path;
        if (state_ == State::Path)
          --pointer_;
        return {};
      case State::FileHost:
        return file_host(c);
      case State::PathStart:
        path_start(c);
        return {};
      case State::Path:
        path(c);
        return {};
      case State::OpaquePath:
        if (!enter_query_or_fragment(c) && c != kEof) {
          // `scheme` created the single entry, so `front()` exists. Dot segments are not resolved
          // in an opaque path.
          append_encoded(url_.path.front(), c, in_c0_control_set);
        }
        return {};
      case State::Query:
        if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          // The query was created on entering this state, so it can be dereferenced; a trailing
          // `?` leaves it present but empty.
          append_encoded(*url_.query, c, special() ? in_special_query_set : in_query_set);
        }
        return {};
      case State::Fragment:
        if (c != kEof)
          append_encoded(*url_.fragment, c, in_fragment_set);
        return {};
    }
    return {};
  }

  Result<void> scheme(int c) {
    if (c != kEof && (is_ascii_alphanumeric(static_cast<unsigned char>(c)) || c == '+' ||
                      c == '-' || c == '.')) {
      buffer_.push_back(to_ascii_lower(static_cast<char>(c)));
      return {};
    }
    if (c != ':')
      return fail("relative URL without a base");
    url_.scheme = std::move(buffer_);
    // A moved-from string has an unspecified value, and later states expect an empty buffer.
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::File;
    } else if (special()) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (next() == '/') {
      state_ = State::PathOrAuthority;
      ++pointer_;
    } else {
      url_.has_opaque_path = true;
      url_.path.emplace_back();
      state_ = State::OpaquePath;
    }
    return {};
  }

  // Looks for `@` up to the end of the authority. The text before an `@` is credentials; what
  // follows the last one is left for `host` to read.
  Result<void> authority(int c) {
    if (c == '@') {
      // The previous `@` turned out to belong to the credentials, so it is put back in encoded
      // form: `a@b@h` gives the user name `a%40b`.
      if (at_sign_seen_)
        buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char byte : buffer_) {
        // Only the first colon separates name and password. Later ones, even after another `@`,
        // are encoded into the password.
        if (byte == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username,
                       static_cast<unsigned char>(byte), in_userinfo_set);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty())
        return fail("missing host");
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return {};
  }

  Result<void> host(int c) {
    // Colons inside brackets belong to an IPv6 address and do not start a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty())
        return fail("missing host");
      auto parsed = take_host(special());
      if (!parsed)
        return parsed;
      state_ = State::Port;
    } else if (ends_authority(c)) {
      --pointer_;
      if (special() && buffer_.empty())
        return fail("missing host");
      auto parsed = take_host(special());
      if (!parsed)
        return parsed;
      state_ = State::PathStart;
    } else {
      if (c == '[')
        inside_brackets_ = true;
      if (c == ']')
        inside_brackets_ = false;
      buffer_.push_back(static_cast<char>(c));
    }
    return {};
  }

  // Parses the buffer as the URL's host and empties the buffer.
  Result<void> take_host(bool special_host) {
    auto parsed = parse_host(buffer_, special_host);
    if (!parsed)
      return Error{parsed.error()};
    url_.host = std::move(*parsed);
    buffer_.clear();
    return {};
  }

  Result<void> port(int c) {
    if (c != kEof && is_ascii_digit(static_cast<unsigned char>(c))) {
      buffer_.push_back(static_cast<char>(c));
      return {};
    }
    if (!ends_authority(c))
      return fail("invalid port");
    if (!buffer_.empty()) {
      std::uint64_t value = 0;
      for (char digit : buffer_)
        value = std::min(value * 10 + (digit - '0'), kNumberCap);
      if (value > 65535)
        return fail("invalid port");
      // A scheme without a default compares unequal to every number, so its port is stored
      // whatever it is.
      if (default_port(url_.scheme) == value) {
        url_.port.reset();
      } else {
        url_.port = static_cast<std::uint16_t>(value);
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    --pointer_;
    return {};
  }

  Result<void> file_host(int c) {
    if (!ends_authority(c)) {
      buffer_.push_back(static_cast<char>(c));
      return {};
    }
    // Leaves the terminator for the next state, whichever branch is taken.
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // The buffer is the path's first segment, not a host.
      state_ = State::Path;
      return {};
    }
    if (buffer_.empty()) {
      url_.host = "";
    } else {
      auto parsed = take_host(true);
      if (!parsed)
        return parsed;
      // Compared after parsing, so `LOCALHOST` becomes an empty host too.
      if (url_.host == "localhost")
        url_.host = "";
    }
    state_ = State::PathStart;
    return {};
  }

  void path_start(int c) {
    if (special()) {
      state_ = State::Path;
      if (c != '/' && c != '\\')
        --pointer_;
    } else if (!enter_query_or_fragment(c) && c != kEof) {
      state_ = State::Path;
      if (c != '/')
        --pointer_;
    }
  }

  void path(int c) {
    if (c != kEof && !is_slash(c) && c != '?' && c != '#') {
      append_encoded(buffer_, c, in_path_set);
      return;
    }
    const bool slash = is_slash(c);
    // A dot segment that ends the path leaves an empty segment behind to keep the final slash:
    // `/a/b/..` and `/a/.` both give `/a/`.
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      if (!slash)
        url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash)
        url_.path.emplace_back();
    } else {
      // A leading `C|` is stored as `C:`, the only form `shorten_path` protects. `|` is not in the
      // path set, so it is still unencoded here.
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path.push_back(std::move(buffer_));
    }
    buffer_.clear();
    enter_query_or_fragment(c);
  }

  void shorten_path() {
    const bool lone_drive_letter = url_.scheme == "file" && url_.path.size() == 1 &&
                                   is_windows_drive_letter(url_.path.front()) &&
                                   url_.path.front()[1] == ':';
    if (!lone_drive_letter && !url_.path.empty())
      url_.path.pop_back();
  }

  // Starts the query or the fragment at `?` or `#`; false for other input.
  bool enter_query_or_fragment(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
      return true;
    }
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
      return true;
    }
    return false;
  }

  // Callers rule out kEof first, since the cast would turn it into the byte 0xFF.
  static void append_encoded(std::string& out, int c, EncodeSet set) {
    const char byte = static_cast<char>(c);
    append_percent_encoded(out, std::string_view(&byte, 1), set);
  }

  std::string input_;
  // Index of the character being handled; it equals the input size when a state is given kEof.
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::SchemeStart;
  Url url_;
  // Text not yet assigned to a part of the URL. It has to be empty when a part is finished,
  // because later states append to it; FileHost alone hands text on, a drive letter for `path`.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

std::string Url::pathname() const {
  // The flag requires one entry in `path`, which the parser adds when it sets it. Without the
  // flag, an empty `path` gives an empty string.
  if (has_opaque_path)
    return path.front();
  std::string out;
  for (const std::string& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

Result<Url> parse_url(std::string_view input) {
  return Parser(input).run();
}

}  // namespace vrn::protocol
