/*
 * Keeps one value, a version counter and the list of suspended coroutines behind one mutex, in a
 * state that the publisher and its receivers share. Publishing or closing updates that state and
 * takes the whole waiter list under the lock, then wakes the waiters once the lock is released. A
 * receiver compares the version it last saw with the shared one, suspends only while the two match
 * and the channel is open, and looks again after a wake.
 */
#include "ws/status_channel.hpp"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

namespace vrn::ws {

namespace asio = boost::asio;

// A waiting coroutine's completion handler with its executor, type-erased.
class WakeHandler {
 public:
  WakeHandler() = default;
  template <class Handler>
  explicit WakeHandler(Handler handler)
      : executor_(asio::get_associated_executor(handler)),
        handler_(std::make_unique<Model<Handler>>(std::move(handler))) {}

  // Runs the handler on its executor, never inside the caller's stack frame.
  void complete(boost::system::error_code ec) && {
    asio::post(executor_, [handler = std::move(handler_), ec] { handler->invoke(ec); });
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void invoke(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct Model final : Concept {
    explicit Model(Handler handler) : handler(std::move(handler)) {}
    void invoke(boost::system::error_code ec) override { std::move(handler)(ec); }
    Handler handler;
  };

  // Declared before handler_ because members initialise in this order: the executor must be read
  // from the handler before the handler is moved away.
  asio::any_io_executor executor_;
  std::unique_ptr<Concept> handler_;
};

namespace detail {

struct StatusWaiter {
  std::uint64_t id;
  WakeHandler handler;
};

struct StatusState {
  std::mutex mutex;
  Status value = Status::idle();
  // Starts equal to a new receiver's seen version, so the initial Idle is not reported as a
  // change.
  std::uint64_t version = 0;
  bool closed = false;
  std::uint64_t next_waiter_id = 1;
  std::vector<StatusWaiter> waiters;
};

}  // namespace detail

namespace {

void wake_all(std::vector<detail::StatusWaiter> waiters) {
  for (auto& waiter : waiters)
    std::move(waiter.handler).complete({});
}

// Completes when the channel's version differs from `seen_version` or the
// channel is closed; fails with operation_aborted when cancelled.
auto async_wait_change(std::shared_ptr<detail::StatusState> state, std::uint64_t seen_version) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [state = std::move(state), seen_version](auto handler) {
        std::unique_lock lock(state->mutex);
        // Checked again under the lock that also guards registration. If next() saw version 3 and
        // a publish made it 4 before this point, waiting would miss that wake-up.
        if (state->version != seen_version || state->closed) {
          lock.unlock();
          WakeHandler(std::move(handler)).complete({});
          return;
        }
        const std::uint64_t id = state->next_waiter_id++;
        // Fetched before the handler is moved into the waiter list below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(state), id](asio::cancellation_type) {
            auto state = weak.lock();
            if (!state)
              return;
            std::unique_lock lock(state->mutex);
            auto it = std::find_if(state->waiters.begin(), state->waiters.end(),
                                   [id](const auto& waiter) { return waiter.id == id; });
            // Whoever takes an entry off the list, under the lock, completes it; this keeps a wake
            // and a cancellation from both resuming one coroutine.
            if (it == state->waiters.end())
              return;  // already woken
            WakeHandler handler = std::move(it->handler);
            state->waiters.erase(it);
            lock.unlock();
            std::move(handler).complete(asio::error::operation_aborted);
          });
        }
        state->waiters.push_back({id, WakeHandler(std::move(handler))});
      },
      asio::use_awaitable);
}

}  // namespace

StatusPublisher& StatusPublisher::operator=(StatusPublisher&& other) noexcept {
  if (this != &other) {
    // The channel being replaced loses its publisher here, so its receivers must be told before
    // the state is dropped.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

StatusPublisher::~StatusPublisher() {
  close();
}

void StatusPublisher::publish(Status status) {
  std::vector<detail::StatusWaiter> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(status);
    ++state_->version;
    waiters.swap(state_->waiters);
  }
  wake_all(std::move(waiters));
}

void StatusPublisher::close() {
  // A moved-from publisher holds no state, so destroying it closes nothing.
  if (!state_)
    return;
  std::vector<detail::StatusWaiter> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    waiters.swap(state_->waiters);
  }
  wake_all(std::move(waiters));
  state_.reset();
}

Status StatusReceiver::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

asio::awaitable<std::optional<Status>> StatusReceiver::next() {
  for (;;) {
    std::optional<Status> fresh;
    bool closed = false;
    {
      std::lock_guard lock(state_->mutex);
      // Jumps straight to the latest version: seen 2 and current 5 gives one result, not three.
      if (state_->version != seen_version_) {
        seen_version_ = state_->version;
        fresh = state_->value;
      }
      closed = state_->closed;
    }
    // A value published just before closing is returned first; the following call finds nothing
    // fresh and returns empty.
    if (fresh || closed)
      co_return fresh;
    co_await async_wait_change(state_, seen_version_);
  }
}

std::pair<StatusPublisher, StatusReceiver> make_status_channel() {
  auto state = std::make_shared<detail::StatusState>();
  return {StatusPublisher(state), StatusReceiver(state)};
}

}  // namespace vrn::ws
