/*
 * Converts the tray's structured values to and from their D-Bus wire form and makes them known to
 * Qt's type system. Writers and readers come in pairs that open a structure, move the fields in
 * one fixed order and close it, so a changed field must change in both and in the signature given
 * in the header. A menu layout nests: its children travel as variants, and reading one leads back
 * into the same operator. Registration has to come before a value of these types is sent or
 * received.
 */
#include "platform/shell/dbus_tray_types.hpp"

#include <QDBusMetaType>
#include <QDBusVariant>

namespace vrn::platform::shell {

void register_dbus_tray_types() {
  // The initializer runs on the first call, and C++ makes concurrent first callers wait for it;
  // later calls find the work done.
  static const bool registered = [] {
    qDBusRegisterMetaType<DbusIconPixmap>();
    // A list is a D-Bus type of its own, so it is registered beside its element type.
    qDBusRegisterMetaType<DbusIconPixmaps>();
    qDBusRegisterMetaType<DbusToolTip>();
    qDBusRegisterMetaType<DbusMenuLayout>();
    qDBusRegisterMetaType<DbusMenuItemProperties>();
    qDBusRegisterMetaType<DbusMenuItemPropertiesList>();
    qDBusRegisterMetaType<DbusMenuItemRemovedProperties>();
    qDBusRegisterMetaType<DbusMenuItemRemovedPropertiesList>();
    qDBusRegisterMetaType<DbusMenuEvent>();
    qDBusRegisterMetaType<DbusMenuEvents>();
    qDBusRegisterMetaType<QList<int>>();
    return true;
  }();
  (void)registered;
}

QDBusArgument& operator<<(QDBusArgument& out, const DbusIconPixmap& value) {
  out.beginStructure();
  out << value.width << value.height << value.argb;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DbusIconPixmap& value) {
  in.beginStructure();
  in >> value.width >> value.height >> value.argb;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const DbusToolTip& value) {
  out.beginStructure();
  out << value.icon_name << value.icon << value.title << value.description;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DbusToolTip& value) {
  in.beginStructure();
  in >> value.icon_name >> value.icon >> value.title >> value.description;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const DbusMenuLayout& value) {
  out.beginStructure();
  out << value.id << value.properties;
  // Naming the element type up front gives the array its signature even when there are no
  // children: a leaf still writes an empty "av".
  out.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const auto& child : value.children)
    out << QDBusVariant(QVariant::fromValue(child));
  out.endArray();
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DbusMenuLayout& value) {
  in.beginStructure();
  in >> value.id >> value.properties;
  // Children are appended below, so a reused value would otherwise keep its old ones.
  value.children.clear();
  in.beginArray();
  while (!in.atEnd()) {
    QDBusVariant child;
    in >> child;
    // The received variant holds a node not yet unpacked; qdbus_cast calls this operator again for
    // it, one level of recursion per menu level.
    value.children.push_back(qdbus_cast<DbusMenuLayout>(child.variant()));
  }
  in.endArray();
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const DbusMenuItemProperties& value) {
  out.beginStructure();
  out << value.id << value.properties;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DbusMenuItemProperties& value) {
  in.beginStructure();
  in >> value.id >> value.properties;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const DbusMenuItemRemovedProperties& value) {
  out.beginStructure();
  out << value.id << value.names;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DbusMenuItemRemovedProperties& value) {
  in.beginStructure();
  in >> value.id >> value.names;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const DbusMenuEvent& value) {
  out.beginStructure();
  out << value.id << value.event_id << value.data << value.timestamp;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DbusMenuEvent& value) {
  in.beginStructure();
  in >> value.id >> value.event_id >> value.data >> value.timestamp;
  in.endStructure();
  return in;
}

}  // namespace vrn::platform::shell
