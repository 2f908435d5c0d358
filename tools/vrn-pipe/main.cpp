// vrn-pipe --rate R --channels C [--block N]
// Interleaved 32-bit float little-endian audio on standard input goes through
// a channel pipeline (no echo canceller) in callbacks of N samples per
// channel; every 16 kHz mono frame it returns is written to standard output
// as 16-bit little-endian samples.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/diag.hpp"
#include "pipeline/channel_pipeline.hpp"

namespace {

// Turns the command line into a rate, a channel count and a block size, builds one pipeline from
// them, then loops: fill a buffer, push it, write out the frames that come back. A single buffer
// is reused for the whole run, and a buffer that comes back short is the signal that input has
// ended. Bad arguments exit with 2, failures while creating the pipeline, reading or writing with
// 1.
constexpr const char* kUsage = "usage: vrn-pipe --rate R --channels C [--block N]";

// The whole text must be a decimal number that fits 32 bits, so "48k", "-1" and an empty argument
// are all rejected.
bool parse_number(std::string_view text, std::uint32_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool read_fully(std::vector<float>& buffer, std::size_t& got) {
  auto* bytes = reinterpret_cast<char*>(buffer.data());
  const std::size_t want = buffer.size() * sizeof(float);
  std::size_t have = 0;
  // A pipe may deliver fewer bytes than asked for, so reading goes on until the buffer is full or
  // input ends.
  while (have < want) {
    const ssize_t n = ::read(STDIN_FILENO, bytes + have, want - have);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  // Trailing bytes that don't complete a float are dropped: 10 bytes give 2 samples.
  got = have / sizeof(float);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t rate = 0, channels = 0, block = 512;
  bool have_rate = false, have_channels = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::uint32_t* target = arg == "--rate"       ? &rate
                            : arg == "--channels" ? &channels
                            : arg == "--block"    ? &block
                                                  : nullptr;
    // The bounds check must come before ++i, which steps onto the option's value.
    if (target == nullptr || i + 1 >= argc || !parse_number(argv[++i], *target)) {
      vrn::diag::line(kUsage);
      return 2;
    }
    have_rate |= target == &rate;
    have_channels |= target == &channels;
  }
  // The upper limit keeps the 16-bit cast below lossless; 65536 would become 0.
  if (!have_rate || !have_channels || channels == 0 || channels > 65535 || block == 0) {
    vrn::diag::line(kUsage);
    return 2;
  }

  auto created = vrn::pipeline::ChannelPipeline::create(rate, static_cast<std::uint16_t>(channels),
                                                        nullptr, vrn::pipeline::AecRole::Capture);
  if (!created) {
    vrn::diag::line("vrn-pipe: " + created.error());
    return 1;
  }
  vrn::pipeline::ChannelPipeline& pipeline = created.value();

  // Widening block first keeps the product from wrapping at 32 bits.
  std::vector<float> buffer(std::size_t{block} * channels);
  std::vector<unsigned char> out(vrn::pipeline::kFrameSamples * 2);
  for (;;) {
    std::size_t got = 0;
    if (!read_fully(buffer, got)) {
      vrn::diag::line(std::string("vrn-pipe: read failed: ") + std::strerror(errno));
      return 1;
    }
    if (got == 0)
      break;
    for (vrn::pipeline::Frame frame : pipeline.push(std::span<const float>(buffer).first(got))) {
      for (std::size_t i = 0; i < frame.size(); ++i) {
        // Going unsigned makes the shift well defined: -2 becomes 0xFFFE, written as FE, FF.
        const auto value = static_cast<std::uint16_t>(frame[i]);
        out[2 * i] = static_cast<unsigned char>(value);
        out[2 * i + 1] = static_cast<unsigned char>(value >> 8);
      }
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
        vrn::diag::line("vrn-pipe: write failed");
        return 1;
      }
    }
    if (got < buffer.size())
      break;
  }
  // Output is buffered, so a late write error may only show up here.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
