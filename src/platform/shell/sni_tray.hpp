// The tray icon as a StatusNotifierItem on the D-Bus session bus, with its
// menu over com.canonical.dbusmenu: the tray of KDE, GNOME's AppIndicator
// extension, LXQt, Xfce and every Wayland desktop.
//
// The item is registered with the org.kde.StatusNotifierWatcher whenever
// one runs: at start, when one appears later, and again after it restarted.
// It counts as shown while the watcher says a host (a panel) is registered.
#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QString>
#include <functional>
#include <memory>

#include "common/result.hpp"

class QAction;
class QDBusMessage;
class QMenu;

namespace vrn::platform::shell {

namespace detail {
class SniItemObject;
class SniMenuObject;
class SniWatcherEvents;
}  // namespace detail

class SniTray {
 public:
  struct Content {
    QString id;
    QString title;
    QImage icon;
    bool template_icon = false;        // dark on transparency, for the desktop to tint
    const QMenu* menu = nullptr;       // read whenever a panel asks; outlives the item
    const QString* tooltip = nullptr;  // likewise
  };

  // Main thread. Exports the item on `bus` and registers it with the watcher
  // if one runs, waiting for the watcher's answer so that `shown()` is known
  // on return. `on_shown_changed` runs on the main thread when `shown()`
  // changes later.
  static Result<std::unique_ptr<SniTray>> create(QDBusConnection bus, Content content,
                                                 std::function<void()> on_shown_changed);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // A panel shows the item: it is registered and the watcher has a host.
  bool shown() const { return shown_; }

  // Main thread. Tell the panels that the tooltip or an item changed.
  void tooltip_changed();
  void item_changed(const QAction* action);

  // The bus name the item is registered under.
  const QString& service() const { return service_; }

 private:
  explicit SniTray(QDBusConnection bus);
  void register_with_watcher(bool wait, int attempt);
  void host_state_changed(bool wait);
  // Calls the watcher and hands its answer to `answered`: before returning
  // when `wait`, else on the main thread once it arrives.
  void call_watcher(const QDBusMessage& call, bool wait,
                    std::function<void(const QDBusMessage&)> answered);
  void set_shown(bool shown);

  QDBusConnection bus_;
  QString service_;
  std::unique_ptr<detail::SniItemObject> item_;
  std::unique_ptr<detail::SniMenuObject> menu_;
  std::unique_ptr<detail::SniWatcherEvents> watcher_events_;
  std::function<void()> on_shown_changed_;
  bool registered_ = false;
  bool shown_ = false;
};

}  // namespace vrn::platform::shell
