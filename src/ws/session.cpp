#include "ws/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "common/diag.hpp"
#include "protocol/aec_stats_message.hpp"
#include "protocol/audio_message.hpp"
#include "queue/drop_ledger.hpp"
#include "runtime/capture_counters.hpp"
#include "ws/meeting_socket.hpp"
#include "ws/reconnect_policy.hpp"
#include "ws/socket_url.hpp"
#include "ws/tls_roots.hpp"
#include "ws/wall_clock.hpp"
#include "ws/watchdog.hpp"

namespace vrn::ws {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPairingRejected = "Pairing rejected";
// How often stretches of dropped audio are looked for.
constexpr milliseconds kDropReportPeriod{200};

// An abort stops the task where it is: each step returns at once and the
// task ends without publishing anything more.
bool aborted(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Why an attempt failed, for the line before giving up; never the URL.
std::string attempt_failure_text(const ConnectFailure& failure) {
  if (!failure.upgrade_status)
    return failure.text;
  return failure.text + " (HTTP " + std::to_string(*failure.upgrade_status) + ")";
}

// Why an open connection ended, for the line before giving up.
std::string connection_end_text(std::optional<std::uint16_t> close_code, bool close_frame,
                                const std::optional<std::string>& send_error) {
  if (close_code)
    return "closed by the server with code " + std::to_string(*close_code);
  if (close_frame)
    return "closed by the server without a code";
  return send_error.value_or("connection lost");
}

// The task's end of the audio queue: non-blocking reads, discarding, and a
// wait on the queue's wake-up descriptor from the task's executor. The queue
// owns the descriptor: it is released, never closed, here.
class AudioFeed {
 public:
  AudioFeed(const asio::any_io_executor& executor, queue::AudioReceiver& audio_rx)
      : audio_rx_(audio_rx), descriptor_(executor, audio_rx.wake_fd()) {}
  ~AudioFeed() { descriptor_.release(); }
  AudioFeed(const AudioFeed&) = delete;
  AudioFeed& operator=(const AudioFeed&) = delete;

  std::optional<queue::AudioItem> try_receive() { return audio_rx_.try_receive(); }
  bool closed() const { return audio_rx_.closed(); }

  // Audio that no connection carries is dropped, and counted as such in the
  // queue's ledger.
  void discard(const queue::AudioItem& item) { dropped(item.channel(), item.samples().size()); }
  void dropped(Channel channel, std::size_t samples) {
    audio_rx_.drops().note_dropped(channel, queue::DropCause::NoConnection, samples);
  }
  void delivered(Channel channel) {
    audio_rx_.drops().note_delivered(channel, queue::DropCause::NoConnection);
  }
  void discard_queued() {
    while (auto stale = try_receive())
      discard(*stale);
  }

  // Completes once an item or the close may be there (spuriously at times),
  // or when cancelled.
  asio::awaitable<void> wait() {
    if (!audio_rx_.prepare_wait())
      co_return;
    co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kAsResult);
    audio_rx_.finish_wait();
  }

 private:
  queue::AudioReceiver& audio_rx_;
  asio::posix::stream_descriptor descriptor_;
};

// Waits on `timer` until `deadline`; completes early when cancelled.
asio::awaitable<void> sleep_until(asio::steady_timer& timer, steady_clock::time_point deadline) {
  timer.expires_at(deadline);
  co_await timer.async_wait(kAsResult);
}

// Where checking for a ready event starts: a fresh random source each time,
// so that no source can starve the others.
class SourceOrder {
 public:
  std::size_t first_of(std::size_t sources) {
    return std::uniform_int_distribution<std::size_t>(0, sources - 1)(random_);
  }

