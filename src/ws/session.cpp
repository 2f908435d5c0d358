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
#include "ws/socket_url.hpp"
#include "ws/tls_roots.hpp"

namespace vrn::ws {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPairingRejected = "Pairing rejected";

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Later minus earlier, or 0 when the wall clock has gone back.
std::uint64_t elapsed_ms(std::uint64_t earlier, std::uint64_t later) {
  return later > earlier ? later - earlier : 0;
}

bool is_final_close_code(std::uint16_t code) {
  return code == 4000 || code == 4002 || code == 4004;
}

bool is_refusal_status(unsigned status) {
  return status == 401 || status == 426 || status == 451;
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

// The queue's wake-up descriptor, waited on from the task's executor. The
// queue owns the descriptor: it is released, never closed, here.
class QueueWake {
 public:
  QueueWake(const asio::any_io_executor& executor, queue::AudioReceiver& audio_rx)
      : audio_rx_(audio_rx), descriptor_(executor, audio_rx.wake_fd()) {}
  ~QueueWake() { descriptor_.release(); }
  QueueWake(const QueueWake&) = delete;
  QueueWake& operator=(const QueueWake&) = delete;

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
  using runtime::AEC_RESET_REQUESTED;
  using runtime::GAP_FILLS;
  using runtime::RESETS;
  using runtime::ROUTE_REBUILDS;

  const SessionTiming& timing = options.timing;
  auto executor = co_await asio::this_coro::executor;
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  // An abort stops the task where it is: nothing more is published.
  auto aborted = [&cancel_state] {
    return cancel_state.cancelled() != asio::cancellation_type::none;
  };

  const ConnectSettings connect_settings{
      timing.handshake_limit, timing.send_limit, timing.idle_limit,
      options.trusted_roots_pem.empty() ? public_web_roots_pem()
                                        : std::string_view(options.trusted_roots_pem)};
  const Result<SocketUrl> socket_url = parse_socket_url(url);

  std::optional<QueueWake> queue_wake(std::in_place, executor, audio_rx);
  // Audio that never reaches the service is told on standard error.
  const queue::DropReporter drop_reporter;
  auto discard = [](const queue::AudioItem& item) {
    queue::note_dropped(item.channel(), queue::DropCause::NoConnection, item.samples().size());
  };
  asio::steady_timer timer(executor);
  SourceOrder order;

  // Task state, kept across connections.
  std::size_t attempt = 0;
  std::optional<std::uint64_t> connected_since_ms;
  std::optional<std::string> pending_error;
  // Why the last attempt or connection failed, for the line before giving up.
  std::string last_failure = socket_url ? std::string() : socket_url.error();
  std::uint32_t bad_ticks = 0;
  std::uint64_t last_reinit_ms = 0;

  enum class Step { Attempt, GiveUp, End };
  Step step = Step::Attempt;

  while (step == Step::Attempt) {
    // A. Attempt.
    status_tx.publish(Status::connecting());
    pending_error.reset();
    std::optional<MeetingSocket> socket;
    if (socket_url) {
      auto connected = co_await MeetingSocket::connect(*socket_url, connect_settings);
      if (aborted())
        co_return;
      if (auto* failure = std::get_if<ConnectFailure>(&connected)) {
        last_failure = attempt_failure_text(*failure);
        if (failure->upgrade_status && is_refusal_status(*failure->upgrade_status)) {
          pending_error = std::string(kPairingRejected);
          step = Step::GiveUp;
          break;
        }
      } else {
        socket.emplace(std::move(std::get<MeetingSocket>(connected)));
      }
    }

    // B. Streaming.
    std::optional<std::uint16_t> close_code;
    if (socket) {
      connected_since_ms = wall_clock_ms();
      status_tx.publish(Status::streaming());
      while (auto stale = audio_rx.try_receive())
        discard(*stale);  // nothing queued before the connection opened is sent

      // The first tick completes at once and is consumed here.
      auto next_tick = steady_clock::now() + timing.stats_period;
      const std::size_t sources = aec ? 3 : 2;  // the timer only with a canceller
      bool connection_open = true;
      std::optional<std::string> send_error;
      while (connection_open) {
        enum class Source { Audio, Inbound, Timer };
        bool served = false;
        const std::size_t first = order.first_of(sources);
        for (std::size_t i = 0; i < sources && !served && connection_open; ++i) {
          const auto source = static_cast<Source>((first + i) % sources);
          if (source == Source::Audio) {
            if (auto item = audio_rx.try_receive()) {
              served = true;
              const std::string message = protocol::encode_frame(item->channel(), item->samples());
              const Channel channel = item->channel();
              const std::size_t samples = item->samples().size();
              item.reset();
              const Result<void> sent = co_await socket->send_text(message);
              if (aborted())
                co_return;
              if (sent) {
                queue::note_delivered(channel, queue::DropCause::NoConnection);
              } else {
                send_error = sent.error();
                queue::note_dropped(channel, queue::DropCause::NoConnection, samples);
                connection_open = false;
              }
            } else if (audio_rx.closed()) {
              co_await socket->close_without_code();
              if (aborted())
                co_return;
              status_tx.publish(Status::idle());
              step = Step::End;
              connection_open = false;
            }
          } else if (source == Source::Inbound) {
            if (socket->ended())
              connection_open = false;
          } else if (steady_clock::now() >= next_tick) {
            served = true;
            // Statistics step.
            const aec::AecStats stats = aec->stats();
            const bool echo = stats.erle && *stats.erle <= 1.0 && stats.residual_max &&
                              *stats.residual_max >= 0.85;
            bad_ticks = echo ? bad_ticks + 1 : 0;
            const bool forced = AEC_RESET_REQUESTED.exchange(false);
            const std::uint64_t now_ms = wall_clock_ms();
            if (forced || (bad_ticks >= 2 &&
                           elapsed_ms(last_reinit_ms, now_ms) >=
                               static_cast<std::uint64_t>(timing.watchdog_cooldown.count()))) {
              aec->reinitialize();
              RESETS.fetch_add(1, std::memory_order_relaxed);
              bad_ticks = 0;
              last_reinit_ms = now_ms;
              diag::line(forced ? "aec watchdog: processor reinitialized (forced=true)"
                                : "aec watchdog: processor reinitialized (forced=false)");
            }
            const std::string message = protocol::encode_aec_stats(protocol::AecStatsMessage{
                stats.erle, stats.erl, stats.delay_ms, stats.residual, stats.residual_max,
                RESETS.load(std::memory_order_relaxed), GAP_FILLS.load(std::memory_order_relaxed),
                ROUTE_REBUILDS.load(std::memory_order_relaxed)});
            // No catch-up: the next tick is a full period after this one.
            next_tick = steady_clock::now() + timing.stats_period;
            const Result<void> sent = co_await socket->send_text(message);
            if (aborted())
              co_return;
            if (!sent) {
              send_error = sent.error();
              connection_open = false;
            }
          }
        }
        if (served || !connection_open)
          continue;
        if (aec) {
          co_await (queue_wake->wait() || socket->wait_ended() || sleep_until(timer, next_tick));
        } else {
          co_await (queue_wake->wait() || socket->wait_ended());
        }
        if (aborted())
          co_return;
      }
      // A close frame counts even when a failed send noticed the end first.
      close_code = socket->close_code();
      const auto end = socket->ended();
      last_failure = connection_end_text(close_code, end && end->close_frame, send_error);
      socket.reset();  // the connection and its timer end here
      if (step == Step::End)
        break;
    }

    // C. Connection ended.
    if (connected_since_ms && elapsed_ms(*connected_since_ms, wall_clock_ms()) >=
                                  static_cast<std::uint64_t>(timing.stable_connection.count())) {
      attempt = 0;
    }
    connected_since_ms.reset();
    if (close_code && (is_final_close_code(*close_code) || (*close_code == 4001 && attempt == 0))) {
      step = Step::GiveUp;
      break;
    }
    if (attempt >= timing.reconnect_delays.size()) {
      step = Step::GiveUp;
      break;
    }
    const auto resume_at = steady_clock::now() + timing.reconnect_delays[attempt];
    ++attempt;

    // D. Waiting: audio that arrives meanwhile is discarded at once.
    for (bool waiting = true; waiting;) {
      enum class Source { Audio, Delay };
      bool served = false;
      const std::size_t first = order.first_of(2);
      for (std::size_t i = 0; i < 2 && !served && waiting; ++i) {
        if (static_cast<Source>((first + i) % 2) == Source::Audio) {
          if (auto item = audio_rx.try_receive()) {
            discard(*item);
            served = true;
          } else if (audio_rx.closed()) {
            status_tx.publish(Status::idle());
            step = Step::End;
            waiting = false;
          }
        } else if (steady_clock::now() >= resume_at) {
          waiting = false;
        }
      }
      if (served || !waiting)
        continue;
      co_await (queue_wake->wait() || sleep_until(timer, resume_at));
      if (aborted())
        co_return;
    }
  }

  // E. Giving up.
  if (step == Step::GiveUp) {
    status_tx.publish(pending_error ? Status::error(*pending_error) : Status::idle());
    diag::line("session " + session + ": last failure: " + last_failure);
    diag::line("session " + session + ": gave up");
  }

  // F. End: release the canceller, the status sender (closing the channel)
  // and the queue receiver (closing the queue for the producers).
  aec.reset();
  queue_wake.reset();  // before the queue can close its descriptor
  { StatusPublisher closing = std::move(status_tx); }
  { queue::AudioReceiver closing = std::move(audio_rx); }
}

}  // namespace vrn::ws
