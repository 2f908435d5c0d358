// The status as a desktop notification (org.freedesktop.Notifications), for
// desktops without any tray. One notification at a time: each replaces the
// one before, so a meeting never leaves a stack of them behind.
#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vrn::platform::shell {

namespace detail {
class NoticeEvents;
}  // namespace detail

class DesktopNotices {
 public:
  struct Action {
    QString key;
    QString label;
  };
  using ActionHandler = std::function<void(const QString& key)>;

  // Main thread. `on_action` runs on the main thread with the key of the
  // action the user chose on the notification last shown.
  DesktopNotices(QDBusConnection bus, QString app_name, ActionHandler on_action);
  ~DesktopNotices();
  DesktopNotices(const DesktopNotices&) = delete;
  DesktopNotices& operator=(const DesktopNotices&) = delete;

  // Main thread, waits for the server's answer: whether a notification
  // server runs (D-Bus may start one), and whether it shows actions.
  bool probe();

  // Main thread. Shows `body`, replacing the notification shown before;
  // the actions only when the server shows actions.
  void show(const QString& body, const std::vector<Action>& actions);
  // Main thread. Takes the notification shown last off the screen.
  void close();

 private:
  void send(const QString& body, const QStringList& actions);
  void action_invoked(uint id, const QString& key);
  void closed(uint id);

  QDBusConnection bus_;
  QString app_name_;
  ActionHandler on_action_;
  std::unique_ptr<detail::NoticeEvents> events_;
  bool with_actions_ = false;
  uint shown_id_ = 0;  // 0: none shown
  bool in_flight_ = false;
  bool close_when_answered_ = false;
  std::optional<std::pair<QString, QStringList>> waiting_;
  std::optional<QDBusPendingCall> pending_;
};

}  // namespace vrn::platform::shell
