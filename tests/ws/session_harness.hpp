// Runs one meeting session on a real runtime against a real server and
// records what it publishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aec/aec_processor.hpp"
#include "queue/audio_queue.hpp"
#include "runtime/runtime.hpp"
#include "support/ws_test_server.hpp"
#include "ws/session.hpp"
#include "ws/status_channel.hpp"

namespace vrn::test {

using namespace std::chrono_literals;

// Short durations with the same proportions as production's, but for the
// handshake, send and idle limits.
ws::SessionTiming fast_timing();

// A server that runs `scripts` on its connections in turn, over TLS with
// `tls` when given.
WsTestServer::Options scripted(std::vector<ConnectionScript> scripts,
                               std::optional<TestCertificates> tls = std::nullopt);

// Samples of one frame, every sample set to `marker`.
std::vector<std::int16_t> frame_of(std::int16_t marker, std::size_t samples = queue::kFrameSamples);

// The first sample of an audio_ch message's data, decoded; nullopt for any
// other message.
std::optional<std::int16_t> first_sample(const std::string& message);
bool is_audio(const ReceivedMessage& message);
bool is_stats(const ReceivedMessage& message);
std::size_t count_stats(const ConnectionRecord& connection);

// An echo canceller whose statistics the test chooses.
class FakeAec final : public aec::AecProcessor {
 public:
  Result<void> analyze_render(std::span<const float, aec::kBlockSamples>) override { return {}; }
  Result<void> process_capture(std::span<float, aec::kBlockSamples>) override { return {}; }
  aec::AecStats stats() override;
  Result<void> reinitialize() override;

  void set_stats(aec::AecStats stats);
  // One snapshot per stats() call in this order; the last one then stays.
  void set_stats_sequence(std::vector<aec::AecStats> sequence);
  // What stats() reports after the next reinitialisation.
  void set_stats_after_reinit(aec::AecStats stats);
  int reinit_count() const;
  int stats_count() const;

 private:
  mutable std::mutex mutex_;
  aec::AecStats stats_;
  std::vector<aec::AecStats> upcoming_;  // reversed: the next one last
  std::optional<aec::AecStats> after_reinit_;
  int reinit_count_ = 0;
  int stats_count_ = 0;
};

// Statistics that meet the watchdog's echo condition, and ones that do not.
aec::AecStats echo_stats();
aec::AecStats clean_stats();

struct PublishedStatus {
  Clock::time_point at;
  ws::Status status;
};

class SessionHarness {
 public:
  SessionHarness(std::string url, ws::SessionOptions options, aec::AecHandle aec = nullptr,
                 std::string session = "s1");
  ~SessionHarness();

  bool send(std::int16_t marker, Channel channel = Channel::You);
  void close_queue() { audio_tx_.reset(); }
  // The queue's drop ledger, as the capture paths count into it; not after
  // close_queue.
  queue::DropLedger& drops() const { return audio_tx_->drops(); }
  void abort() { task_.cancel(); }

  bool wait_finished(std::chrono::milliseconds limit) const;
  bool task_finished() const { return task_.finished(); }
  // Waits until a status of `kind` has been seen `times` times.
  bool wait_for_status(ws::Status::Kind kind, std::chrono::milliseconds limit,
                       std::size_t times = 1) const;
  // Waits until the watcher saw the channel close.
  bool wait_channel_closed(std::chrono::milliseconds limit) const;

  std::vector<PublishedStatus> statuses() const;
  // The distinct statuses seen, consecutive repeats folded.
  std::vector<ws::Status> status_sequence() const;
  ws::Status current() const { return status_rx_->current(); }

 private:
  static boost::asio::awaitable<void> watch(ws::StatusReceiver rx, SessionHarness* self);

  runtime::Runtime runtime_;
  std::optional<queue::AudioSender> audio_tx_;
  std::optional<ws::StatusReceiver> status_rx_;
  runtime::TaskHandle task_;
  runtime::TaskHandle watcher_;
  mutable std::mutex mutex_;
  std::vector<PublishedStatus> statuses_;
  bool channel_closed_ = false;
};

}  // namespace vrn::test
