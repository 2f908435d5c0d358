// A shell without a desktop, for tests. Posted steps wait in a queue until
// the test runs them on its own thread, which plays the main thread; tray
// changes, alerts, started programs and exit requests are recorded, and
// alerts are answered as the test chose.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/shell/shell.hpp"

namespace vrn::platform::shell {

class TestShell final : public Shell {
 public:
  struct ItemState {
    std::string text;
    bool enabled = true;
    bool is_separator = false;
  };
  struct Started {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const Started&, const Started&) = default;
  };

  bool post(std::function<void()> step) override;
  Result<void> create_tray(TrayLayout layout) override;
  Result<void> set_item_text(std::string item_id, std::string text) override;
  Result<void> set_tooltip(std::string text) override;
  Result<void> show_notice(std::string text) override;
  std::optional<std::string> alert(const AlertContent& content) override;
  Result<void> start_detached(std::string program, std::vector<std::string> args) override;
  std::optional<std::string> find_executable(std::string_view name) override;
  void exit(int code) override;
  // No command line to read links from.
  std::optional<std::vector<std::string>> launch_links() override { return std::nullopt; }
  void set_open_urls_handler(UrlsHandler handler) override { open_urls_ = std::move(handler); }

  // Runs queued steps, including those they queue, until none is left.
  // Returns how many ran.
  std::size_t run_pending();
  // Runs queued steps as they arrive until `done` holds or `timeout` passes;
  // returns whether `done` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // What the tray shows, as seen on the main thread.
  const TrayLayout& tray() const { return *tray_; }
  std::vector<ItemState> menu() const;
  std::string item_text(const std::string& item_id) const;
  std::string tooltip() const { return tooltip_; }
  // Every notice asked for, in order, as seen on the main thread.
  const std::vector<std::string>& notices() const { return notices_; }
  void choose(const std::string& item_id);  // as if the user chose the item

  // Alerts: every one shown is recorded. The next alerts are answered by
  // the scripted answers, in order; each runs while its alert is open, as
  // the user's time with it (it may deliver links, choose menu items or run
  // posted steps), and returns the answer. After them, every alert is
  // answered with `answer` (nothing: as if it could not be shown).
  using AlertScript = std::function<std::optional<std::string>(const AlertContent&)>;
  void script_alerts(std::vector<AlertScript> answers) {
    scripted_answers_.insert(scripted_answers_.end(), std::make_move_iterator(answers.begin()),
                             std::make_move_iterator(answers.end()));
  }
  void answer_alerts_with(std::optional<std::string> answer) { alert_answer_ = std::move(answer); }
  const std::vector<AlertContent>& alerts() const { return alerts_; }

  // As if the desktop delivered an open-URL event.
  void open_urls(std::vector<std::string> urls) {
    if (open_urls_)
      open_urls_(std::move(urls));
  }

  void set_installed(std::set<std::string> programs) { installed_ = std::move(programs); }
  const std::vector<Started>& started() const { return started_; }
  const std::vector<int>& exit_requests() const { return exit_requests_; }

 private:
  std::optional<std::function<void()>> take_step();

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> steps_;

  std::optional<TrayLayout> tray_;
  std::map<std::string, ItemState> items_;
  std::string tooltip_;
  std::vector<std::string> notices_;
  std::vector<AlertContent> alerts_;
  std::deque<AlertScript> scripted_answers_;
  std::optional<std::string> alert_answer_;
  std::set<std::string> installed_;
  std::vector<Started> started_;
  std::vector<int> exit_requests_;
  UrlsHandler open_urls_;
};

}  // namespace vrn::platform::shell
