// The desktop shell seam: the main-thread event loop and everything the
// helper asks of the desktop (tray icon and menu, a modal alert, starting a
// program, exit). The Qt backend drives the real desktop; the test backend
// records what the helper asked for and runs posted steps on demand.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vrn::platform::shell {

// The system command that opens a URL with the user's default handler.
#ifdef __APPLE__
inline constexpr std::string_view kOpenCommand = "open";
#else
inline constexpr std::string_view kOpenCommand = "xdg-open";
#endif

// One menu entry; an entry with an empty id is a separator.
struct MenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
};

inline MenuEntry separator() {
  return {};
}

using MenuHandler = std::function<void(std::string_view item_id)>;
using UrlsHandler = std::function<void(std::vector<std::string> urls)>;

struct TrayLayout {
  std::string id;
  std::span<const unsigned char> icon_png;
  bool icon_is_template = false;  // tinted by the desktop for light and dark bars
  std::string tooltip;
  std::vector<MenuEntry> menu;
  MenuHandler on_menu;  // runs on the main thread with the chosen item's id
  // The items a status notification offers as its buttons, with their
  // current texts, where no tray shows the menu.
  std::vector<std::string> notice_actions;
};

// A modal alert with no parent window and no time-out. Escape and closing
// the alert answer with the other button.
struct AlertContent {
  std::string title;
  std::string text;
  std::string default_button;
  std::string other_button;
  // Return presses the other button instead of the default one: for
  // questions where a stray keystroke must not choose the action.
  bool return_presses_other = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Any thread. Queues `step` to run on the main thread after the steps
  // queued before it; false when it cannot be queued.
  virtual bool post(std::function<void()> step) = 0;

  // Main thread, once. Builds the tray icon and its menu.
  virtual Result<void> create_tray(TrayLayout layout) = 0;

  // Any thread. Queued like `post`, so the last request wins on the main
  // thread. Fails for an id that the tray does not have.
  virtual Result<void> set_item_text(std::string item_id, std::string text) = 0;
  virtual Result<void> set_tooltip(std::string text) = 0;

  // Any thread, queued like `post`. Where no tray is shown, shows `text` as
  // a desktop notification that replaces the one before (the same text
  // again shows nothing new); with a tray it is only kept, and shown if the
  // tray goes away.
  virtual Result<void> show_notice(std::string text) = 0;

  // Main thread. Blocks until answered; the label of the chosen button, or
  // nothing when the alert could not be shown or was dismissed otherwise.
  virtual std::optional<std::string> alert(const AlertContent& content) = 0;

  // Starts `program` with `args` without waiting for it; its exit status is
  // never read.
  virtual Result<void> start_detached(std::string program, std::vector<std::string> args) = 0;

  // Full path of an executable found on the search path.
  virtual std::optional<std::string> find_executable(std::string_view name) = 0;

  // Main thread. The links the process was started with (read from the
  // command line); nothing when they cannot be read.
  virtual std::optional<std::vector<std::string>> launch_links() = 0;

  // Main thread. Links opened while the helper runs arrive here, on the main
  // thread, as one list per event.
  virtual void set_open_urls_handler(UrlsHandler handler) = 0;

  // Main thread. Ends the event loop; the process then ends with `code`.
  virtual void exit(int code) = 0;
};

// Handles to the tray elements that change at run time. Cheap values, safe
// to use from any thread while the shell lives. They name elements of the
// built tray, so a change can only be refused when the shell no longer runs
// its main-thread steps (it is ending); the element then keeps its old text,
// which nobody sees any more.
class MenuItem {
 public:
  MenuItem(Shell& shell, std::string id) : shell_(&shell), id_(std::move(id)) {}
  void set_text(std::string text) const {
    static_cast<void>(shell_->set_item_text(id_, std::move(text)));
  }
  const std::string& id() const { return id_; }

 private:
  Shell* shell_;
  std::string id_;
};

class TrayIcon {
 public:
  TrayIcon(Shell& shell, std::string id) : shell_(&shell), id_(std::move(id)) {}
  void set_tooltip(std::string text) const {
    static_cast<void>(shell_->set_tooltip(std::move(text)));
  }
  const std::string& id() const { return id_; }

 private:
  Shell* shell_;
  std::string id_;
};

}  // namespace vrn::platform::shell
