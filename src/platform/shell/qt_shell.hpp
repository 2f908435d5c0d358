// The shell on Qt Widgets: QApplication's event loop is the main thread's
// loop, the tray is a QSystemTrayIcon with a QMenu, the alert a parentless
// QMessageBox, programs are started with QProcess::startDetached.
#pragma once

#include <map>
#include <memory>

#include "platform/shell/shell.hpp"

class QAction;
class QMenu;
class QObject;
class QSystemTrayIcon;

namespace vrn::platform::shell {

class QtShell final : public Shell {
 public:
  // Main thread, after the QApplication exists. `arguments` is the command
  // line without the program name; the `vrn://` ones are the launch links.
  explicit QtShell(std::vector<std::string> arguments);
  ~QtShell() override;
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

  bool post(std::function<void()> step) override;
  Result<void> create_tray(TraySpec spec) override;
  Result<void> set_item_text(std::string item_id, std::string text) override;
  Result<void> set_tooltip(std::string text) override;
  std::optional<std::string> alert(const AlertSpec& spec) override;
  Result<void> start_detached(std::string program, std::vector<std::string> args) override;
  std::optional<std::string> find_executable(std::string_view name) override;
  std::optional<std::vector<std::string>> launch_links() override;
  void set_open_urls_handler(UrlsHandler handler) override;
  void exit(int code) override;

  // For tests: the Qt objects behind the tray (null before create_tray).
  QSystemTrayIcon* tray_icon() const { return tray_.get(); }
  QMenu* tray_menu() const { return menu_.get(); }

 private:
  class OpenEventFilter;

  std::vector<std::string> arguments_;
  std::unique_ptr<QObject> context_;  // target of posted steps, lives on the main thread
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::map<std::string, QAction*> items_;  // fixed once the tray exists
  MenuHandler on_menu_;
  std::unique_ptr<OpenEventFilter> open_filter_;
};

}  // namespace vrn::platform::shell