 private:
  std::minstd_rand random_{std::random_device{}()};
};

// One statistics tick: a snapshot, the watchdog's verdict, and the message.
// The message carries the snapshot from before a reinitialisation and the
// counters from after it.
std::string statistics_tick(aec::AecProcessor& aec, Watchdog& watchdog) {
  using runtime::AEC_RESET_REQUESTED;
  using runtime::GAP_FILLS;
  using runtime::RESETS;
  using runtime::ROUTE_REBUILDS;
  const aec::AecStats stats = aec.stats();
  const bool forced = AEC_RESET_REQUESTED.exchange(false);
  if (watchdog.on_tick(stats, forced, wall_clock_now())) {
    if (const auto reset = aec.reinitialize(); reset) {
      RESETS.fetch_add(1, std::memory_order_relaxed);
      diag::line(forced ? "aec watchdog: processor reinitialized (forced=true)"
                        : "aec watchdog: processor reinitialized (forced=false)");
    } else {
      diag::line("aec watchdog: reinitialization failed: " + reset.error());
    }
  }
  return protocol::encode_aec_stats(protocol::AecStatsMessage{
      stats.erle, stats.erl, stats.delay_ms, stats.residual, stats.residual_max,
      RESETS.load(std::memory_order_relaxed), GAP_FILLS.load(std::memory_order_relaxed),
      ROUTE_REBUILDS.load(std::memory_order_relaxed)});
}

// A. One attempt: the open connection, or why there is none.
asio::awaitable<std::variant<MeetingSocket, ConnectFailure>> attempt_connection(
    const Result<SocketUrl>& url, const ConnectSettings& settings) {
  if (!url)
    co_return ConnectFailure{std::nullopt, url.error()};
  co_return co_await MeetingSocket::connect(*url, settings);
}

// How streaming ended.
struct StreamEnd {
  bool queue_closed = false;  // the producers are gone; a close frame went out
  std::optional<std::uint16_t> close_code;
  std::string failure;  // why the connection ended, for the line before giving up
};

StreamEnd connection_ended(const MeetingSocket& socket,
                           const std::optional<std::string>& send_error) {
  // A close frame counts even when a failed send noticed the end first.
  const std::optional<std::uint16_t> close_code = socket.close_code();
  const std::optional<ConnectionEnd> end = socket.ended();
  return {false, close_code, connection_end_text(close_code, end && end->close_frame, send_error)};
}

// B. Streaming: every queued block as one message and, with a canceller,
// statistics every period, until the connection ends or the queue closes.
// Serves one ready source at a time, checking from a random one.
asio::awaitable<StreamEnd> stream(MeetingSocket& socket, AudioFeed& audio, aec::AecProcessor* aec,
                                  Watchdog& watchdog, milliseconds stats_period) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  SourceOrder order;
  // The first tick completes at once and is consumed here.
  auto next_tick = steady_clock::now() + stats_period;
  const std::size_t sources = aec ? 3 : 2;  // the timer only with a canceller
  for (;;) {
    enum class Source { Audio, Inbound, Timer };
    bool served = false;
    const std::size_t first = order.first_of(sources);
    for (std::size_t i = 0; i < sources && !served; ++i) {
      const auto source = static_cast<Source>((first + i) % sources);
      if (source == Source::Audio) {
        if (auto item = audio.try_receive()) {
          served = true;
          const std::string message = protocol::encode_frame(item->channel(), item->samples());
          const Channel channel = item->channel();
          const std::size_t samples = item->samples().size();
          item.reset();
          const Result<void> sent = co_await socket.send_text(message);
          if (aborted(cancel_state))
            co_return StreamEnd{};
          if (!sent) {
            audio.dropped(channel, samples);
            co_return connection_ended(socket, sent.error());
          }
          audio.delivered(channel);
        } else if (audio.closed()) {
          co_await socket.close_without_code();
          co_return StreamEnd{true, std::nullopt, {}};
        }
      } else if (source == Source::Inbound) {
        if (socket.ended())
          co_return connection_ended(socket, std::nullopt);
      } else if (steady_clock::now() >= next_tick) {
        served = true;
        const std::string message = statistics_tick(*aec, watchdog);
        // No catch-up: the next tick is a full period after this one.
        next_tick = steady_clock::now() + stats_period;
        const Result<void> sent = co_await socket.send_text(message);
        if (aborted(cancel_state))
          co_return StreamEnd{};
        if (!sent)
          co_return connection_ended(socket, sent.error());
      }
    }
    if (served)
      continue;
    if (aec) {
      co_await (audio.wait() || socket.wait_ended() || sleep_until(timer, next_tick));
    } else {
      co_await (audio.wait() || socket.wait_ended());
    }
    if (aborted(cancel_state))
      co_return StreamEnd{};
  }
}

enum class Waited { DelayPassed, QueueClosed };

// D. Waits `delay` on the monotonic clock; audio that arrives meanwhile is
// discarded at once. Checks the two sources from a random one each time.
asio::awaitable<Waited> wait_before_retry(AudioFeed& audio, milliseconds delay) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  SourceOrder order;
  const auto resume_at = steady_clock::now() + delay;
  for (;;) {
    enum class Source { Audio, Delay };
    bool served = false;
    const std::size_t first = order.first_of(2);
    for (std::size_t i = 0; i < 2 && !served; ++i) {
      if (static_cast<Source>((first + i) % 2) == Source::Audio) {
        if (auto item = audio.try_receive()) {
          audio.discard(*item);
          served = true;
        } else if (audio.closed()) {
          co_return Waited::QueueClosed;
        }
      } else if (steady_clock::now() >= resume_at) {
        co_return Waited::DelayPassed;
      }
    }
    if (served)
      continue;
    co_await (audio.wait() || sleep_until(timer, resume_at));
    if (aborted(cancel_state))
      co_return Waited::DelayPassed;
  }
}

// E. Giving up: the final status, then why the last attempt or connection
// failed and that the session gave up.
void give_up(StatusPublisher& status_tx, const std::string& session,
             const std::string& last_failure, const Status& final_status) {
  status_tx.publish(final_status);
  diag::line("session " + session + ": last failure: " + last_failure);
  diag::line("session " + session + ": gave up");
}

