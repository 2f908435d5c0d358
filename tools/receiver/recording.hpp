// What the receiver keeps of a meeting: one WAV per channel, a CSV of the
// statistics messages, and the counts its summary reports. Touched only by
// the receiver's one network thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/wav_writer.hpp"

namespace vrn::tools::receiver {

class Recording {
 public:
  static Result<Recording> create(const std::string& out_dir);
  Recording(Recording&&) noexcept = default;
  Recording& operator=(Recording&&) = delete;

  // A new WebSocket connection was accepted; returns its number (from 1).
  int connection_opened();
  void connection_closed(int connection);
  void upgrade_refused(unsigned status);
  // The upgrade request carried a header the helper must not send.
  void handshake_violation(std::string_view header);
  void server_close_sent() { ++closes_sent_; }
  void client_close_received(std::uint16_t code);

  // One inbound message; malformed ones are counted and reported, never fatal.
  void text_message(int connection, std::string_view text);
  void binary_message();

  // Called with each audio message's samples once recorded.
  using AudioListener = std::function<void(Channel, std::span<const std::int16_t>)>;
  void listen_to_audio(AudioListener listener) { audio_listener_ = std::move(listener); }

  // "key: value" lines, one per figure.
  std::string summary() const;

 private:
  Recording(WavWriter you, WavWriter them, std::FILE* stats_csv);
  void malformed(std::string_view why);
  double seconds_since_start() const;

  // When a channel's frames arrived: audio the helper dropped shows as time
  // that passed without frames to fill it.
  struct Arrivals {
    std::optional<std::chrono::steady_clock::time_point> first, last;
    std::uint64_t long_waits = 0;  // pauses of more than kLongWait between frames
  };
  void frame_arrived(Arrivals& arrivals);
  std::string missing_seconds(const Arrivals& arrivals, const WavWriter& wav) const;

  using Clock = std::chrono::steady_clock;
  WavWriter you_;
  WavWriter them_;
  Arrivals you_arrivals_;
  Arrivals them_arrivals_;
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, FileCloser> stats_csv_;
  AudioListener audio_listener_;
  Clock::time_point started_ = Clock::now();
  Clock::duration connected_ = Clock::duration::zero();
  Clock::time_point current_open_{};
  int open_connections_ = 0;
  int connections_ = 0;
  std::uint64_t stats_messages_ = 0;
  std::uint64_t malformed_ = 0;
  std::uint64_t refused_401_ = 0;
  std::uint64_t refused_404_ = 0;
  std::uint64_t refused_other_ = 0;
  std::uint64_t handshake_violations_ = 0;
  std::uint64_t closes_sent_ = 0;
  std::uint64_t client_closes_ = 0;
  std::uint64_t client_closes_with_code_ = 0;
  std::uint64_t last_gap_fills_ = 0;
  std::uint64_t last_resets_ = 0;
  std::uint64_t last_route_rebuilds_ = 0;
};

}  // namespace vrn::tools::receiver
