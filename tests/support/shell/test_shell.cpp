/*
 * Stands in for a desktop by queueing posted steps and recording requests in memory. post() fills
 * a queue guarded by mutex_, and run_pending and run_until empty it on the thread that calls them.
 * Item texts, tooltips and notices pass through that queue, so a change shows only after the steps
 * have run; alerts, started programs and exit requests are recorded at once. The mutex covers the
 * queue alone.
 */
#include "support/shell/test_shell.hpp"

#include <algorithm>

namespace vrn::platform::shell {

bool TestShell::post(std::function<void()> step) {
  {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  posted_.notify_all();
  return true;
}

// Hands the step out so that it runs after the lock is released; a step can then call post()
// itself without deadlock.
std::optional<std::function<void()>> TestShell::take_step() {
  std::lock_guard lock(mutex_);
  if (steps_.empty())
    return std::nullopt;
  auto step = std::move(steps_.front());
  steps_.pop_front();
  return step;
}

std::size_t TestShell::run_pending() {
  std::size_t ran = 0;
  while (auto step = take_step()) {
    (*step)();
    ++ran;
  }
  return ran;
}

bool TestShell::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // `done` may turn true on another thread without a post, so look again
  // every few milliseconds as well as after every post.
  constexpr auto kPollInterval = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Runs before the deadline is looked at, so even a zero timeout runs what is queued and checks
    // `done` once.
    run_pending();
    if (done())
      return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return false;
    std::unique_lock lock(mutex_);
    // Sleeps no longer than the time left: with 2 ms to go it waits 2 ms, not 5. The predicate
    // catches a step posted since run_pending returned.
    posted_.wait_until(lock, std::min(deadline, now + kPollInterval),
                       [this] { return !steps_.empty(); });
  }
}

Result<void> TestShell::create_tray(TrayLayout layout) {
  if (tray_)
    return fail("tray already created");
  // Entries without an id are separators; they get no state here, and menu() makes them up from
  // the layout.
  for (const auto& entry : layout.menu) {
    if (entry.id.empty())
      continue;
    if (!items_.emplace(entry.id, ItemState{entry.text, entry.enabled, false}).second) {
      return fail("duplicate menu id " + entry.id);
    }
  }
  tooltip_ = layout.tooltip;
  tray_ = std::move(layout);
  return {};
}

Result<void> TestShell::set_item_text(std::string item_id, std::string text) {
  // The item set is fixed once the tray exists, so this lookup is safe from
  // any thread; only the texts change, on the main thread.
  if (items_.count(item_id) == 0)
    return fail("no menu item " + item_id);
  post([this, item_id = std::move(item_id), text = std::move(text)] {
    if (auto found = items_.find(item_id); found != items_.end())
      found->second.text = text;
  });
  return {};
}

Result<void> TestShell::set_tooltip(std::string text) {
  if (!tray_)
    return fail("no tray");
  post([this, text = std::move(text)] { tooltip_ = text; });
  return {};
}

Result<void> TestShell::show_notice(std::string text) {
  post([this, text = std::move(text)] { notices_.push_back(text); });
  return {};
}

std::optional<std::string> TestShell::alert(const AlertContent& content) {
  alerts_.push_back(content);
  if (scripted_answers_.empty())
    return alert_answer_;
  // Taken off the queue before it runs, so a script that raises another alert gets the next
  // answer, not itself again.
  AlertScript answer = std::move(scripted_answers_.front());
  scripted_answers_.pop_front();
  return answer(content);
}

Result<void> TestShell::start_detached(std::string program, std::vector<std::string> args) {
  started_.push_back({std::move(program), std::move(args)});
  return {};
}

std::optional<std::string> TestShell::find_executable(std::string_view name) {
  if (installed_.count(std::string(name)) == 0)
    return std::nullopt;
  return "/usr/bin/" + std::string(name);
}

void TestShell::exit(int code) {
  exit_requests_.push_back(code);
}

std::vector<TestShell::ItemState> TestShell::menu() const {
  std::vector<ItemState> shown;
  if (!tray_)
    return shown;
  for (const auto& entry : tray_->menu) {
    // The layout gives the order and items_ the current text; at() finds each id because
    // create_tray entered them all.
    shown.push_back(entry.id.empty() ? ItemState{{}, false, true} : items_.at(entry.id));
  }
  return shown;
}

std::string TestShell::item_text(const std::string& item_id) const {
  auto found = items_.find(item_id);
  return found == items_.end() ? std::string() : found->second.text;
}

// Calls the handler directly on the caller's thread, not through the queue, and passes the id on
// unchecked.
void TestShell::choose(const std::string& item_id) {
  if (tray_ && tray_->on_menu)
    tray_->on_menu(item_id);
}

}  // namespace vrn::platform::shell