// A to E, the session's steps, until it gives up, the audio queue closes or
// the task is aborted.
asio::awaitable<void> session_steps(const std::string& session, const Result<SocketUrl>& socket_url,
                                    const ConnectSettings& connect_settings,
                                    const SessionTiming& timing, AudioFeed& audio,
                                    StatusPublisher& status_tx, aec::AecProcessor* aec) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  const ReconnectPolicy policy(timing.reconnect_delays, timing.stable_connection);

  // Task state, kept across connections.
  Watchdog watchdog(timing.watchdog_cooldown);
  std::size_t attempt = 0;
  // Why the last attempt or connection failed, for the line before giving up.
  std::string last_failure;

  for (;;) {
    // A. Attempt.
    status_tx.publish(Status::connecting());
    auto connected = co_await attempt_connection(socket_url, connect_settings);
    if (aborted(cancel_state))
      co_return;

    std::optional<std::uint16_t> close_code;
    std::optional<milliseconds> connected_for;  // empty: no connection was opened
    if (const auto* failure = std::get_if<ConnectFailure>(&connected)) {
      last_failure = attempt_failure_text(*failure);
      if (failure->upgrade_status && ReconnectPolicy::refuses_pairing(*failure->upgrade_status)) {
        give_up(status_tx, session, last_failure, Status::error(std::string(kPairingRejected)));
        co_return;
      }
    } else {
      // B. Streaming.
      MeetingSocket socket = std::move(std::get<MeetingSocket>(connected));
      const WallTime connected_at = wall_clock_now();
      // Nothing queued before the connection opened is sent. Draining before
      // Streaming is published makes that status mean: from now on every
      // block is sent.
      audio.discard_queued();
      status_tx.publish(Status::streaming());
      const StreamEnd end = co_await stream(socket, audio, aec, watchdog, timing.stats_period);
      if (aborted(cancel_state))
        co_return;
      if (end.queue_closed) {
        status_tx.publish(Status::idle());
        co_return;
      }
      close_code = end.close_code;
      last_failure = end.failure;
      connected_for = wall_elapsed(connected_at, wall_clock_now());
    }  // the connection and its timer end here

    // C. Connection ended.
    const std::optional<Retry> retry =
        policy.after_connection_end(close_code, attempt, connected_for);
    if (!retry) {
      give_up(status_tx, session, last_failure, Status::idle());
      co_return;
    }
    attempt = retry->attempt;

    // D. Waiting.
    const Waited waited = co_await wait_before_retry(audio, retry->delay);
    if (aborted(cancel_state))
      co_return;
    if (waited == Waited::QueueClosed) {
      status_tx.publish(Status::idle());
      co_return;
    }
  }
}

// Tells the stretches of dropped audio every period until cancelled. The
// session runs it beside its steps, so a stretch is told within a period
// whether the session is connecting, streaming, sending or waiting to retry.
asio::awaitable<void> report_drops(queue::DropReporter& reporter) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await sleep_until(timer, steady_clock::now() + kDropReportPeriod);
    if (aborted(cancel_state))
      co_return;
    reporter.report();
  }
}

}  // namespace

asio::awaitable<void> run_session(std::string url, std::string session,
                                  queue::AudioReceiver audio_rx, StatusPublisher status_tx,
                                  aec::AecHandle aec) {
  // A named object, not a temporary: g++ 12 frees a class prvalue passed by
  // value to a coroutine inside co_await without having built it (abort at
  // the end of the session).
  SessionOptions options;
  co_await run_session(std::move(url), std::move(session), std::move(audio_rx),
                       std::move(status_tx), std::move(aec), std::move(options));
}

asio::awaitable<void> run_session(std::string url, std::string session,
                                  queue::AudioReceiver audio_rx, StatusPublisher status_tx,
                                  aec::AecHandle aec, SessionOptions options) {
  const SessionTiming& timing = options.timing;
  const auto executor = co_await asio::this_coro::executor;
  const ConnectSettings connect_settings{
      timing.handshake_limit, timing.send_limit, timing.idle_limit,
      options.trusted_roots_pem.empty() ? public_web_roots_pem()
                                        : std::string_view(options.trusted_roots_pem)};
  const Result<SocketUrl> socket_url = parse_socket_url(url);
  std::optional<AudioFeed> audio(std::in_place, executor, audio_rx);
  {
    // Audio that never reaches the service is told on standard error; a
    // stretch still open when the steps end is told as the reporter closes.
    queue::DropReporter drop_reporter(audio_rx.drops());
    co_await (session_steps(session, socket_url, connect_settings, timing, *audio, status_tx,
                            aec.get()) ||
              report_drops(drop_reporter));
  }

  // F. End: release the canceller, the status sender (closing the channel)
  // and the queue receiver (closing the queue for the producers).
  aec.reset();
  audio.reset();  // before the queue can close its descriptor
  { StatusPublisher closing = std::move(status_tx); }
  { queue::AudioReceiver closing = std::move(audio_rx); }
}

}  // namespace vrn::ws
