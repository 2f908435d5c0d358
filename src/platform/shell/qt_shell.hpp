// The shell on Qt Widgets: QApplication's event loop is the main thread's
// loop, the alert a parentless QMessageBox, programs are started with
// QProcess::startDetached.
//
// The tray shows itself wherever the desktop has one: a StatusNotifierItem
// while a panel hosts such items, else on X11 an XEmbed icon
// (QSystemTrayIcon) in whatever tray the X server has or gets. Where
// neither exists after a short grace period at start, the status shows in
// desktop notifications, and moves back to a tray once one appears.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>
#include <QTimer>
#include <map>
#include <memory>

#include "platform/shell/shell.hpp"

class QAction;
class QMenu;
class QObject;
class QSystemTrayIcon;

namespace vrn::platform::shell {

class DesktopNotices;
class SniTray;

class QtShell final : public Shell {
 public:
  // How the tray is shown at the moment.
  enum class Presence { Pending, StatusNotifier, XEmbed, Notices, Nothing };

  // Main thread, after the QApplication exists. `arguments` is the command
  // line without the program name; the `vrn://` ones are the launch links.
  explicit QtShell(std::vector<std::string> arguments);
  ~QtShell() override;
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

  bool post(std::function<void()> step) override;
  Result<void> create_tray(TrayLayout layout) override;
  Result<void> set_item_text(std::string item_id, std::string text) override;
  Result<void> set_tooltip(std::string text) override;
  Result<void> show_notice(std::string text) override;
  std::optional<std::string> alert(const AlertContent& content) override;
  Result<void> start_detached(std::string program, std::vector<std::string> args) override;
  std::optional<std::string> find_executable(std::string_view name) override;
  std::optional<std::vector<std::string>> launch_links() override;
  void set_open_urls_handler(UrlsHandler handler) override;
  void exit(int code) override;

  // For tests: what the tray shows (the menu is null before create_tray).
  QMenu* tray_menu() const { return menu_.get(); }
  const QString& tooltip() const { return tooltip_; }
  const QIcon& icon() const { return icon_; }
  const QString& tray_id() const { return tray_id_; }
  Presence presence() const { return presence_; }

 private:
  class OpenEventFilter;

  Presence tray_now();
  void update_presence();
  void show_current_notice();
  void choose(const std::string& item_id);

  std::vector<std::string> arguments_;
  std::unique_ptr<QObject> context_;  // target of posted steps, lives on the main thread
  std::unique_ptr<QMenu> menu_;
  std::map<std::string, QAction*> items_;  // fixed once the tray exists
  MenuHandler on_menu_;
  QString tray_id_;
  QIcon icon_;
  QImage icon_image_;
  QString tooltip_;
  std::unique_ptr<SniTray> sni_;
  std::unique_ptr<QSystemTrayIcon> xembed_;
  std::unique_ptr<DesktopNotices> notices_;
  std::vector<std::string> notice_actions_;
  QString notice_text_;   // the last notice asked for
  QString notice_shown_;  // the text of the notification on screen, if any
  Presence presence_ = Presence::Pending;
  bool grace_over_ = false;
  QTimer grace_;
  QTimer xembed_poll_;  // a tray on X11 gives no sign when it appears
  std::unique_ptr<OpenEventFilter> open_filter_;
};

}  // namespace vrn::platform::shell
