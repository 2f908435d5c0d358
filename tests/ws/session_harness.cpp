/*
 * Audio goes in through send() as blocks filled with one marker value, and first_sample() reads
 * that marker back from the messages a scripted server received. In the other direction a watcher
 * coroutine takes statuses off the session's channel and stores them with their times, and the
 * wait functions poll that record from the test's thread. One mutex guards the record and the
 * closed flag; the fake echo canceller guards its own state with another.
 */
#include "session_harness.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include "support/eventually.hpp"

namespace vrn::test {

ws::SessionTiming fast_timing() {
  ws::SessionTiming timing;
  // Keep these rising: the reconnect tests tell which entry was waited for by bounding the gap
  // between connections, for example at least 50 ms but under 600 ms after a reset.
  timing.reconnect_delays = {50ms, 150ms, 300ms, 600ms, 1000ms};
  timing.stable_connection = 300ms;
  timing.stats_period = 100ms;
  timing.watchdog_cooldown = 1000ms;
  // Long enough that a loaded machine never trips them; the tests of the
  // limits themselves set short ones.
  timing.handshake_limit = 2s;
  timing.send_limit = 2s;
  timing.idle_limit = 2s;
  return timing;
}

WsTestServer::Options scripted(std::vector<ConnectionScript> scripts,
                               std::optional<TestCertificates> tls) {
  WsTestServer::Options options;
  options.scripts = std::move(scripts);
  options.tls = std::move(tls);
  return options;
}

std::vector<std::int16_t> frame_of(std::int16_t marker, std::size_t samples) {
  return std::vector<std::int16_t>(samples, marker);
}

std::optional<std::int16_t> first_sample(const std::string& message) {
  const std::string prefix = R"("data":")";
  if (message.find(R"("type":"audio_ch")") == std::string::npos)
    return std::nullopt;
  const std::size_t start = message.find(prefix);
  if (start == std::string::npos)
    return std::nullopt;
  // Four base64 characters decode to three bytes, enough for one 16-bit sample sent low byte
  // first: "AQAB" gives 01 00 01, so the marker is 1.
  const std::string data = message.substr(start + prefix.size(), 4);
  unsigned char bytes[3];
  if (EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(data.data()), 4) < 2) {
    return std::nullopt;
  }
  return static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8));
}

bool is_audio(const ReceivedMessage& message) {
  return message.payload.starts_with(R"({"type":"audio_ch")");
}
bool is_stats(const ReceivedMessage& message) {
  return message.payload.starts_with(R"({"type":"aec_stats")");
}
std::size_t count_stats(const ConnectionRecord& connection) {
  std::size_t count = 0;
  for (const auto& message : connection.messages)
    count += is_stats(message) ? 1 : 0;
  return count;
}

aec::AecStats FakeAec::stats() {
  std::lock_guard lock(mutex_);
  ++stats_count_;
  // A queued sequence wins over stats_, so values from set_stats() or a reinitialisation are
  // overwritten by the next call while entries remain.
  if (!upcoming_.empty()) {
    stats_ = upcoming_.back();
    upcoming_.pop_back();
  }
  return stats_;
}
Result<void> FakeAec::reinitialize() {
  std::lock_guard lock(mutex_);
  ++reinit_count_;
  // Used once: a second reinitialisation leaves stats_ as it is unless a new value was set.
  if (after_reinit_)
    stats_ = *std::exchange(after_reinit_, std::nullopt);
  return {};
}
void FakeAec::set_stats(aec::AecStats stats) {
  std::lock_guard lock(mutex_);
  stats_ = stats;
}
void FakeAec::set_stats_sequence(std::vector<aec::AecStats> sequence) {
  std::lock_guard lock(mutex_);
  upcoming_.assign(sequence.rbegin(), sequence.rend());
}
void FakeAec::set_stats_after_reinit(aec::AecStats stats) {
  std::lock_guard lock(mutex_);
  after_reinit_ = stats;
}
int FakeAec::reinit_count() const {
  std::lock_guard lock(mutex_);
  return reinit_count_;
}
int FakeAec::stats_count() const {
  std::lock_guard lock(mutex_);
  return stats_count_;
}

aec::AecStats echo_stats() {
  return {0.5, 2.0, 40u, 0.9, 0.95};
}
aec::AecStats clean_stats() {
  return {12.5, -3.0, 40u, 0.1, 0.2};
}

SessionHarness::SessionHarness(std::string url, ws::SessionOptions options, aec::AecHandle aec,
                               std::string session) {
  auto [audio_tx, audio_rx] = queue::make_audio_queue().value();
  audio_tx_.emplace(std::move(audio_tx));
  auto [status_tx, status_rx] = ws::make_status_channel();
  // Copied, not moved, because the watcher needs a receiver of its own while current() reads this
  // one.
  status_rx_.emplace(status_rx);
  watcher_ = runtime_.spawn(watch(status_rx, this));
  task_ = runtime_.spawn(ws::run_session(std::move(url), std::move(session), std::move(audio_rx),
                                         std::move(status_tx), std::move(aec), std::move(options)));
}

SessionHarness::~SessionHarness() {
  task_.cancel();
  watcher_.cancel();
  // The watcher holds a raw pointer to this object, and mutex_ and statuses_ are destroyed before
  // runtime_, so it has to finish first. The wait is bounded at 500 sleeps of 2 ms, about one
  // second.
  for (int i = 0; i < 500 && !(task_.finished() && watcher_.finished()); ++i) {
    std::this_thread::sleep_for(2ms);
  }
}

boost::asio::awaitable<void> SessionHarness::watch(ws::StatusReceiver rx, SessionHarness* self) {
  while (auto status = co_await rx.next()) {
    // Scoped to one iteration, so the mutex is never held across the co_await.
    std::lock_guard lock(self->mutex_);
    self->statuses_.push_back({Clock::now(), *status});
  }
  std::lock_guard lock(self->mutex_);
  self->channel_closed_ = true;
}

bool SessionHarness::send(std::int16_t marker, Channel channel) {
  const auto samples = frame_of(marker);
  return audio_tx_ && audio_tx_->try_send(channel, samples);
}

// Status changes come milliseconds apart; poll finely so that waits end
// close to the change they wait for.
constexpr std::chrono::milliseconds kPoll{1};

bool SessionHarness::wait_finished(std::chrono::milliseconds limit) const {
  return eventually([&] { return task_.finished(); }, limit, kPoll);
}

bool SessionHarness::wait_for_status(ws::Status::Kind kind, std::chrono::milliseconds limit,
                                     std::size_t times) const {
  return eventually(
      [&] {
        // Counts the whole history, so a status that has already passed still satisfies the wait;
        // to await Streaming after a reconnect, ask for two.
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
                   statuses_.begin(), statuses_.end(),
                   [kind](const PublishedStatus& p) { return p.status.kind == kind; })) >= times;
      },
      limit, kPoll);
}

bool SessionHarness::wait_channel_closed(std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        std::lock_guard lock(mutex_);
        return channel_closed_;
      },
      limit, kPoll);
}

std::vector<PublishedStatus> SessionHarness::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

std::vector<ws::Status> SessionHarness::status_sequence() const {
  std::vector<ws::Status> sequence;
  // statuses() locks and returns a copy, so taking the non-recursive mutex here as well would
  // deadlock. Connecting, Connecting, Streaming, Connecting folds to Connecting, Streaming,
  // Connecting.
  for (const auto& published : statuses()) {
    if (sequence.empty() || !(sequence.back() == published.status)) {
      sequence.push_back(published.status);
    }
  }
  return sequence;
}

}  // namespace vrn::test
