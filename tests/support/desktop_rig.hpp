// A private desktop for tests, started piece by piece: a D-Bus session bus
// with no activatable services, a StatusNotifierWatcher
// (status-notifier-watcher) and a host that registers with it as a panel
// does, an X server (Xvfb), a notification daemon (dunst) and a headless
// Wayland compositor (weston). Everything it started ends with it.
//
// The panel's side is read through `panel()`: the items the watcher lists,
// their properties and their com.canonical.dbusmenu menus.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vrn::test {

// One entry of a menu as a panel shows it.
struct PanelMenuItem {
  int id = 0;
  std::string label;  // empty for a separator
  bool enabled = true;
  bool separator = false;
  friend bool operator==(const PanelMenuItem& a, const PanelMenuItem& b) {
    return a.label == b.label && a.enabled == b.enabled && a.separator == b.separator;
  }
};

class DesktopRig {
 public:
  // `dir` holds the sockets and logs; keep it short (socket paths).
  explicit DesktopRig(std::string dir);
  ~DesktopRig();
  DesktopRig(const DesktopRig&) = delete;
  DesktopRig& operator=(const DesktopRig&) = delete;

  Result<void> start_bus();
  const std::string& bus_address() const { return bus_address_; }

  Result<void> start_watcher();
  void stop_watcher();
  // A host: a bus name of its own that calls RegisterStatusNotifierHost.
  Result<void> start_host();
  void stop_host();

  Result<void> start_x();  // Xvfb
  const std::string& display() const { return display_; }
  // dunst on the X server; its context menu picks the action whose label
  // holds the text given to choose_notification_action.
  Result<void> start_notification_daemon();
  Result<std::string> dunstctl(const QStringList& arguments);
  void choose_notification_action(const std::string& label);
  // "id|body" of every notification dunst showed, new or replacing one.
  std::vector<std::string> notification_log() const;

  Result<void> start_wayland();  // weston's headless backend
  const std::string& wayland_display() const { return wayland_display_; }

  // The rig's own connection to its bus, as a panel has.
  QDBusConnection panel() const;
  // "service/path" of each item the watcher lists (empty when it has none
  // or does not run).
  std::vector<std::string> registered_items() const;
  // An item's property, read as a panel reads it.
  std::optional<QVariant> item_property(const std::string& item, const QString& name) const;
  // The item's menu, top level, as GetLayout gives it.
  Result<std::vector<PanelMenuItem>> menu(const std::string& item) const;
  // Sends the "clicked" event for the entry with `label`, alone (Event) or
  // as a one-event group (EventGroup), as different panels do.
  Result<void> click(const std::string& item, const std::string& label,
                     bool as_group = false) const;

 private:
  Result<QProcess*> start(const std::string& name, const QString& program,
                          const QStringList& arguments);
  void stop(const std::string& name);
  QProcessEnvironment environment() const;

  std::string dir_;
  std::string bus_address_;
  std::string display_;
  std::string wayland_display_;
  std::map<std::string, std::unique_ptr<QProcess>> processes_;
  int host_count_ = 0;
  QString host_connection_;
};

}  // namespace vrn::test
