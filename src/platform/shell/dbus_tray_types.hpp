// The structured values of the StatusNotifierItem and com.canonical.dbusmenu
// D-Bus interfaces, with their marshalling. Shared by the tray item and by
// tests that read the item back as a panel would.
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vrn::platform::shell {

// One icon image: width, height, ARGB32 pixels in network byte order.
struct DbusIconPixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;
};
using DbusIconPixmaps = QList<DbusIconPixmap>;

// (sa(iiay)ss): icon name, icon images, title, description.
struct DbusToolTip {
  QString icon_name;
  DbusIconPixmaps icon;
  QString title;
  QString description;
};

// (ia{sv}av): a menu node, its properties and its children (each a variant
// holding a node).
struct DbusMenuLayout {
  int id = 0;
  QVariantMap properties;
  QList<DbusMenuLayout> children;
};

// (ia{sv}) and (ias): changed and removed properties of one item.
struct DbusMenuItemProperties {
  int id = 0;
  QVariantMap properties;
};
using DbusMenuItemPropertiesList = QList<DbusMenuItemProperties>;
struct DbusMenuItemRemovedProperties {
  int id = 0;
  QStringList names;
};
using DbusMenuItemRemovedPropertiesList = QList<DbusMenuItemRemovedProperties>;

// (isvu): one event of an EventGroup call: item, event name, data, time.
struct DbusMenuEvent {
  int id = 0;
  QString event_id;
  QDBusVariant data;
  uint timestamp = 0;
};
using DbusMenuEvents = QList<DbusMenuEvent>;

// Registers the types above with Qt's D-Bus type system; idempotent.
void register_dbus_tray_types();

QDBusArgument& operator<<(QDBusArgument& out, const DbusIconPixmap& value);
const QDBusArgument& operator>>(const QDBusArgument& in, DbusIconPixmap& value);
QDBusArgument& operator<<(QDBusArgument& out, const DbusToolTip& value);
const QDBusArgument& operator>>(const QDBusArgument& in, DbusToolTip& value);
QDBusArgument& operator<<(QDBusArgument& out, const DbusMenuLayout& value);
const QDBusArgument& operator>>(const QDBusArgument& in, DbusMenuLayout& value);
QDBusArgument& operator<<(QDBusArgument& out, const DbusMenuItemProperties& value);
const QDBusArgument& operator>>(const QDBusArgument& in, DbusMenuItemProperties& value);
QDBusArgument& operator<<(QDBusArgument& out, const DbusMenuItemRemovedProperties& value);
const QDBusArgument& operator>>(const QDBusArgument& in, DbusMenuItemRemovedProperties& value);
QDBusArgument& operator<<(QDBusArgument& out, const DbusMenuEvent& value);
const QDBusArgument& operator>>(const QDBusArgument& in, DbusMenuEvent& value);

}  // namespace vrn::platform::shell

Q_DECLARE_METATYPE(vrn::platform::shell::DbusIconPixmap)
Q_DECLARE_METATYPE(vrn::platform::shell::DbusToolTip)
Q_DECLARE_METATYPE(vrn::platform::shell::DbusMenuLayout)
Q_DECLARE_METATYPE(vrn::platform::shell::DbusMenuItemProperties)
Q_DECLARE_METATYPE(vrn::platform::shell::DbusMenuItemRemovedProperties)
Q_DECLARE_METATYPE(vrn::platform::shell::DbusMenuEvent)
